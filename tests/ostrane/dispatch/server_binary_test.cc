// The real server's transport limits, seen by a raw HTTP/2 client over
// loopback: streams beyond the per-connection limit, and a header block
// continued without end, close the connection, whether or not the client
// acknowledged the server's settings; calls within the limit are served.
// Streams reset as fast as a client can send them close the connection;
// cancels at a client's pace, and deadlines passing together, do not. A
// client that sends PINGs and never reads the answers loses the connection.
// Calls and header blocks held over all connections past the server's
// bounds close the connections holding the most.
#include "ostrane/dispatch/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/navigation.grpc.pb.h"
#include "ostrane/transport/transport_limits.h"
#include "tests/support/cap_clients.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"
#include "tests/support/short_calls.h"
#include "tests/support/time_scale.h"

namespace ostrane::testing {
namespace {

using namespace std::chrono_literals;
using ostrane_test::Http2Frame;
using ostrane_test::RawHttp2Connection;
namespace h2 = ostrane_test::h2;

constexpr const char* ping_path = "/navigation.PingService/Ping";

class ServerBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->wait_ready()) << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};

ServerProcess* ServerBinaryTest::server_ = nullptr;

// The server's first SETTINGS frame, once it has come.
const Http2Frame* server_settings(RawHttp2Connection& c) {
  c.read_until([&] { return c.find_type(h2::settings) != nullptr; }, 5s);
  return c.find_type(h2::settings);
}

// grpc clients queue calls beyond the advertised limit; one that opens
// more anyway loses the connection, whether it acknowledged the settings
// (grpc's own check) or not (the frame guard's).
TEST_F(ServerBinaryTest, StreamsBeyondTheLimitCloseTheConnection) {
  for (const bool acknowledge : {true, false}) {
    SCOPED_TRACE(acknowledge ? "settings acknowledged" : "settings never acknowledged");
    RawHttp2Connection c(server_->port());
    ASSERT_TRUE(c.connected());
    const Http2Frame* settings = server_settings(c);
    ASSERT_NE(settings, nullptr) << c.summary();
    const std::optional<uint32_t> limit = settings->setting(h2::settings_max_concurrent_streams);
    ASSERT_TRUE(limit.has_value()) << "no concurrent-stream limit advertised";
    ASSERT_GE(*limit, 16u);  // room for any real client
    ASSERT_LE(*limit, 1000u);
    if (acknowledge) c.acknowledge_settings();

    // Up to the limit, streams that stay open (no END_STREAM) are fine,
    // and the first is answered once it ends.
    const std::string block = ostrane_test::grpc_request_block(ping_path);
    uint32_t next = 1;
    for (uint32_t i = 0; i < *limit; ++i, next += 2) ASSERT_TRUE(c.send_frame(h2::headers, h2::end_headers, next, block));
    ASSERT_TRUE(c.send_frame(h2::data, h2::end_stream, 1, grpc_frame("")));
    EXPECT_TRUE(c.read_until([&] { return c.find(h2::headers, 1) != nullptr; }, 10s)) << c.summary();
    EXPECT_TRUE(c.open()) << c.summary();

    // One ended, two more: one beyond the limit.
    for (int i = 0; i < 2; ++i, next += 2) c.send_frame(h2::headers, h2::end_headers, next, block);
    c.read_until([] { return false; }, 5s);
    EXPECT_FALSE(c.open()) << c.summary();
  }
}

