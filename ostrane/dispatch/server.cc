#include "ostrane/dispatch/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "ostrane/dispatch/generic_service.h"

namespace ostrane::dispatch {
namespace {

constexpr int core_max_receive_message_bytes = 64 * 1024 * 1024;

// Why binding `address` fails, found by trying it with a socket of our own:
// grpc reports only that no listener could be added.
std::string bind_failure_reason(std::string_view address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "invalid address";
  std::string host(address.substr(0, colon));
  int port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return "invalid address";
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return "invalid address";
    length = sizeof(sockaddr_in);
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  std::string reason = "unknown reason";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    reason = fmt::format("{} (os error {})", std::strerror(errno), errno);
  }
  ::close(fd);
  return reason;
}

}  // namespace

Server::~Server() { shutdown(); }

void Server::wait() {
  if (server_) server_->Wait();
}

void Server::shutdown() {
  // Calls still running a second later are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

common::Result<std::unique_ptr<Server>> start_server(std::string_view bind_address, MethodTable table,
                                                     asio::any_io_executor executor) {
  std::unique_ptr<Server> server(new Server());
  server->table_ = std::move(table);
  server->service_ = std::make_unique<DispatchService>(server->table_, std::move(executor));

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(core_max_receive_message_bytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.RegisterCallbackGenericService(server->service_.get());
  builder.AddListeningPort(std::string(bind_address), grpc::InsecureServerCredentials(), &server->port_);
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    server->server_.reset();
    return common::Error(bind_failure_reason(bind_address))
        .context(fmt::format("Failed to bind gRPC listener on {}", bind_address));
  }
  return server;
}

}  // namespace ostrane::dispatch
