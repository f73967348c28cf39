// Socket helpers shared by the clients of outside hosts (the vehicle bridge,
// gpsd).
//
// Thread safety: free functions over the caller's descriptor.
#pragma once

#include <sys/socket.h>

#include <chrono>

namespace common {

// Connects the stream socket `fd` to `address` within `limit`: a host that
// drops packets would otherwise hold the caller for the kernel's minutes of
// SYN retries. The socket's blocking mode is as before when this returns.
// 0 on success, or an errno value (ETIMEDOUT once the limit has passed,
// ECANCELED as soon as `cancel_fd`, when not -1, is readable).
int connect_within(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit,
                   int cancel_fd = -1);

}  // namespace common
