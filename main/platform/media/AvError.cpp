#include "platform/media/AvError.hpp"

namespace muvra::platform {

std::string averror(int code) {
  // The inputs stop a step that runs past its limit with this code (AvHandles' InputStep).
  if (code == AVERROR_EXIT) return "no answer in time";
  // Much of libav fails with a bare -1, its "something went wrong"; as an errno it would read
  // "Operation not permitted".
  if (code == -1) return averror(AVERROR_UNKNOWN);
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0 && text[0] == '\0') {
    return "Error number " + std::to_string(code) + " occurred";
  }
  return text;
}

int avCheck(int result, std::string_view what) {
  if (result >= 0) return result;
  std::string reason = averror(result);
  throw AvError(result, what.empty() ? reason : std::string(what) + ": " + reason);
}

void throwAvError(int code, std::string_view what) {
  throw AvError(code, what.empty() ? averror(code) : std::string(what));
}

}  // namespace muvra::platform
