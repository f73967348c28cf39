// Preloaded into the server (LD_PRELOAD) by tests that set its wall clock,
// as a car's clock is set: a board without a real-time clock reads 1970,
// and a time fix steps the clock back or forward. clock_gettime of
// CLOCK_REALTIME (and its coarse form) adds an offset in milliseconds, the
// first 8 bytes (host order) of the file named by WALL_CLOCK_OFFSET_FILE;
// the file is mapped, so a test changes the clock while the server runs by
// writing the file. Every other clock, the steady one among them, goes to
// the C library untouched. Without the variable the offset is 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

std::atomic<const int64_t*> mapped_offset{nullptr};

__attribute__((constructor)) void map_offset_file() {
  const char* path = std::getenv("WALL_CLOCK_OFFSET_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped != MAP_FAILED) mapped_offset.store(static_cast<const int64_t*>(mapped));
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
  using Real = int (*)(clockid_t, timespec*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, ts);
  const int64_t* offset = mapped_offset.load();
  if (result != 0 || offset == nullptr || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) return result;
  const int64_t offset_ms = __atomic_load_n(offset, __ATOMIC_RELAXED);
  int64_t ns = int64_t(ts->tv_nsec) + (offset_ms % 1000) * 1'000'000;
  int64_t s = int64_t(ts->tv_sec) + offset_ms / 1000;
  if (ns < 0) {
    ns += 1'000'000'000;
    s -= 1;
  } else if (ns >= 1'000'000'000) {
    ns -= 1'000'000'000;
    s += 1;
  }
  ts->tv_sec = time_t(s);
  ts->tv_nsec = long(ns);
  return result;
}
