/*
 * Decodes PNG bytes held in memory to RGBA and encodes pictures to PNG through a caller's
 * function. Libpng pulls its input from a MemoryReader and pushes its output through a ByteWriter.
 * A failure in a callback leaves its reason in an ErrorText and jumps back to the setjmp wrapper
 * then running, which returns false; readPng and encodePng turn that into an exception. The
 * wrappers run in a fixed order: header then rows when reading; header, each row from the top,
 * then the end when writing.
 */
#include "platform/image/PngCodec.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/image/ImageOps.hpp"

// libpng reports errors by longjmp. The functions that call setjmp below hold no object with a
// destructor and create none after it, so a jump back into them skips nothing of ours.
namespace muvra::platform {

namespace {

// Shared by the libpng callbacks and the function that started the work. Longer messages are cut
// to 199 characters, and the initial text remains when no message was stored.
struct ErrorText {
  char text[200] = "unknown error";
};

// Libpng requires that its error handler never returns. The message is copied before the jump,
// since it may lie in a stack frame that the jump discards.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
  auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

// Without a handler of our own libpng would print warnings to standard error.
void onWarning(png_structp, png_const_charp) {}

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // Since offset never passes size, the subtraction cannot wrap, whereas offset + count could.
  // With size 100 and offset 90, a count of 10 passes and 11 ends the decoding.
  if (count > reader->size - reader->offset) png_error(png, "file cut short");
  std::memcpy(out, reader->data + reader->offset, count);
  reader->offset += count;
}

struct ByteWriter {
  const std::function<void(std::span<const std::uint8_t>)>* write;
  ErrorText* error;
};

// What the caller's writer throws ends the encoding with its reason.
void writeBytes(png_structp png, png_bytep data, png_size_t count) {
  auto* writer = static_cast<ByteWriter*>(png_get_io_ptr(png));
  // The flag carries the failure out of the handler: a jump from inside it would skip the
  // destruction of the caught exception.
  bool failed = false;
  try {
    (*writer->write)(std::span<const std::uint8_t>(data, count));
  } catch (const std::exception& error) {
    std::snprintf(writer->error->text, sizeof writer->error->text, "%s", error.what());
    failed = true;
  }
  if (failed) png_longjmp(png, 1);
}

// Nothing is buffered here, but a null flush function would make libpng use its stdio one, which
// takes the io pointer for a FILE*.
void flushMemory(png_structp) {}

class ReadStruct {
 public:
  // Libpng keeps the address of `error`, so the ErrorText must outlive this object; callers
  // declare it first.
  explicit ReadStruct(ErrorText& error)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, onError, onWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) throw std::runtime_error("Invalid PNG: out of memory");
  }
  ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class WriteStruct {
 public:
  explicit WriteStruct(ErrorText& error)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onError, onWarning)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    if (info_ == nullptr) throw std::runtime_error("Cannot encode PNG: out of memory");
  }
  ~WriteStruct() { png_destroy_write_struct(&png_, &info_); }
  WriteStruct(const WriteStruct&) = delete;
  WriteStruct& operator=(const WriteStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Reads the header and asks for 8-bit RGBA rows whatever the file holds; tells whether it holds grey.
bool readHeader(png_structp png, png_infop info, MemoryReader* reader, bool* grey) {
  // Returns 0 when armed and nonzero when an error jumps back. A jump target dies with the
  // function that set it, so each wrapper arms its own before calling libpng.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, readFromMemory);
  // Set before the header is read, so that it is checked against them. The width limit, 536870911,
  // keeps width × 4 bytes within an int.
  png_set_user_limits(png, 0x7fffffff / 4, 0x7fffffff);
  png_read_info(png, info);
  *grey = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) == 0;
  // The grey flag has to be taken before these conversions are applied: png_read_update_info below
  // makes `info` describe the converted rows, which are always in colour.
  png_set_expand(png);  // palette to RGB, small grey to 8 bits, transparent colour to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);  // opaque alpha where the file has none
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool readRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool writeHeader(png_structp png, png_infop info, ByteWriter* writer, png_uint_32 width, png_uint_32 height,
                 int colourType) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, writer, writeBytes, flushMemory);
  png_set_IHDR(png, info, width, height, 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Has to precede png_write_info, which writes the chunks set so far.
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  return true;
}

bool writeRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

