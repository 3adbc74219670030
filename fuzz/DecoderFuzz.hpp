#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/JsonDecode.hpp"

// What the fuzz targets share: the bytes of one input handed to a decoder of outside input as it gets
// them in the product. A decoder may refuse the input with its own error (DecodeError for JSON, a
// std::runtime_error with its reason for pictures); any other exception, a crash, a sanitizer report
// or a hang is a finding.
namespace muvra::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A line of text, such as a command or the jobs of "ocr".
template <class Decode>
int text(const std::uint8_t* data, std::size_t size, Decode&& decode) {
  try {
    decode(std::string(textOf(data, size)));
  } catch (const DecodeError&) {
  }
  return 0;
}

// A JSON file: parsed strictly, then decoded into its record.
template <class Decode>
int json(const std::uint8_t* data, std::size_t size, Decode&& decode) {
  try {
    decode(decode::parse(textOf(data, size)));
  } catch (const DecodeError&) {
  }
  return 0;
}

// A binary file, such as a picture.
template <class Decode>
int bytes(const std::uint8_t* data, std::size_t size, Decode&& decode) {
  try {
    decode(std::span<const std::uint8_t>(data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

}  // namespace muvra::fuzz
