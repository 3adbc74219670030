#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "platform/glass/RefractGlass.h"

// The glass kernel "refractGlass", which bends a picture behind a lens. It lives in a shared library of
// its own, "muvra-glass.metallib", installed beside the executable and loaded only when a job asks for
// glass; without it the exporter draws no refraction.
namespace muvra {

class GlassKernel {
 public:
  // The kernel's entry point as the library exports it (platform/glass/RefractGlass.h).
  using Entry = RefractGlassFunction*;

  static constexpr const char* kLibraryName = "muvra-glass.metallib";
  static constexpr const char* kFunctionName = "refractGlass";

  // Loads the library at `path` and finds the kernel in it. Null when the library is missing, is not a
  // whole shared object (a file cut short is refused before it is mapped), does not load or has no kernel.
  static std::unique_ptr<GlassKernel> load(const std::filesystem::path& path);

  Entry entry() const { return entry_; }

 private:
  struct LibraryCloser {
    void operator()(void* library) const noexcept;
  };
  using Library = std::unique_ptr<void, LibraryCloser>;

  GlassKernel(Library library, Entry function) : library_(std::move(library)), entry_(function) {}

  Library library_;
  Entry entry_;
};

// Where the library belongs for a program at `executable`: in the folder of the real file, symbolic
// links resolved, so a program started through a link finds the library beside its target.
std::filesystem::path glassLibraryPath(const std::filesystem::path& executable);

// The same for this process, found through /proc/self/exe. Empty when the process cannot tell.
std::filesystem::path glassLibraryPath();

}  // namespace muvra
