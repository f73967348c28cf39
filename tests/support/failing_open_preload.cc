// Preloaded into the server (LD_PRELOAD) by tests of a file that cannot be
// read for a passing cause: opening a path whose final component is
// FAILING_OPEN_NAME fails with the errno FAILING_OPEN_ERRNO (EIO when not
// a number), as a failing disk or an exhausted descriptor table makes it
// fail. Every other open goes to the C library untouched; without the
// variable nothing fails.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char* path) {
  const char* name = std::getenv("FAILING_OPEN_NAME");
  if (name == nullptr || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

int failure() {
  const char* number = std::getenv("FAILING_OPEN_ERRNO");
  const int value = number != nullptr ? std::atoi(number) : 0;
  errno = value > 0 ? value : EIO;
  return -1;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <class Real>
Real real(const char* symbol) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return fails(path) ? failure() : next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return fails(path) ? failure() : next(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return fails(path) ? failure() : next(dir_fd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  static const auto next = real<int (*)(const char*, int)>("__open_2");
  return fails(path) ? failure() : next(path, flags);
}

int __open64_2(const char* path, int flags) {
  static const auto next = real<int (*)(const char*, int)>("__open64_2");
  return fails(path) ? failure() : next(path, flags);
}

}  // extern "C"
