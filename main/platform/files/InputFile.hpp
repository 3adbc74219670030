#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Checks on files that come from outside (job files, pictures, media) before anything reads them, and
// on outputs that would overwrite an input. Errors are std::runtime_error with a complete message that
// names the file; callers pass them on as they are.
namespace muvra::platform {

// Throws "Cannot read <path>: <reason>" when the path cannot be examined, and "<path> is not a regular
// file" for a folder, FIFO, device or socket (links are followed). Returns the file's size in bytes.
std::uint64_t requireRegularFile(const std::string& path);

// The whole content of a regular file of at most `maxBytes` bytes; "<path> is too large" beyond that.
// Reads without waiting on anything but the disk.
std::string readInputFile(const std::string& path, std::uint64_t maxBytes);

// Whether both paths name the same existing file once links are resolved (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Throws "The output <output> is one of the job's inputs" when `output` is the same file as any of
// `inputs`. A path that does not exist (yet: the desktop application writes motion batches while an
// export runs) is compared by its absolute path with the links of its folders resolved.
void refuseOutputAmongInputs(const std::string& output, const std::vector<std::string>& inputs);

// Size limits of outside input files, far above what any real job reaches, so that a wrong path (a
// disk image, a video given as a job file) fails at once instead of filling the memory.
//
// Job files, timelines and motion batches: an export of three hours at 60 frames a second, each frame
// with its crop, masks, overlays and camera (a few hundred bytes), stays under 400 MiB; the parsed
// document takes several times the file's size.
inline constexpr std::uint64_t kJobFileLimit = std::uint64_t{1} << 30;
// Pictures: the decoders take at most 2^28 pixels, which even stored uncompressed as 16-bit RGBA
// (the largest common form) take 2 GiB.
inline constexpr std::uint64_t kPictureFileLimit = std::uint64_t{1} << 31;

}  // namespace muvra::platform
