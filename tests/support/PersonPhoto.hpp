#pragma once

#include <string>

#include "platform/image/Image.hpp"

// A real photograph of a person for the person matte's tests: the astronaut portrait that Debian's
// python3-skimage ships (512 × 512, a woman in a space suit before a flag and a shuttle model; her face
// is around (225, 125)).
namespace muvra::test {

inline const std::string kPersonPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

platform::Image personPhoto();

}  // namespace muvra::test
