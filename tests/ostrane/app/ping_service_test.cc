// The real server binary: navigation.PingService through the generated
// stub, the pipeline's framework answers through grpc clients and raw
// HTTP/2, and a second server on a busy port.
#include "ostrane/app/ping_service.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using testing::curl_post;
using testing::grpc_frame;
using testing::h2_post;
using testing::ServerProcess;
using testing::unary_call;

constexpr const char* ping_path = "/navigation.PingService/Ping";

// Serialises the request by hand for the calls that bypass the generated stub. For "x" the bytes
// are 0a 01 78: field tag, length, text.
std::string ping_bytes(const std::string& message) {
  ::navigation::PingRequest request;
  request.set_message(message);
  return request.SerializeAsString();
}

// One server process serves the whole suite, which saves a start per test. A test must therefore
// leave it running and must not assume that its output holds just the test's own lines.
class PingBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  ::navigation::PingResponse ping(const std::string& message) {
    // Opens a channel and stub per call. The context is new each time as well, because gRPC does
    // not allow a ClientContext to be used for a second call.
    auto stub = ::navigation::PingService::NewStub(testing::loopback_channel(server_->port()));
    grpc::ClientContext context;
    ::navigation::PingRequest request;
    request.set_message(message);
    ::navigation::PingResponse response;
    grpc::Status status = stub->Ping(&context, request, &response);
    // Does not end the test: the response is returned even after a failure, and the caller's own
    // comparison then shows what is missing.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  static ServerProcess* server_;
};

ServerProcess* PingBinaryTest::server_ = nullptr;

TEST_F(PingBinaryTest, AnswersPongWithTheUntrimmedMessageAndUnixSeconds) {
  // The server's timestamp has whole seconds, so the bounds are cut to seconds too and are
  // inclusive: a call that starts and ends within one second has before, timestamp and after all
  // equal. The comparison works because client and server read the clock of the same machine.
  for (const std::string message : {"", "hello", "  padded \t", "ünïcode"}) {
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto response = ping(message);
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_EQ(response.message(), "Pong: " + message);
    EXPECT_GE(response.timestamp(), before);
    EXPECT_LE(response.timestamp(), after);
  }
  // The plain stdout line, with a control character escaped there only.
  auto response = ping("line\nbreak");
  EXPECT_EQ(response.message(), "Pong: line\nbreak");
  const std::string out = server_->stdout_text();
  // The newlines at both ends of the pattern make it match a whole line. The empty message from
  // the loop thus has to leave a line that ends in the space after the colon, and the tab of the
  // padded one has to appear as the two characters "\t".
  EXPECT_NE(out.find("\nReceived ping request: \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nReceived ping request:   padded \\t\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nReceived ping request: line\\nbreak\n"), std::string::npos) << out;
}

TEST_F(PingBinaryTest, GrpcClientSeesTheFrameworkAnswers) {
  auto channel = testing::loopback_channel(server_->port());
  struct Case {
    const char* name;
    std::string path;
    std::string request;
    grpc::StatusCode want;
  };
  // The size rows count the serialised message: one tag byte, four length bytes and the text. With
  // limit - 5 characters that is 1 + 4 + 4,194,299 = 4,194,304, exactly the limit; with limit - 4
  // it is one byte more. The first of them replaces the tag 0x0a (field 1) with 0x12 (field 2).
  // The undecodable row announces five bytes of text and supplies two; its literal is split
  // because "\x05ab" would be read as one long hex escape.
  const size_t limit = 4'194'304;
  for (const Case& c : std::vector<Case>{
           {"ok", ping_path, ping_bytes("x"), grpc::StatusCode::OK},
           {"lower-case method", "/navigation.PingService/ping", ping_bytes("x"), grpc::StatusCode::UNIMPLEMENTED},
           {"trailing slash", "/navigation.PingService/Ping/", ping_bytes("x"), grpc::StatusCode::UNIMPLEMENTED},
           {"unknown service", "/navigation.Nope/Ping", ping_bytes("x"), grpc::StatusCode::UNIMPLEMENTED},
           {"method the service lacks", "/navigation.TelemetryLogService/GetStorageUsage", "",
            grpc::StatusCode::UNIMPLEMENTED},
           // The bytes in a field Ping does not know (dropped by the decoder):
           // its message has a limit of its own.
           {"at the size limit", ping_path, "\x12" + ping_bytes(std::string(limit - 5, 'a')).substr(1),
            grpc::StatusCode::OK},
           {"over the size limit", ping_path, ping_bytes(std::string(limit - 4, 'a')), grpc::StatusCode::OUT_OF_RANGE},
           {"undecodable", ping_path, std::string("\x0a\x05" "ab", 4), grpc::StatusCode::INTERNAL},
       }) {
    // Calls by path, which allows names and bytes that the generated stub could not send.
    auto result = unary_call(*channel, c.path, c.request);
    EXPECT_EQ(result.status.error_code(), c.want) << c.name << ": " << result.status.error_message();
    if (c.want == grpc::StatusCode::UNIMPLEMENTED) {
      EXPECT_EQ(result.status.error_message(), "") << c.name;
    }
    if (c.want == grpc::StatusCode::INTERNAL) {
      // rfind with position 0 tests for a prefix; the rest of the text comes from the decoder and
      // is left open.
      EXPECT_EQ(result.status.error_message().rfind("failed to decode Protobuf message: ", 0), 0u) << c.name;
    }
  }
  // A stream with no messages is the way to make a client finish a unary call without sending its
  // request.
  auto missing = testing::stream_call(*channel, ping_path, {});
  EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.status.error_message(), "Missing request message.");
}