// A header block that goes on and on, as complete header fields (which
// grpc counts against the header-list limit once the settings are
// acknowledged) or as one value declared a gigabyte long (which grpc
// buffers whole, copying it again for each frame): the connection is
// closed long before the 64 MiB this client would send.
TEST_F(ServerBinaryTest, EndlessHeaderContinuationClosesTheConnection) {
  std::string fields;
  const std::string pad = ostrane_test::hpack_literal("x-pad", std::string(1000, 'p'));
  while (fields.size() + pad.size() <= 16'384) fields += pad;
  std::string endless_value_start(1, '\0');
  ostrane_test::hpack_integer(endless_value_start, 0, 7, 5);
  endless_value_start += "x-pad";
  ostrane_test::hpack_integer(endless_value_start, 0, 7, size_t{1} << 30);
  struct Case {
    const char* name;
    std::string first_block;
    std::string continued;
  };
  const std::string request = ostrane_test::grpc_request_block(ping_path);
  const Case cases[] = {
      {"complete fields", request, fields},
      {"one endless value", request + endless_value_start, std::string(16'384, 'v')},
  };
  for (const Case& k : cases) {
    for (const bool acknowledge : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (acknowledge ? ", settings acknowledged" : ", settings never acknowledged"));
      RawHttp2Connection c(server_->port());
      ASSERT_TRUE(c.connected());
      ASSERT_NE(server_settings(c), nullptr) << c.summary();
      if (acknowledge) c.acknowledge_settings();
      c.send_frame(h2::headers, 0, 1, k.first_block);
      size_t sent = 0;
      while (sent < (size_t{64} << 20) && c.send_frame(h2::continuation, 0, 1, k.continued)) sent += k.continued.size();
      // Whatever is still in flight, the server ends the connection.
      c.read_until([] { return false; }, 5s);
      EXPECT_FALSE(c.open()) << "sent " << sent << " bytes; " << c.summary();
      EXPECT_LT(sent, size_t{64} << 20) << c.summary();
    }
  }
  // The server goes on serving others.
  auto channel = loopback_channel(server_->port());
  EXPECT_TRUE(unary_call(*channel, ping_path, "").status.ok());
}

// A connection with the server's settings acknowledged, as a real client's.
std::unique_ptr<RawHttp2Connection> acknowledged(int port) {
  auto c = std::make_unique<RawHttp2Connection>(port);
  if (server_settings(*c) != nullptr) c->acknowledge_settings();
  return c;
}

TEST_F(ServerBinaryTest, RapidResetClosesTheConnectionButCancelsAtAClientsPaceDoNot) {
  const std::string block = ostrane_test::grpc_request_block(ping_path);
  {
    SCOPED_TRACE("a rapid reset: 1,000 streams opened and reset in one go");
    auto c = acknowledged(server_->port());
    ASSERT_TRUE(c->open()) << c->summary();
    std::string burst;
    for (uint32_t i = 0; i < 1000; ++i) burst += RawHttp2Connection::open_and_reset(1 + 2 * i, block);
    c->send_bytes(burst);
    c->read_until([&] { return !c->open(); }, ostrane_test::scaled(10s));
    EXPECT_FALSE(c->open()) << c->summary();
  }
  {
    SCOPED_TRACE("a view dropping 24 calls ten times a second, beside a stream, then a call");
    auto c = acknowledged(server_->port());
    ASSERT_TRUE(c->open()) << c->summary();
    // The stream: a request whole, an answer that goes on.
    c->send_frame(h2::headers, h2::end_headers, 1, ostrane_test::grpc_request_block("/navigation.GpsService/StreamGps"));
    c->send_frame(h2::data, h2::end_stream, 1, grpc_frame(""));
    uint32_t stream = 3;
    for (int round = 0; round < 10; ++round) {
      std::string calls;
      for (int i = 0; i < 24; ++i) calls += RawHttp2Connection::open_and_reset(stream + 2 * i, block);
      stream += 48;
      ASSERT_TRUE(c->send_bytes(calls)) << "round " << round << ": " << c->summary();
      std::this_thread::sleep_for(100ms);
    }
    c->send_frame(h2::headers, h2::end_headers, stream, block);
    c->send_frame(h2::data, h2::end_stream, stream, grpc_frame(""));
    const auto answered = [&] {
      for (const Http2Frame& f : c->frames()) {
        if (f.type == h2::headers && f.stream == stream && (f.flags & h2::end_stream) != 0) return true;
      }
      return false;
    };
    EXPECT_TRUE(c->read_until(answered, ostrane_test::scaled(10s))) << c->summary();
    EXPECT_TRUE(c->open()) << c->summary();
    EXPECT_EQ(c->find(h2::rst_stream, 1), nullptr) << c->summary();
  }
}

TEST_F(ServerBinaryTest, CallsWhoseDeadlinesPassTogetherLeaveTheConnectionAndItsStream) {
  // 80 streams with deadlines of 1 to 5 ms, beside a stream of fixes on
  // the same channel: grpc resets each as its deadline passes, those it
  // had queued at once when it opens them.
  auto channel = loopback_channel(server_->port());
  auto stub = ::navigation::GpsService::NewStub(channel);
  grpc::ClientContext gps_context;
  auto gps = stub->StreamGps(&gps_context, {});
  ASSERT_TRUE(unary_call(*channel, ping_path, "").status.ok());
  for (const grpc::Status& status : ostrane_test::gps_streams_ended(*stub, 80, std::chrono::milliseconds(1))) {
    EXPECT_TRUE(ostrane_test::ends_expired_deadline(status)) << status.error_code() << " " << status.error_message();
  }
  // The channel's connection and its stream live on: a call on it is
  // answered, and the stream ends only as the test cancels it.
  EXPECT_TRUE(unary_call(*channel, ping_path, "").status.ok());
  gps_context.TryCancel();
  ::navigation::GpsUpdate update;
  while (gps->Read(&update)) {
  }
  const grpc::Status ended = gps->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::CANCELLED) << ended.error_message();
}

TEST_F(ServerBinaryTest, AClientThatSendsPingsAndNeverReadsTheAnswersLosesTheConnection) {
  // grpc queues an answer for each PING; its own limit on PINGs is a
  // GOAWAY queued behind those answers, which a client that never reads
  // never gets. A receive buffer too small for the answers, never read.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  std::string bytes = RawHttp2Connection::preface_bytes();
  for (int i = 0; i < 2000; ++i) bytes += RawHttp2Connection::frame_bytes(h2::ping, 0, 0, std::string(8, 'p'));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())) << std::strerror(errno);
  pollfd ended{fd, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&ended, 1, static_cast<int>(ostrane_test::scaled(5s).count())), 1)
      << "the connection is still open with 2,000 PINGs unanswered";
  ::close(fd);
  // The server goes on serving others.
  auto channel = loopback_channel(server_->port());
  EXPECT_TRUE(unary_call(*channel, ping_path, "").status.ok());
}

