// Assembly of the gRPC server: the builder settings, the one dispatch
// service over the method table, the listener and serving.
//
// Settings: no generated service is registered (every call goes through
// the dispatch pipeline); gzip and deflate are off, so messages travel
// uncompressed; the core accepts request messages up to 64 MiB and the
// pipeline enforces its own 4,194,304-byte limit with its own answer; the
// core's deadline checks are off and the pipeline answers an expired
// time-out itself; SO_REUSEPORT is off, so a busy port fails to bind
// instead of being shared; no keep-alive pings are sent; a stream may hold
// up to 64 KiB of written messages in the transport before they go out
// (grpc's default: every open stream's hold counts among the replies held,
// reply_limits.h, and 256 KiB measured no faster for a fast stream of
// small messages, session records to a loopback client on two cores,
// bench/README.md). The listener is our own (listener.h): it keeps accepting after the process runs out of
// descriptors, where grpc's own stops for good, and it caps the
// connections open at once. A connection without calls is closed within
// 120 s of its last call (what grpc's handshake time limit did for
// connections that never spoke), so idle connections cannot hold
// descriptors for good. The transport stays inside the process's memory
// budget through the limits of transport_limits.h: connections, calls open
// on one, header lists and blocks, reset streams; grpc's resource quota
// stays behind them as the last resort.
//
// Thread safety: start a server once; wait() and shutdown() may be called
// from any thread. Ownership: a `Server` owns its table and service; the
// executor's context must outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/error.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/reply_budget.h"

namespace grpc {
class Server;
}

namespace ostrane::transport {
class Listener;
}

namespace ostrane::dispatch {

class DispatchService;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to (useful after binding port 0).
  int port() const { return port_; }

  // Blocks until the server is shut down.
  void wait();

  // Stops accepting calls and cancels the running ones.
  void shutdown();

  // What the reply budget counts now (reply_budget.h), for tests.
  ReplyBudget::Totals test_reply_budget() const;

 private:
  friend common::Result<std::unique_ptr<Server>> start_server(std::string_view, MethodTable,
                                                               asio::any_io_executor);
  Server() = default;

  MethodTable table_;
  std::unique_ptr<DispatchService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<transport::Listener> listener_;  // after server_: destroyed (stopped) before it
  int port_ = 0;
};

// Builds the server over `table`, binds `bind_address` ("host:port" with a
// numeric IPv4 address or a bracketed IPv6 address) and starts serving, with
// handlers running on `executor`. A listener that cannot be bound is an
// error naming the address and the reason.
common::Result<std::unique_ptr<Server>> start_server(std::string_view bind_address, MethodTable table,
                                                     asio::any_io_executor executor);

}  // namespace ostrane::dispatch
