#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/media/LibAv.hpp"

namespace muvra::platform {

// libav's readable text for an error code (av_strerror), e.g. "No such file or directory".
std::string averror(int code);

// A failed libav call. The message is the reason alone, or "<what>: <reason>" when the caller named
// the step; callers above the media layer show it as it is.
class AvError : public std::runtime_error {
 public:
  AvError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Checks a libav return value: gives it back when it is not negative, throws AvError otherwise.
int avCheck(int result, std::string_view what = {});

// Throws AvError(code) whose message is `what`, or the code's text when `what` is empty.
[[noreturn]] void throwAvError(int code, std::string_view what = {});

// Checks an allocation or a lookup that answers null on failure. Allocations keep the default code;
// lookups pass their own (AVERROR_DECODER_NOT_FOUND, ...) and name what was missing in `what`.
template <class T>
T* avCheckNotNull(T* pointer, std::string_view what = {}, int code = AVERROR(ENOMEM)) {
  if (pointer == nullptr) throwAvError(code, what);
  return pointer;
}

}  // namespace muvra::platform
