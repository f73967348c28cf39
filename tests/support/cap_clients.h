// Clients of the connection cap tests against the real server: grpc
// channels of their own connection, Pings over them, and raw HTTP/2
// connections that hold calls as a peer would. Header-only.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "tests/support/grpc_test_support.h"
#include "tests/support/raw_http2.h"
#include "tests/support/time_scale.h"

namespace ostrane_test {

inline constexpr const char* ping_path = "/navigation.PingService/Ping";
inline constexpr const char* stream_gps_path = "/navigation.GpsService/StreamGps";

// A channel with a connection of its own (its own subchannel, so no
// back-off of an earlier failed attempt applies).
inline std::shared_ptr<grpc::Channel> own_connection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// A Ping over `channel` that ends `deadline` after it starts at the latest.
inline grpc::Status ping(const std::shared_ptr<grpc::Channel>& channel,
                         std::chrono::milliseconds deadline = std::chrono::seconds(1)) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::ByteBuffer in = ostrane::testing::to_buffer("");
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, ping_path, grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

// A status as a failure message prints it.
inline std::string status_text(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

// Waits for the server's SETTINGS on `c`: it has taken the connection.
inline bool taken(RawHttp2Connection& c) {
  return c.read_until([&] { return c.find_type(h2::settings) != nullptr; }, scaled(std::chrono::seconds(5)));
}

// Opens a call to `path` on `c` as stream `stream`, the settings
// acknowledged first; with `whole` its request ends.
inline void start_call(RawHttp2Connection& c, const std::string& path, bool whole, uint32_t stream = 1) {
  c.acknowledge_settings();
  c.send_frame(h2::headers, h2::end_headers, stream, grpc_request_block(path));
  if (whole) c.send_frame(h2::data, h2::end_stream, stream, ostrane::testing::grpc_frame(""));
}

// Waits until the server has read everything sent on `c` so far: it
// answers a PING only after the frames before it.
inline bool read_by_server(RawHttp2Connection& c) {
  c.clear_frames();
  c.send_frame(h2::ping, 0, 0, std::string(8, '\x2a'));
  return c.read_until([&] {
    for (const auto& f : c.frames()) {
      if (f.type == h2::ping && (f.flags & h2::ack) != 0) return true;
    }
    return false;
  }, scaled(std::chrono::seconds(5)));
}

// Whether the server has ended `stream` on `c` (its trailers).
inline bool answered(const RawHttp2Connection& c, uint32_t stream) {
  for (const auto& f : c.frames()) {
    if (f.type == h2::headers && f.stream == stream && (f.flags & h2::end_stream) != 0) return true;
  }
  return false;
}

}  // namespace ostrane_test
