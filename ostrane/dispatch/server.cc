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
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/transport/listener.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::dispatch {
namespace {

constexpr int core_max_receive_message_bytes = 64 * 1024 * 1024;
// Connections handed over by our listener skip grpc's handshake and its
// 120 s time limit: one without calls is closed (a GOAWAY; a client
// connects again on its next call), so idle connections cannot hold the
// process's descriptors for good. grpc 1.51 looks at a connection's calls
// once per this period and closes it only after a whole period without
// any, so a connection goes between one and two periods after its last
// call ends: at most 120 s.
constexpr int max_connection_idle_ms = 60'000;

}  // namespace

Server::~Server() { shutdown(); }

ReplyBudget::Totals Server::test_reply_budget() const { return service_->reply_budget().totals(); }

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
  auto listener = transport::Listener::bind(bind_address);
  if (!listener.ok()) {
    return std::move(listener).error().context(fmt::format("Failed to bind gRPC listener on {}", bind_address));
  }
  std::unique_ptr<Server> server(new Server());
  server->listener_ = std::move(listener.value());
  server->port_ = server->listener_->port();
  server->table_ = std::move(table);
  server->service_ = std::make_unique<DispatchService>(server->table_, std::move(executor));
  server->service_->make_room_with(server->listener_->connections());

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(core_max_receive_message_bytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, max_connection_idle_ms);
  // Written messages a stream may hold before they go out (see server.h).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, static_cast<int>(stream_write_buffer_bytes));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(transport::max_open_calls));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(transport::max_metadata_bytes));
  grpc::ResourceQuota quota("ostrane-transport");
  quota.Resize(transport::transport_memory_bytes);
  builder.SetResourceQuota(quota);
  builder.RegisterCallbackGenericService(server->service_.get());
  // No listening port: connections come from our own listener.
  server->server_ = builder.BuildAndStart();
  if (!server->server_) return common::Error("the gRPC server did not start");
  server->listener_->start(*server->server_);
  return server;
}

}  // namespace ostrane::dispatch
