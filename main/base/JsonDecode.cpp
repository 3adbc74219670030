/*
 * Turns JSON text into typed values, or throws DecodeError where text, presence, type or range is
 * wrong. The keyed readers find their value through lookup, which counts null as absent, and
 * required, which makes absence an error. Most optional readers check presence first and then call
 * the strict reader, so a present value of the wrong type still throws rather than reading as
 * absent. Whole numbers all pass through integral, which holds the range checks. No state is kept
 * between calls.
 */
#include "base/JsonDecode.hpp"

#include <cmath>

namespace muvra::decode {
namespace {

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// The result points into `object` and lasts only as long as that value stays unchanged. On a value
// that is not an object, find gives end(), so the key reads as absent.
const Json* lookup(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& object, const char* key) {
  const Json* value = lookup(object, key);
  if (!value) throw DecodeError("key " + quoted(key) + " is missing");
  return *value;
}

// An integral value within [low, high]; a number with a zero fraction (3.0) counts as integral.
int64_t integral(const Json& value, const std::string& what, double low, double high) {
  if (value.is_number_integer()) {
    // The parser stores whole numbers without a minus sign as unsigned, so this is the usual
    // branch for them.
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      // The second test is needed because INT64_MAX as a double rounds up to 2^63: for asInteger,
      // 9223372036854775808 passes the comparison with `high` and is stopped only by the integer
      // comparison.
      if (static_cast<double>(u) <= high && u <= static_cast<uint64_t>(INT64_MAX)) {
        auto i = static_cast<int64_t>(u);
        if (static_cast<double>(i) >= low) return i;
      }
    } else {
      auto i = value.get<int64_t>();
      if (static_cast<double>(i) >= low && static_cast<double>(i) <= high) return i;
    }
    throw DecodeError(what + " is out of range");
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Integers beyond 64 bits arrive here rounded to a double: one below -2^63 may round to -2^63
    // itself, so both ends of the range are strict (+2^63 is not an int64_t either).
    if (std::isfinite(d) && std::trunc(d) == d && d >= low && d <= high && d > -0x1p63 && d < 0x1p63)
      return static_cast<int64_t>(d);
    throw DecodeError(what + " is not an integer in range");
  }
  throw DecodeError(what + " is not a number");
}

}  // namespace

Json parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw DecodeError("the data is not valid JSON");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // Malformed text, and also a number beyond a double's range (1e400).
    throw DecodeError("the data is not valid JSON");
  }
}

const Json& object(const Json& value, const std::string& what) {
  if (!value.is_object()) throw DecodeError(what + " is not an object");
  return value;
}

std::string string(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw DecodeError(quoted(key) + " is not text");
  return value.get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  if (!lookup(object, key)) return std::nullopt;
  return string(object, key);
}

bool boolean(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_boolean()) throw DecodeError(quoted(key) + " is not a Boolean");
  return value.get<bool>();
}

std::optional<bool> optionalBool(const Json& object, const char* key) {
  if (!lookup(object, key)) return std::nullopt;
  return boolean(object, key);
}

double asNumber(const Json& value, const std::string& what) {
  // Whole numbers pass too and are converted; beyond 2^53 the double may be a rounded neighbour.
  if (!value.is_number()) throw DecodeError(what + " is not a number");
  return value.get<double>();
}

double number(const Json& object, const char* key) { return asNumber(required(object, key), quoted(key)); }

std::optional<double> optionalNumber(const Json& object, const char* key) {
  if (!lookup(object, key)) return std::nullopt;
  return number(object, key);
}

int64_t asInteger(const Json& value, const std::string& what) {
  return integral(value, what, -9223372036854775808.0, 9223372036854775807.0);
}

uint32_t asUInt32(const Json& value, const std::string& what) {
  // The cast loses nothing, as integral has already refused -1, 4294967296 and whatever lies
  // beyond them.
  return static_cast<uint32_t>(integral(value, what, 0.0, 4294967295.0));
}

int64_t integer(const Json& object, const char* key) { return asInteger(required(object, key), quoted(key)); }

std::optional<int64_t> optionalInteger(const Json& object, const char* key) {
  if (!lookup(object, key)) return std::nullopt;
  return integer(object, key);
}

std::optional<uint32_t> optionalUInt32(const Json& object, const char* key) {
  const Json* value = lookup(object, key);
  if (!value) return std::nullopt;
  return asUInt32(*value, quoted(key));
}

std::optional<std::vector<uint32_t>> optionalUInt32List(const Json& object, const char* key) {
  const Json* value = lookup(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw DecodeError(quoted(key) + " is not a list");
  std::vector<uint32_t> out;
  out.reserve(value->size());
  // One bad element fails the whole list. An empty list gives an empty vector, which callers can
  // tell from an absent key.
  for (const auto& element : *value) out.push_back(asUInt32(element, "an element of " + quoted(key)));
  return out;
}

}  // namespace muvra::decode
