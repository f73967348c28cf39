// The register of the connections the listener has handed to grpc: what
// each does (frame_guard.h follows its frames both ways), and room for a
// newcomer at the connection cap (transport_limits.h says which connection
// is closed for it, and why).
//
// It works by wrapping recvmsg(2) and sendmsg(2), the calls grpc reads and
// writes a connection with: the process's own definitions take precedence
// over the C library's for grpc's shared library. Calls on other
// descriptors pass through untouched. A connection is known by its
// descriptor and its socket's identity (device and inode number from
// fstat: the kernel numbers socket inodes from a counter, so no two live
// sockets share one), which tells a descriptor grpc has closed, or reused
// for another socket, from the connection, with no need of SO_COOKIE
// (kernels before 4.12 have none).
//
// grpc has no way to close one connection from outside. The register
// closes one by writing a GOAWAY (NO_ERROR, the last stream the client
// opened) between two of grpc's frames, under the lock grpc's writes to
// the connection take, then shutting the socket both ways: grpc sees the
// end, fails what is still open on it and closes the descriptor.
//
// Thread safety: admit() from one thread (the accept thread); the wrapped
// calls from any thread, each connection's writes under its own lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrane/dispatch/frame_guard.h"

namespace ostrane::dispatch::connection_register {

// What tells a live socket from every other: {0, 0} when `fd` is not an
// open socket.
struct SocketId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SocketId&) const = default;
};
SocketId socket_id(int fd);

enum class Admission {
  admitted,  // there was room, or room was made
  refused,   // every connection has a call in progress, or no room came in time
};

// Registers `fd`, accepted just now and not yet read by grpc, if there is
// room among `max_connections` or room can be made (transport_limits.h);
// `max_streams_before_ack` is the server's concurrent-stream limit.
Admission admit(int fd, uint32_t max_streams_before_ack, size_t max_connections);

// Of connections doing what `standing` says, the one to close for a
// newcomer at `now_ms`; none when each has a call in progress (or a call
// waiting for the client less than stalled_call_ms after a call ended).
std::optional<size_t> pick_to_close(std::span<const Standing> standing, uint32_t now_ms);

}  // namespace ostrane::dispatch::connection_register
