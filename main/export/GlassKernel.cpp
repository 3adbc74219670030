#include "export/GlassKernel.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/FileDescriptor.hpp"

namespace muvra {

namespace {

bool readAt(int file, void* into, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t count = ::pread(file, bytes, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<std::size_t>(count);
    offset += static_cast<std::uint64_t>(count);
  }
  return true;
}

bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Whether the file is a whole shared object: its program headers, every segment's bytes and the section
// headers all lie inside the file. dlopen maps the segments without
// looking at the file's size, and touching a page past the end of a file cut short is a bus error that
// kills the process, so such a file is refused before it is mapped.
bool isCompleteSharedObject(const std::filesystem::path& path) {
  const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  ElfW(Ehdr) header{};
  if (!readAt(file.get(), &header, sizeof header, 0)) return false;
  const unsigned char* ident = header.e_ident;
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3)
    return false;
  // Another machine's object dlopen refuses by itself; only the layout matters here.
  const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (ident[EI_CLASS] != ownClass || header.e_type != ET_DYN) return false;
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) return false;
  if (!within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size)) return false;
  if (header.e_shoff != 0 &&
      !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize, size))
    return false;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!readAt(file.get(), segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff))
    return false;
  for (const ElfW(Phdr) & segment : segments) {
    if (segment.p_type == PT_NULL) continue;
    if (!within(segment.p_offset, segment.p_filesz, size)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<GlassKernel> GlassKernel::load(const std::filesystem::path& path) {
  // dlopen would search the library path for a bare name; the kernel is only ever taken from its file.
  if (path.empty() || !path.has_parent_path()) return nullptr;
  if (!isCompleteSharedObject(path)) return nullptr;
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
