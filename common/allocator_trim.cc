#include "common/allocator_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace common::allocator_trim {
namespace {

constexpr auto check_interval = std::chrono::seconds(1);
// Growth, and free space in the arenas, worth a trim: small against the
// process's 64 MB of slack over idle, large against what a walk costs.
constexpr size_t trim_worth_bytes = size_t{16} << 20;

void run() {
  ::pthread_setname_np(::pthread_self(), "malloc-trim");  // its role in a thread list
  // Only when nothing else wants the CPU: a trim is never urgent.
  sched_param idle{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
  size_t floor = anonymous_resident_bytes();  // after the last trim, or lower since
  for (;;) {
    std::this_thread::sleep_for(check_interval);
    const size_t now = anonymous_resident_bytes();
    if (now == 0) continue;  // unreadable this time (out of descriptors, say)
    floor = std::min(floor, now);
    if (now < floor + trim_worth_bytes) continue;
    // Grown: worth a walk only if the growth is (largely) free space.
    if (::mallinfo2().fordblks < trim_worth_bytes) continue;
    ::malloc_trim(0);
    floor = anonymous_resident_bytes();
  }
}

}  // namespace

size_t anonymous_resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  unsigned long size = 0;
  unsigned long resident = 0;
  unsigned long shared = 0;  // file-backed and shared-memory pages
  if (std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) != 3 || shared > resident) return 0;
  return (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void start() { std::thread(run).detach(); }

}  // namespace common::allocator_trim
