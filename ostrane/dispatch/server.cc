#include "ostrane/dispatch/server.h"

#include <chrono>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "ostrane/dispatch/generic_service.h"
#include "ostrane/dispatch/listener.h"

namespace ostrane::dispatch {
namespace {

constexpr int core_max_receive_message_bytes = 64 * 1024 * 1024;
// Connections handed over by our listener skip grpc's handshake and its
// 120 s time limit: one without calls for this long is closed (a GOAWAY;
// a client connects again on its next call), so idle connections cannot
// hold the process's descriptors for good.
constexpr int max_connection_idle_ms = 120'000;
// Calls open at once on one connection. A client of the fourteen services
// holds a few: its streams (GPS, vehicle telemetry, session data) and the
// unary calls in flight; 100 is HTTP/2's own advice for the lowest limit,
// and grpc clients queue calls beyond it (grpc closes the connection of a
// client that opens more; the header guard does so before the client has
// acknowledged the settings). Each open call costs the server about 11
// KB, so one connection holds at most about 1.1 MB.
constexpr int max_concurrent_streams = 100;
// Bytes of one header list (request metadata). A client's headers are a
// few hundred bytes: path, authority, content type, user agent, a
// time-out. grpc closes a connection that sends a larger list once the
// client has acknowledged the settings; the header guard
// (header_guard.h) closes one whose header block goes on without end.
constexpr int max_metadata_bytes = 16 << 10;

}  // namespace

Server::~Server() { shutdown(); }

void Server::wait() {
  if (server_) server_->Wait();
}

void Server::shutdown() {
  if (listener_) listener_->stop();
  // Calls still running a second later are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

common::Result<std::unique_ptr<Server>> start_server(std::string_view bind_address, MethodTable table,
                                                     asio::any_io_executor executor) {
  auto listener = Listener::bind(bind_address);
  if (!listener.ok()) {
    return std::move(listener).error().context(fmt::format("Failed to bind gRPC listener on {}", bind_address));
  }
  std::unique_ptr<Server> server(new Server());
  server->listener_ = std::move(listener.value());
  server->port_ = server->listener_->port();
  server->table_ = std::move(table);
  server->service_ = std::make_unique<DispatchService>(server->table_, std::move(executor));

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(core_max_receive_message_bytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, max_connection_idle_ms);
  // Written messages a stream may hold before they go out (see server.h).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 256 << 10);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, max_metadata_bytes);
  grpc::ResourceQuota quota("ostrane-transport");
  quota.Resize(transport_memory_bytes);
  builder.SetResourceQuota(quota);
  builder.RegisterCallbackGenericService(server->service_.get());
  // No listening port: connections come from our own listener.
  server->server_ = builder.BuildAndStart();
  if (!server->server_) return common::Error("the gRPC server did not start");
  server->listener_->start(*server->server_, max_concurrent_streams);
  return server;
}

}  // namespace ostrane::dispatch