TEST_F(PingBinaryTest, RawHttp2FrameworkAnswers) {
  const int port = server_->port();
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    const char* want_status;
    const char* want_message;  // nullptr: not checked
    bool from_headers;         // answered from the headers alone, maybe before the body is sent
  };
  const std::string one = grpc_frame(ping_bytes("one"));
  // One MiB is far more than HTTP/2's default stream window of 65,535 bytes, so such an upload
  // normally cannot be finished before the server has read part of it. That gives an answer made
  // from the headers the chance to overtake the body.
  const std::string large = testing::body_past_stream_window(ping_bytes(std::string(1024 * 1024, 'a')));
  // The statuses are gRPC's numbers as text: 0 is OK, 1 CANCELLED, 12 UNIMPLEMENTED and 13
  // INTERNAL. An expired timeout is thus expected as CANCELLED, not as DEADLINE_EXCEEDED (4). The
  // path is cut at '?' before the method is looked up, so a query neither breaks a known method
  // nor rescues an unknown one.
  for (const Case& c : std::vector<Case>{
           {"unknown method", "/navigation.PingService/Pong", large, {}, "12", "", true},
           {"unknown method with query", "/navigation.PingService/Pong?x=1", one, {}, "12", "", true},
           {"query cut before lookup", std::string(ping_path) + "?x=1", one, {}, "0", "", false},
           {"no message", ping_path, "", {}, "13", "Missing request message.", false},
           {"gzip request", ping_path, large, {"grpc-encoding: gzip"}, "12", nullptr, true},
           {"deflate request", ping_path, one, {"grpc-encoding: deflate"}, "12", nullptr, true},
           {"identity request", ping_path, one, {"grpc-encoding: identity"}, "0", "", false},
           {"expired timeout", ping_path, one, {"grpc-timeout: 0n"}, "1", "Timeout expired", false},
           {"expired timeout, large body", ping_path, large, {"grpc-timeout: 0n"}, "1", "Timeout expired", false},
       }) {
    auto result = h2_post(port, c.path, c.body, c.headers);
    EXPECT_EQ(result.header("grpc-status"), c.want_status) << c.name << result.log;
    if (c.want_message) {
      EXPECT_EQ(result.header("grpc-message"), c.want_message) << c.name;
    }
    EXPECT_EQ(result.header("content-type"), "application/grpc") << c.name;
    // An answer that reports an error must not carry any message bytes, just its headers.
    if (std::string(c.want_status) != "0") {
      EXPECT_EQ(result.body_bytes, 0u) << c.name;
    }
    // An early answer may be followed by a reset that ends the upload,
    // never by one that reports an error; the pipeline's own answers wait
    // for the whole request.
    if (c.from_headers) {
      EXPECT_TRUE(result.reset.empty() || result.reset == "NO_ERROR") << c.name << ": " << result.reset;
    } else {
      EXPECT_EQ(result.reset, "") << c.name;
    }
  }
  // Two messages in one body: answered from the first.
  auto two = curl_post(port, ping_path, one + grpc_frame(ping_bytes("two")));
  EXPECT_EQ(two.header("grpc-status"), "0");
  ::navigation::PingResponse reply;
  // A gRPC message is preceded by five bytes, a compression flag and a four-byte length. The size
  // is checked first so that cutting them off leaves something to parse.
  ASSERT_GT(two.body.size(), 5u);
  ASSERT_TRUE(reply.ParseFromString(two.body.substr(5)));
  EXPECT_EQ(reply.message(), "Pong: one");
}

TEST_F(PingBinaryTest, SecondServerOnTheSamePortEndsWithStatusOneAfterTheBanner) {
  // Takes the port that the suite's server is holding, so the second process must fail at its
  // bind.
  ServerProcess second({}, server_->port());
  auto status = second.exit_status(ostrane_test::scaled(std::chrono::seconds(20)));
  // Without an exit status the second server did not end in time, and the dereference below would
  // have nothing to read.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string out = second.stdout_text();
  // The banner must be there although the bind failed, which shows that it is printed before the
  // port is taken.
  EXPECT_NE(out.find("Listening on all interfaces - accessible from network\n"), std::string::npos) << out;
  const std::string err = second.stderr_text();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  // The first server still answers.
  EXPECT_EQ(ping("still here").message(), "Pong: still here");
}

}  // namespace
}  // namespace ostrane
