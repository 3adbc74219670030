#pragma once

#include <string>
#include <string_view>

namespace muvra {

// Replaces every byte sequence that is not valid UTF-8 (stray continuation bytes, overlong forms,
// surrogates, code points past U+10FFFF, cut-off sequences) with U+FFFD.
std::string makeValidUtf8(std::string_view bytes);

// Strips white space and line breaks at both ends: the ASCII ones, U+0085, the no-break space and
// the other Unicode space separators, and the line and paragraph separators. Expects valid UTF-8.
std::string_view trimWhitespace(std::string_view text);

}  // namespace muvra
