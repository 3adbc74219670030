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
// `inputs`; inputs that do not exist are ignored (they fail later with their own error).
void refuseOutputAmongInputs(const std::string& output, const std::vector<std::string>& inputs);

}  // namespace muvra::platform
