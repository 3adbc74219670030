#include "export/GlassKernel.hpp"

#include <dlfcn.h>

#include <system_error>

namespace muvra {

std::unique_ptr<GlassKernel> GlassKernel::load(const std::filesystem::path& path) {
  // dlopen would search the library path for a bare name; the kernel is only ever taken from its file.
  if (path.empty() || !path.has_parent_path()) return nullptr;
  Library library(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) return nullptr;
  void* symbol = ::dlsym(library.get(), kFunctionName);
  if (!symbol) return nullptr;
  return std::unique_ptr<GlassKernel>(new GlassKernel(std::move(library), reinterpret_cast<Entry>(symbol)));
}

void GlassKernel::LibraryCloser::operator()(void* library) const noexcept { ::dlclose(library); }

std::filesystem::path glassLibraryPath(const std::filesystem::path& executable) {
  // Relative paths start at the current folder; a path that cannot be resolved is taken as it is.
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(executable, error);
  if (error) real = executable;
  return real.parent_path() / GlassKernel::kLibraryName;
}

std::filesystem::path glassLibraryPath() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return glassLibraryPath(self);
}

}  // namespace muvra