TEST_F(ServerBinaryTest, CallsAndBlocksPastTheServersBoundsCloseTheConnectionsHoldingTheMost) {
  const int port = server_->port();
  auto head_unit = ostrane_test::own_connection(port);
  ASSERT_TRUE(ostrane_test::ping(head_unit).ok());
  // From another address, connections of 31 calls whose requests never
  // end, more than the server holds in all.
  constexpr uint32_t calls_each = transport::max_open_calls - 1;
  constexpr size_t connections = transport::max_server_calls / calls_each + 3;
  const std::string block = ostrane_test::grpc_request_block(ping_path);
  std::vector<std::unique_ptr<RawHttp2Connection>> peer;
  for (size_t n = 0; n < connections; ++n) {
    peer.push_back(std::make_unique<RawHttp2Connection>(
        RawHttp2Connection::Connected{ostrane_test::connect_from(ostrane_test::second_address, port)}));
    RawHttp2Connection& c = *peer.back();
    ASSERT_TRUE(ostrane_test::taken(c)) << n << ": " << c.summary();
    c.acknowledge_settings();
    std::string calls;
    for (uint32_t i = 0; i < calls_each; ++i) calls += RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, 1 + 2 * i, block);
    c.send_bytes(calls);
    ostrane_test::read_by_server(c);
    // The head unit's calls go on beside it.
    const grpc::Status status = ostrane_test::ping(head_unit);
    EXPECT_TRUE(status.ok()) << n << ": " << ostrane_test::status_text(status);
  }
  size_t open = 0;
  for (auto& c : peer) open += !c->read_until([&] { return !c->open(); }, 20ms);
  EXPECT_LT(open, connections);
  EXPECT_LE(open * calls_each, transport::max_server_calls);
  peer.clear();

  // Header blocks continued over CONTINUATION frames: the bound over all
  // connections, and one more loses its connection.
  std::vector<std::unique_ptr<RawHttp2Connection>> blocks;
  for (uint32_t n = 0; n <= transport::max_blocks_in_progress; ++n) {
    blocks.push_back(acknowledged(port));
    blocks.back()->send_frame(h2::headers, 0, 1, block);
  }
  size_t still_open = 0;
  const auto one_closed = [&] {
    still_open = 0;
    for (auto& c : blocks) still_open += !c->read_until([&] { return !c->open(); }, 1ms);
    return still_open == transport::max_blocks_in_progress;
  };
  EXPECT_TRUE(ostrane_test::eventually(one_closed, 5s)) << still_open << " of " << blocks.size() << " open";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(one_closed()) << still_open << " of " << blocks.size() << " open";
}

}  // namespace
}  // namespace ostrane::testing
