/*
 * Encodes payloads as JSON lines and writes them to standard output, with plain diagnostics going
 * to standard error. The reply and event functions fill in their fixed keys and pass the payload
 * to emit, which encodes it through encodeLine and appendValue and then writes it under the output
 * lock. Diagnostics take a separate lock, so emit can log without touching the output one. The two
 * descriptors are atomics because tests may swap them.
 */
#include "base/Output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/Utf8.hpp"

namespace muvra {
namespace {

std::atomic<int> outDescriptor{STDOUT_FILENO};
std::atomic<int> errDescriptor{STDERR_FILENO};
std::mutex outMutex;
std::mutex errMutex;

// write may take only part of the bytes, so the rest is offered again, and a call interrupted by a
// signal is repeated. On false, the start of the text may already have gone out.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view raw, bool escapeSlash) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = makeValidUtf8(raw);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, the bytes of non-ASCII text are negative and would pass the `c < 0x20`
    // test below; 0xC3 must count as 195, not -61.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        if (escapeSlash) out.push_back('\\');
        out.push_back('/');
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

bool appendValue(std::string& out, const Payload& value) {
  switch (value.type()) {
    case Payload::value_t::null:
      out += "null";
      return true;
    case Payload::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Payload::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return true;
    case Payload::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return true;
    case Payload::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      char buffer[32];
      // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 gives
      // "0.1" and 1.0 gives "1". The longest such text has 24 characters, so the buffer suffices.
      auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      out.append(buffer, result.ptr);
      return true;
    }
    case Payload::value_t::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return true;
    case Payload::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        // A failure deep inside leaves half-written text in `out`; encodeLine drops it all.
        if (!appendValue(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Payload::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        if (!appendValue(out, element)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> encodeLine(const Payload& payload) {
  std::string out;
  if (!appendValue(out, payload)) return std::nullopt;
  return out;
}

bool emit(const Payload& payload) {
  auto line = encodeLine(payload);
  if (!line) {
    log("failed to encode payload");
    return false;
  }
  // The newline joins the text before the lock is taken, so both go out under one hold and
  // encoding never keeps other threads waiting.
  line->push_back('\n');
  std::lock_guard lock(outMutex);
  return writeAll(outDescriptor.load(), *line);
}

bool reply(std::optional<int64_t> id, Payload payload) {
  // Keys can be set only on an object, so a list or a plain value is dropped for an empty one.
  if (!payload.is_object()) payload = Payload::object();
  // Replaces an "ok" the caller may have set, as the next line does with "id".
  payload["ok"] = true;
  if (id) payload["id"] = *id;
  return emit(payload);
}

bool replyError(std::optional<int64_t> id, std::string_view message) {
  Payload payload = {{"ok", false}, {"error", std::string(message)}};
  if (id) payload["id"] = *id;
  return emit(payload);
}

bool emitEvent(std::string_view name, Payload payload) {
  if (!payload.is_object()) payload = Payload::object();
  payload["event"] = std::string(name);
  return emit(payload);
}

void log(std::string_view message) {
  std::string line = "[recorder] ";
  line += message;
  line.push_back('\n');
  writeStandardError(line);
}

void writeStandardError(std::string_view text) {
  std::lock_guard lock(errMutex);
  writeAll(errDescriptor.load(), text);
}

void redirectOutputForTesting(int outFd, int errFd) {
  // Both descriptors are set on each call, so passing -1 for one resets it. A write already under
  // way keeps the descriptor it loaded.
  outDescriptor = outFd < 0 ? STDOUT_FILENO : outFd;
  errDescriptor = errFd < 0 ? STDERR_FILENO : errFd;
}

}  // namespace muvra
