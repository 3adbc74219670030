/*
 * Cuts a frame to a packed picture, and gives an encoder a byte writer whose output replaces the
 * target only as the last step. In writeStill() the bytes go through OutputFile to the path that
 * ReplacedFile hands out, then close() and commit() finish the job.
 */
#include "export/StillPicture.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/ExportFailure.hpp"
#include "base/Output.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "platform/image/OutputFile.hpp"

namespace muvra {

platform::Image renderStill(platform::ConstImageView frame, std::int64_t width, std::int64_t height,
                            std::int64_t index) {
  const auto failure = [&] { return ExportFailure("Cannot render frame " + std::to_string(index)); };
  if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX) throw failure();
  platform::Image still;
  try {
    still = platform::Image(static_cast<int>(width), static_cast<int>(height));
  } catch (const std::bad_alloc&) {
    throw failure();
  } catch (const std::invalid_argument&) {
    throw failure();
  }
  // Only the overlap is copied: a 100 × 50 frame asked for 120 × 40 gives 100 × 4 = 400 bytes for
  // each of 40 rows. Going row by row allows the two strides to differ.
  const platform::ConstImageView covered = frame.region(still.bounds());
  for (int y = 0; y < covered.height(); ++y) {
    std::copy_n(covered.row(y), std::size_t(covered.width()) * 4, still.view().row(y));
  }
  return still;
}

void writeStill(const std::string& path, const std::function<void(const WriteBytes&)>& encode) {
  std::optional<platform::ReplacedFile> file;
  try {
    file.emplace(path);
  } catch (const std::runtime_error& error) {
    log("Cannot create " + path + ": " + error.what());
    throw ExportFailure("Cannot write " + path);
  }
  // The file's own reason (a full disk) rather than the encoder's words around it.
  std::string writeFailure;
  try {
    platform::OutputFile out(file->path());
    encode([&](std::span<const std::uint8_t> bytes) {
      try {
        out.write(bytes);
      } catch (const std::runtime_error& error) {
        writeFailure = error.what();
        throw;
      }
    });
    // Closed before the commit, so that an error in closing still leaves the old file in place.
    out.close();
    file->commit();
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base, to give a plain reason.
    throw ExportFailure("Cannot finish " + path + ": out of memory");
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot finish " + path + ": " +
                        (writeFailure.empty() ? error.what() : writeFailure));
  }
}

}  // namespace muvra
