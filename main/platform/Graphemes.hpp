#pragma once

#include <cstddef>
#include <string_view>

namespace muvra::platform {

// The length in bytes of the first `count` user-perceived characters (extended grapheme clusters, as
// Unicode defines them) of valid UTF-8 text; the whole length when the text has fewer. An "é" written
// as e and a combining accent, a flag or a family emoji each count as one character.
size_t graphemePrefixLength(std::string_view utf8, size_t count);

}  // namespace muvra::platform
