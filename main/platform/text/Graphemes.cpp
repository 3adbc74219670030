/*
 * Finds how many bytes the first count user-perceived characters of a UTF-8 text take, by stepping
 * ICU's character break iterator from boundary to boundary. The iterator is kept per thread and
 * pointed at the new text on each call. Where ICU fails or the text is too long for its 32-bit
 * positions, code points are counted instead.
 */
#include "platform/Graphemes.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>

namespace muvra::platform {
namespace {

struct BreakIteratorDeleter {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

struct TextDeleter {
  void operator()(UText* text) const { utext_close(text); }
};

// Opening an iterator loads the break rules: one per thread, kept.
UBreakIterator* characterBreaks() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorDeleter> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorDeleter> opened(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return iterator.get();
}

// Code points instead of characters, should the break rules be missing.
size_t codePointPrefixLength(std::string_view utf8, size_t count) {
  size_t end = 0;
  for (size_t taken = 0; end < utf8.size() && taken < count; ++taken) {
    // Steps over the lead byte, then its continuation bytes (10xxxxxx), so that no sequence is cut
    // in two.
    ++end;
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
  }
  return end;
}

}  // namespace

size_t graphemePrefixLength(std::string_view utf8, size_t count) {
  if (count == 0 || utf8.empty()) return 0;
  UBreakIterator* breaks = characterBreaks();
  if (!breaks || utf8.size() > INT32_MAX) return codePointPrefixLength(utf8, count);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextDeleter> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
  // ICU calls do nothing when status already holds an error, so the one test below covers the
  // opening too.
  ubrk_setUText(breaks, text.get(), &status);
  if (U_FAILURE(status)) return codePointPrefixLength(utf8, count);
  int32_t end = ubrk_first(breaks);
  for (size_t taken = 0; taken < count; ++taken) {
    int32_t next = ubrk_next(breaks);
    if (next == UBRK_DONE) return utf8.size();
    end = next;
  }
  // Positions are byte offsets, as the UText is UTF-8: e followed by U+0301 gives 3 at count 1,
  // where code points would give 1.
  return static_cast<size_t>(end);
}

}  // namespace muvra::platform
