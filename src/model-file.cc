// Reading a regular model file (model-file.h). The path is looked at (stat) before it is opened, so
// a FIFO, whose opening waits for a writer, is never opened here, and the opened file is looked at
// again in case the path changed in between.
#include "model-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#if defined(__linux__) && defined(__GLIBC__)
// stat() and fstat() are symbols of glibc 2.33 and later, newer than the engine needs; the
// functions they called before, still exported by every glibc, are called instead.
extern "C" int __xstat64(int version, const char* path, struct stat64* buf) noexcept;
extern "C" int __fxstat64(int version, int fd, struct stat64* buf) noexcept;
#if defined(__x86_64__)
constexpr int kStatVersion = 1;
#elif defined(__aarch64__)
constexpr int kStatVersion = 0;
#else
#error "the stat version of this architecture is not known"
#endif
using Stat = struct stat64;
int StatPath(const char* path, Stat* st) { return __xstat64(kStatVersion, path, st); }
int StatFd(int fd, Stat* st) { return __fxstat64(kStatVersion, fd, st); }
#elif defined(_WIN32)
using Stat = struct _stat64;
int StatPath(const wchar_t* path, Stat* st) { return _wstat64(path, st); }
int StatFd(int fd, Stat* st) { return _fstat64(fd, st); }
#else
using Stat = struct stat;
int StatPath(const char* path, Stat* st) { return stat(path, st); }
int StatFd(int fd, Stat* st) { return fstat(fd, st); }
#endif

bool Regular(const Stat& st) { return (st.st_mode & S_IFMT) == S_IFREG; }

#ifdef _WIN32
int OpenForReading(const wchar_t* path) { return _wopen(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int ReadSome(int fd, unsigned char* into, size_t size) {
  return _read(fd, into, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
}
void Close(int fd) { _close(fd); }
#else
// Non-blocking, so that a path replaced by a FIFO since it was looked at does not wait either.
int OpenForReading(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }
long ReadSome(int fd, unsigned char* into, size_t size) {
  return static_cast<long>(read(fd, into, size > (size_t{1} << 30) ? (size_t{1} << 30) : size));
}
void Close(int fd) { close(fd); }
#endif

}  // namespace

std::optional<std::vector<unsigned char>> ReadRegularFile(const PathChar* path) {
  Stat st{};
  if (StatPath(path, &st) != 0 || !Regular(st)) return std::nullopt;
  int fd = OpenForReading(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<unsigned char>> bytes;
  if (StatFd(fd, &st) == 0 && Regular(st) && st.st_size >= 0) {
    bytes.emplace(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes->size()) {
      auto n = ReadSome(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) bytes.reset();  // unreadable after all: the engine reports it
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (bytes) bytes->resize(got);  // a file that shrank meanwhile: what was there
  }
  Close(fd);
  return bytes;
}
