/*
 * Bounds a connect by switching the descriptor to non-blocking, starting the attempt, then polling
 * it beside the cancel descriptor until a fixed deadline.
 */
#include "common/net.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace common {

int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit,
                   int cancel_fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  const bool was_blocking = (flags & O_NONBLOCK) == 0;
  if (was_blocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = ::connect(fd, address, length) == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Stands as the result if the loop runs out of time; the other exits overwrite it.
    error = ETIMEDOUT;
    for (;;) {
      // Rounds up, so 0.3 ms left polls for 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // poll() skips a negative descriptor, so no cancel_fd waits alone.
      pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
      const int ready = ::poll(p, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        break;
      }
      if (ready == 0) continue;  // the loop ends once the time has passed
      // Tested before the socket, so cancellation wins when both are ready.
      if (p[1].revents != 0) {
        error = ECANCELED;
        break;
      }
      socklen_t size = sizeof error;
      // Readiness only means the attempt ended; SO_ERROR tells how, with 0 for connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      break;
    }
  }
  // A failed restore is reported only if connecting succeeded, keeping the earlier error.
  if (was_blocking && ::fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace common
