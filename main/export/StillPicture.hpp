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

// Hands the encoder a writer of the file at `path`, and replaces that file with what was written once
// the encoding is done: a failure at any step leaves an existing file as it was and no other file behind.
// Throws ExportFailure "Cannot write " + path when the file cannot be created, "Cannot finish " + path +
// ": " + the reason (the system's, such as "No space left on device", or the encoder's) when the encoding,
// writing or replacing fails.
using WriteBytes = std::function<void(std::span<const std::uint8_t>)>;
void writeStill(const std::string& path, const std::function<void(const WriteBytes&)>& encode);

}  // namespace muvra
