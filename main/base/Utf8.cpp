/*
 * Checks and trims UTF-8 one code point at a time, with validSequenceLength decoding the sequence
 * at the front of the text. Repairing copies into a new string, while trimming only narrows the
 * view, so the caller's text must outlive the result.
 */
#include "base/Utf8.hpp"

#include <cstdint>

namespace muvra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of `bytes`, or 0 when it is not valid.
size_t validSequenceLength(std::string_view bytes, uint32_t* codePoint) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Reads a byte without checking the size, so `bytes` must not be empty.
  unsigned char lead = at(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    value = (value << 6) | (at(i) & 0x3F);
  }
  // `minimum` catches overlong forms: C0 AF decodes to 0x2F, which fits in one byte.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

bool isTrimmable(uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string makeValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    uint32_t codePoint;
    size_t length = validSequenceLength(bytes, &codePoint);
    if (length == 0) {
      out += kReplacement;
      // Skips a single byte, so valid text right after a broken sequence survives: E2 82 41 gives
      // two replacements and then "A".
      length = 1;
    } else {
      out.append(bytes.data(), length);
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty()) {
    uint32_t codePoint;
    size_t length = validSequenceLength(text, &codePoint);
    if (length == 0 || !isTrimmable(codePoint)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t codePoint;
    size_t length = validSequenceLength(text.substr(start), &codePoint);
    // The sequence must reach exactly to the end; a broken tail gives another length and stops the
    // trimming.
    if (length != text.size() - start || !isTrimmable(codePoint)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace muvra