// Looks at the alpha bytes alone (offsets 3, 7, 11 and so on) and stops at the first that is not
// 255.
bool opaque(ConstImageView image) {
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* p = image.row(y);
    for (int i = 3; i < image.width() * 4; i += 4)
      if (p[i] != 255) return false;
  }
  return true;
}

}  // namespace

StoredPicture readPng(std::span<const std::uint8_t> bytes) {
  // The length is tested first because png_sig_cmp reads eight bytes. The reader still starts at
  // offset 0, as libpng checks the signature itself.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0)
    throw std::runtime_error("Invalid PNG: not a PNG file");
  ErrorText error;
  ReadStruct read(error);
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  bool grey = false;
  if (!readHeader(read.png(), read.info(), &reader, &grey))
    throw std::runtime_error(std::string("Invalid PNG: ") + error.text);

  const png_uint_32 width = png_get_image_width(read.png(), read.info());
  const png_uint_32 height = png_get_image_height(read.png(), read.info());
  // Confirms that the conversions gave exactly the row size that the picture's rows are about to
  // receive.
  if (png_get_bit_depth(read.png(), read.info()) != 8 || png_get_channels(read.png(), read.info()) != 4 ||
      png_get_rowbytes(read.png(), read.info()) != std::size_t{width} * 4)
    throw std::runtime_error("Invalid PNG: unsupported pixel layout");
  // Deflate packs at most 1032 bytes into one, and a byte of 1-bit samples holds 8 pixels.
  checkPictureData(width, height, bytes.size(), 1032 * 8, "Invalid PNG");

  StoredPicture picture;
  picture.grey = grey;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  // The profile belongs to libpng's info structure, so it is copied before `read` is destroyed.
  if (png_get_iCCP(read.png(), read.info(), &name, &compression, &profile, &length) != 0 &&
      profile != nullptr)
    picture.profile.assign(profile, profile + length);
  // Every row is read, or the picture is dropped with the failure.
  picture.pixels = Image::unfilled(static_cast<int>(width), static_cast<int>(height));
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.pixels.view().row(static_cast<int>(y));
  if (!readRows(read.png(), rows.data())) throw std::runtime_error(std::string("Invalid PNG: ") + error.text);
  return picture;
}

Image decodePng(std::span<const std::uint8_t> bytes) {
  StoredPicture picture = readPng(bytes);
  premultiply(picture.pixels);
  // A member is not moved implicitly on return, so without std::move the pixels would be copied.
  return std::move(picture.pixels);
}

void encodePng(ConstImageView image, const std::function<void(std::span<const std::uint8_t>)>& write) {
  if (image.empty()) throw std::runtime_error("Cannot encode an empty picture as PNG");
  // The whole picture is examined first, because the header fixes the channel count before any row
  // is written.
  const bool rgb = opaque(image);
  const int channels = rgb ? 3 : 4;
  ErrorText error;
  WriteStruct png(error);
  ByteWriter writer{&write, &error};
  const auto failure = [&] { return std::runtime_error(std::string("Cannot encode PNG: ") + error.text); };
  if (!writeHeader(png.png(), png.info(), &writer, static_cast<png_uint_32>(image.width()),
                   static_cast<png_uint_32>(image.height()),
                   rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA))
    throw failure();
  // Row by row, straight colour, packed, in the file's channel order: a large sheet is never copied whole.
  std::vector<std::uint8_t> row(std::size_t(image.width()) * channels);
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* out = row.data();
    for (int x = 0; x < image.width(); ++x, in += 4, out += channels) {
      const unsigned a = in[3];
      // Undoes the premultiplication, rounding to nearest: colour 50 at alpha 100 gives (12750 +
      // 50) / 100 = 128. Alpha 0 would divide by zero and gives 0 instead. A colour above its
      // alpha is capped: 200 at alpha 100 gives 510, stored as 255.
      for (int k = 0; k < 3; ++k)
        out[k] = a == 255 ? in[k]
                 : a == 0 ? 0
                          : static_cast<std::uint8_t>(std::min(255u, (in[k] * 255u + a / 2) / a));
      if (!rgb) out[3] = in[3];
    }
    if (!writeRow(png.png(), row.data())) throw failure();
  }
  if (!writeEnd(png.png())) throw failure();
}

std::vector<std::uint8_t> encodePng(ConstImageView image) {
  std::vector<std::uint8_t> out;
  // Each span refers to libpng's own buffer, which it reuses, so the bytes are appended as a copy.
  encodePng(image,
            [&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
  return out;
}

}  // namespace muvra::platform
