/*
 * Hands the fixed path of the portrait to the platform's image reader.
 */
#include "support/PersonPhoto.hpp"

#include "platform/image/ImageFile.hpp"

namespace muvra::test {

platform::Image personPhoto() { return platform::readImage(kPersonPhoto); }

}  // namespace muvra::test
