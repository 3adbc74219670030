#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"

// What the picture sinks share: taking a frame of the output canvas, and putting encoded bytes in a file.
namespace muvra {

// A packed copy of the frame's width × height rectangle from its top-left corner; what the frame does
// not cover stays transparent. Throws ExportFailure "Cannot render frame " + index when that size is
// empty or too large.
platform::Image renderStill(platform::ConstImageView frame, std::int64_t width, std::int64_t height,
                            std::int64_t index);

// Encodes the picture, then replaces the file at `path` with the bytes once they are all written: a
// failure at any step leaves an existing file as it was and no other file behind. Throws ExportFailure
// "Cannot write " + path when the file cannot be created, `finishMessage` when the encoding, writing or
// replacing fails.
void writeStill(const std::string& path, const std::function<std::vector<std::uint8_t>()>& encode,
                const std::string& finishMessage);

}  // namespace muvra
