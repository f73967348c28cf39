#include "common/allocator_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace common::allocator_trim {
namespace {

constexpr auto check_interval = std::chrono::seconds(1);
// Memory freed since the last trim that is worth a trim: small against the
// process's 64 MB of slack over idle, large against what a trim costs.
constexpr size_t trim_worth_bytes = size_t{16} << 20;

void run() {
  ::pthread_setname_np(::pthread_self(), "malloc-trim");  // its role in a thread list
  // Normal priority, on purpose: a check and a trim hold the arenas'
  // locks, and a thread of low priority preempted while it holds one would
  // stall every allocating thread behind it on a busy machine (and under
  // load it would trim tens of seconds late).
  // The arenas' free bytes at their lowest since the last trim. The
  // resident size cannot tell: freeing leaves it as it was.
  size_t least_free = ::mallinfo2().fordblks;
  for (;;) {
    std::this_thread::sleep_for(check_interval);
    const size_t free_bytes = ::mallinfo2().fordblks;
    least_free = std::min(least_free, free_bytes);
    if (free_bytes < least_free + trim_worth_bytes) continue;
    ::malloc_trim(0);
    // The free space stays free (its pages are gone): count from here.
    least_free = free_bytes;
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
