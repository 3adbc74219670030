#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvra {

// A JSON document whose shape does not match the record it should decode into. The message names the
// key and what was wrong with it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict readers for records decoded from JSON: a required key must be present and not null; a present
// value must have the field's JSON type (a Boolean is not a number, text is not a number); missing or
// null optional keys read as absent; undeclared keys are ignored.
namespace decode {

using Json = nlohmann::json;

// Parses one JSON value from text; trailing text fails, and so does a NUL byte anywhere (JSON carries
// it only escaped, and the parser would take it for the end of the text). Throws DecodeError.
Json parse(std::string_view text);

const Json& object(const Json& value, const std::string& what);

std::string string(const Json& object, const char* key);
std::optional<std::string> optionalString(const Json& object, const char* key);
std::optional<bool> optionalBool(const Json& object, const char* key);
bool boolean(const Json& object, const char* key);
double number(const Json& object, const char* key);
std::optional<double> optionalNumber(const Json& object, const char* key);
int64_t integer(const Json& object, const char* key);
std::optional<int64_t> optionalInteger(const Json& object, const char* key);
std::optional<uint32_t> optionalUInt32(const Json& object, const char* key);
std::optional<std::vector<uint32_t>> optionalUInt32List(const Json& object, const char* key);

// Value checks for elements and nested records.
double asNumber(const Json& value, const std::string& what);
int64_t asInteger(const Json& value, const std::string& what);
uint32_t asUInt32(const Json& value, const std::string& what);

template <class T>
std::optional<T> optionalRecord(const Json& object, const char* key,
                                const std::function<T(const Json&)>& read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return read(*it);
}

// A required list whose every element decodes through `read`.
template <class T>
std::vector<T> list(const Json& object, const char* key, const std::function<T(const Json&)>& read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodeError(std::string("key \"") + key + "\" is missing");
  if (!it->is_array()) throw DecodeError(std::string("\"") + key + "\" is not a list");
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& element : *it) out.push_back(read(element));
  return out;
}

}  // namespace decode
}  // namespace muvra
