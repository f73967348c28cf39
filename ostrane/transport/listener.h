// The server's TCP listener: our own accept loop that hands each accepted
// connection to the gRPC server.
//
// grpc's own listener gives up for good after one accept fails with
// anything but EAGAIN or ECONNABORTED, so a flood of connections that runs
// the process out of descriptors (EMFILE) would leave it alive but deaf.
// This loop keeps one spare descriptor in reserve: when accept fails for
// want of descriptors and a connection waits, it frees the spare, accepts
// the connection, closes it at once (the client sees the connection end
// instead of hanging in the listen queue) and keeps its descriptor as the
// spare. With no connection waiting it waits for one, and with no spare at
// hand it pauses without watching the socket, so running out of
// descriptors never makes the loop spin. Once connections close,
// accepting resumes by itself.
//
// A cap on the connections open at once keeps the transport's memory
// bounded. The listener's connection register (connection_register.h)
// follows every connection it hands over; at the cap it makes room for the
// newcomer by closing one gracefully (transport_limits.h says which), and
// only when none may be closed for it is the newcomer closed at once. The
// accept thread also takes the timed steps of those closes.
//
// A wildcard address ("0.0.0.0" or "[::]") is bound as a dual-stack IPv6
// socket where the host has IPv6, as grpc itself does; SO_REUSEPORT is off,
// so a busy port fails to bind.
//
// Thread safety: one thread (the accept thread) runs the loop; start() and
// stop() are called by the owner. Ownership: the listener owns its socket
// and thread, and shares its register with the connections it admitted
// (grpc may use them after the listener is gone); the grpc server given to
// start() must outlive stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "ostrane/transport/connection_register.h"

namespace grpc {
class Server;
}

namespace ostrane::transport {

class Listener {
 public:
  // Binds `address` ("host:port", numeric IPv4 or bracketed IPv6) and
  // listens. The error names only the reason ("Address already in use
  // (os error 98)"); the caller adds the address.
  static common::Result<std::unique_ptr<Listener>> bind(std::string_view address);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port (useful after binding port 0).
  int port() const { return port_; }

  // Starts the accept thread, which gives every connection the register
  // admits to `server`.
  void start(grpc::Server& server);

  // Stops accepting and joins the accept thread; idempotent.
  void stop();

  // Connections closed at once because descriptors had run out, or
  // because the register could make no room for them.
  uint64_t shed_count() const { return shed_count_.load(std::memory_order_relaxed); }

  // The register of the connections handed over, which closes them for
  // room (connection_register.h).
  const std::shared_ptr<ConnectionRegister>& connections() const { return register_; }

 private:
  Listener(int listen_fd, int wake_fd, int port) : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}
  void accept_loop(grpc::Server& server);
  enum class Shed { shed, queue_empty, no_spare };
  // Accepts and closes one waiting connection with the spare descriptor;
  // `queue_empty` when none waits, `no_spare` when no spare was at hand.
  Shed shed_one();
  void hand_over(grpc::Server& server, int fd);

  const int listen_fd_;
  const int wake_fd_;  // eventfd that wakes the loop for stop()
  const int port_;
  int reserve_fd_ = -1;  // only the accept thread touches it once started
  const std::shared_ptr<ConnectionRegister> register_ = ConnectionRegister::make();
  std::atomic<uint64_t> shed_count_{0};
  std::thread thread_;
};

}  // namespace ostrane::transport
