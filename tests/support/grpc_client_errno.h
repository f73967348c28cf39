// Keeps a grpc client's connect from failing on an errno left by absl.
//
// grpc 1.51's client (Debian's) tells a connect still in progress from a
// failed one by errno read only after it has registered the socket with
// its poller, which takes absl locks. absl reads the CPU's frequency once
// a process, the first time anything asks for it (a lock that grpc's
// threads contend for does), from /sys/devices/system/cpu/cpu0/tsc_freq_khz;
// where that file is missing, as on most machines, the read leaves ENOENT
// in errno. When that first read falls between a client's connect() and
// grpc's look at errno, the connect fails at once ("failed to connect to
// all addresses; last error: UNKNOWN: ...: No such file or directory", a
// call not waiting for ready ends UNAVAILABLE) and the channel backs off
// for a second. A process whose first client connects while its other
// threads start (a server in the same process, many clients at once) does
// that now and then. A process that asks once before its first connect is
// clear of it.
//
// Header-only; settle_cpu_frequency() from any thread (absl reads once).
#pragma once

#include <absl/base/internal/cycleclock.h>

#include <cerrno>

namespace ostrane_test {

// Has absl read the CPU's frequency, leaving errno as it was.
inline void settle_cpu_frequency() {
  const int saved = errno;
  (void)absl::base_internal::CycleClock::Frequency();
  errno = saved;
}

// Every process that includes this header asks at its start, before any
// client thread or connect.
inline const bool cpu_frequency_settled = (settle_cpu_frequency(), true);

}  // namespace ostrane_test
