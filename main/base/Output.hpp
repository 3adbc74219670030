#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace muvra {

// A reply or event payload. Objects keep their keys sorted, which is the order the writer needs.
using Payload = nlohmann::json;

// The compact JSON text of one line: sorted keys at every depth, "/" written as "\/", non-ASCII text
// unescaped, invalid UTF-8 replaced by U+FFFD. Empty when the payload holds a value JSON cannot carry
// (a non-finite double, binary data).
std::optional<std::string> encodeLine(const Payload& payload);

// Appends `text` as a JSON string: valid UTF-8, unescaped beyond what JSON requires, "/" written as
// "\/" when `escapeSlash` (the line writer's form) and as is otherwise (the side files' form).
void appendJsonString(std::string& out, std::string_view text, bool escapeSlash = true);

// The only writers of standard output and standard error. Each line goes out whole, in one write, so
// lines of different threads never interleave. They return whether the line reached the stream; most
// callers ignore that, the one-shot runner does not.
bool emit(const Payload& payload);
bool reply(std::optional<int64_t> id, Payload payload = Payload::object());
bool replyError(std::optional<int64_t> id, std::string_view message);
bool emitEvent(std::string_view name, Payload payload = Payload::object());
void log(std::string_view message);

// Writes a diagnostic line without the "[recorder] " prefix; only the exporter's glass notice uses it.
void writeStandardError(std::string_view text);

// Tests point the writers at other descriptors; -1 restores standard output or standard error.
void redirectOutputForTesting(int outFd, int errFd);

}  // namespace muvra
