/*
 * Builds a looping GIF from separately encoded rectangles. The constructor writes the header,
 * add() turns each changed rectangle into a block group held in pending_, and the group reaches
 * the file through put() once the next rectangle or finish() settles its delay. encodeFrame()
 * leaves that delay at zero and flushPending() fills it in. Platform errors from the file and the
 * encoder are caught where they arise and rethrown as ExportFailure.
 */
#include "export/GifWriter.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "base/ExportFailure.hpp"
#include "export/GifFrame.hpp"

namespace muvra {

namespace {

// Offset of the delay in a frame's block group (after 0x21 0xF9 0x04 and the packed byte).
constexpr std::size_t delayOffset = 4;
// The largest value that the two-byte delay field holds.
constexpr std::int64_t longestDelay = 65535;

// GIF stores numbers low byte first: 640 (0x0280) becomes 0x80, 0x02.
void put16(std::uint8_t* at, std::int64_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

void append16(std::vector<std::uint8_t>& out, std::int64_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A function of its own so that the constructor's initialiser list can translate the exception.
platform::ReplacedFile replacing(const std::string& path) {
  try {
    return platform::ReplacedFile(path);
  } catch (const std::runtime_error&) {
    throw ExportFailure("Cannot write " + path);
  }
}

platform::OutputFile openFile(const platform::ReplacedFile& output, const std::string& path) {
  try {
    return platform::OutputFile(output.path());
  } catch (const std::runtime_error&) {
    throw ExportFailure("Cannot write " + path);
  }
}

}  // namespace

// output_ is declared before file_ and so is initialised first, which openFile() needs for the
// path it opens.
GifWriter::GifWriter(const std::string& path, int width, int height)
    : path_(path), output_(replacing(path)), file_(openFile(output_, path)), width_(width), height_(height) {
  // The zero after the two sides says there is no global colour table, so each frame brings its
  // own. The extension that follows carries a loop count of 0, meaning forever.
  std::array<std::uint8_t, 32> header = {'G',  'I',  'F',  '8',  '9',  'a',  0,    0,    0,    0,   0x00,
                                         0x00, 0x00, 0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C', 'A',
                                         'P',  'E',  '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00};
  put16(&header[6], width);
  put16(&header[8], height);
  put(header);
}

void GifWriter::add(platform::ConstImageView pixels, std::optional<platform::PixelRect> rect,
                    std::int64_t delay) {
  add(pixels, rect, delay, {}, {});
}

void GifWriter::add(platform::ConstImageView pixels, std::optional<platform::PixelRect> rect,
                    std::int64_t delay, platform::ImageView shown, platform::ConstImageView before) {
  if (rect) {
    // The old frame's display time is complete now, and it has to be written before pending_ is
    // replaced.
    flushPending();
    pending_ = Pending{encodeFrame(pixels, *rect, shown, before), delay};
  } else if (pending_) {
    // A frame added with delay 4 and followed by two unchanged ones of 4 ends up shown for 12.
    pending_->delay += delay;
  } else {
    pending_ = Pending{encodeFrame(pixels, {0, 0, 1, 1}), delay};
  }
}

std::vector<std::uint8_t> GifWriter::encodeFrame(platform::ConstImageView pixels,
                                                 const platform::PixelRect& rect, platform::ImageView shown,
                                                 platform::ConstImageView before) {
  const platform::PixelRect canvas{0, 0, width_, height_};
  // Empty views for shown and before pass, as there may be nothing to compare with.
  if (pixels.width() != width_ || pixels.height() != height_ || !canvas.contains(rect) ||
      (!shown.empty() && shown.bounds() != canvas) || (!before.empty() && before.bounds() != canvas))
    throw ExportFailure("Cannot build a GIF frame");
  std::vector<std::uint8_t> encoded;
  try {
    encoded = encoder_.encode(pixels.region(rect), {shown.region(rect), before.region(rect), started_});
    // Set only after a successful encode, so the first frame is encoded as having nothing below
    // it.
    started_ = true;
  } catch (const std::runtime_error&) {
    throw ExportFailure("Cannot encode a GIF frame");
  }
  const GifFrame frame = GifFrame::parse(encoded);

  // A graphic control extension followed by the image separator 0x2C. In the packed byte, 0x04 is
  // the disposal that leaves the picture in place and bit 0 marks the transparent index as used.
  // The two zeros after it are the delay, at delayOffset.
  std::vector<std::uint8_t> group = {0x21,
                                     0xF9,
                                     0x04,
                                     static_cast<std::uint8_t>(frame.transparent ? 0x05 : 0x04),
                                     0x00,
                                     0x00,
                                     frame.transparent.value_or(0),
                                     0x00,
                                     0x2C};
  group.reserve(group.size() + 9 + frame.palette.size() + frame.pixels.size());
  append16(group, rect.x);
  append16(group, rect.y);
  append16(group, rect.width);
  append16(group, rect.height);
  // 0x80 announces a local colour table, whose size sits in the low three bits: paletteBits 7
  // gives 0x87 and 256 entries, or 0xC7 when interlaced.
  group.push_back(
      static_cast<std::uint8_t>(0x80 | (frame.interlaced ? 0x40 : 0x00) | (frame.paletteBits & 7)));
  group.insert(group.end(), frame.palette.begin(), frame.palette.end());
  group.insert(group.end(), frame.pixels.begin(), frame.pixels.end());
  return group;
}

void GifWriter::flushPending() {
  if (!pending_) return;
  // Taken out before the first write, so a put() that throws does not leave the frame pending to
  // be written again.
  Pending frame = std::move(*pending_);
  pending_.reset();
  std::int64_t delay = frame.delay;
  // Each copy draws the same pixels over themselves, so only the time adds up: a delay of 150000
  // is written as 65535, 65535 and 18930.
  while (delay > longestDelay) {
    put16(&frame.blocks[delayOffset], longestDelay);
    put(frame.blocks);
    delay -= longestDelay;
  }
  put16(&frame.blocks[delayOffset], delay);
  put(frame.blocks);
}

void GifWriter::finish() {
  flushPending();
  static constexpr std::uint8_t trailer[] = {0x3B};
  put(trailer);
  try {
    // The file is closed before it is put in place, so a failure to close throws before commit()
    // and the existing file stays.
    file_.close();
    output_.commit();
  } catch (const std::runtime_error& error) {
    throw ExportFailure("Cannot write " + path_ + ": " + error.what());
  }
}

void GifWriter::put(std::span<const std::uint8_t> bytes) {
  try {
    file_.write(bytes);
  } catch (const std::runtime_error& error) {
    throw ExportFailure("Cannot write " + path_ + ": " + error.what());
  }
}

}  // namespace muvra
