// The dispatch pipeline in-process: a server over a small test table, called
// with real gRPC clients and raw HTTP/2 requests over loopback.
#include "ostrane/dispatch/server.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/dispatch/framework_status.h"
#include "ostrane/dispatch/generic_service.h"
#include "ostrane/dispatch/message_codec.h"
#include "ostrane/runtime/runtime.h"
#include "proto/admin.pb.h"
#include "proto/navigation.pb.h"
#include "proto/routing.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"

namespace ostrane::dispatch {
namespace {

using ::navigation::PingRequest;
using ::navigation::PingResponse;
using testing::curl_post;
using testing::grpc_frame;
using testing::h2_post;
using testing::stream_call;
using testing::unary_call;

constexpr const char* echo_path = "/test.Echo/Unary";
constexpr const char* inline_echo_path = "/test.Echo/InlineStart";
constexpr const char* stream_path = "/test.Echo/Stream";
constexpr const char* busy_path = "/test.Echo/Busy";
constexpr int burst_items = 2000;

std::string ping_bytes(const std::string& message) {
  PingRequest request;
  request.set_message(message);
  return request.SerializeAsString();
}

std::string reply_text(const std::string& bytes) {
  PingResponse reply;
  EXPECT_TRUE(reply.ParseFromString(bytes));
  return reply.message();
}

// A server over two test methods:
//   unary: "fail" answers FAILED_PRECONDITION, "slow" waits 3 s, anything
//     else is echoed with the count of unknown fields the handler saw;
//   streaming: "three-then-status" sends three items and ABORTED,
//     "two" sends two items and ends, "forever" sends until the client goes,
//     "burst" sends burst_items at once and then nothing until the client goes.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MethodTable table;
    auto echo = [this](PingRequest request) -> asio::awaitable<common::Result<PingResponse, grpc::Status>> {
      ++calls_;
      if (request.message() == "fail") co_return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "nope");
      if (request.message().starts_with("fail:")) {
        co_return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, request.message());
      }
      if (request.message() == "slow") co_await runtime::sleep_for(std::chrono::seconds(3));
      PingResponse reply;
      reply.set_message(request.message());
      reply.set_timestamp(request.GetReflection()->GetUnknownFields(request).field_count());
      co_return reply;
    };
    table.add_unary<PingRequest, PingResponse>(echo_path, echo);
    table.add_unary<PingRequest, PingResponse>(inline_echo_path, echo, HandlerStart::inline_first);
    // Computes on its strand without suspending until the call's stop flag
    // is set (at most 20 s), as a long route search does.
    table.add_unary<PingRequest, PingResponse>(
        busy_path, [this](PingRequest, CallStop stop) -> asio::awaitable<common::Result<PingResponse, grpc::Status>> {
          ++busy_started_;
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!stop.requested() && std::chrono::steady_clock::now() < give_up) {
          }
          if (stop.requested()) ++stopped_;
          co_return PingResponse();
        });
    table.add_server_streaming<PingRequest, PingResponse>(
        stream_path,
        [this](PingRequest request) -> asio::awaitable<common::Result<StreamReceiver<PingResponse>, grpc::Status>> {
          auto [sender, receiver] = runtime::make_channel<StreamItem<PingResponse>>(2);
          runtime::spawn(runtime_.executor(), [this, mode = request.message(),
                                               sender = std::move(sender)]() mutable -> asio::awaitable<void> {
            if (mode == "burst") {  // many items at once, then the stream stays open, idle
              for (int i = 0; i < burst_items; ++i) {
                PingResponse item;
                item.set_message("item " + std::to_string(i));
                if (!co_await sender.send(std::move(item))) co_return;
              }
              while (!sender.is_closed()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
              producer_saw_close_ = true;
              co_return;
            }
            for (int i = 0;; ++i) {
              if (mode != "forever" && i == (mode == "two" ? 2 : 3)) break;
              PingResponse item;
              item.set_message("item " + std::to_string(i));
              if (!co_await sender.send(std::move(item))) {
                producer_saw_close_ = true;
                co_return;
              }
              if (mode == "forever") co_await runtime::sleep_for(std::chrono::milliseconds(5));
            }
            if (mode == "three-then-status") {
              co_await sender.send(grpc::Status(grpc::StatusCode::ABORTED, "stopped"));
            }
          });
          co_return std::move(receiver);
        });
    auto server = start_server("127.0.0.1:0", std::move(table), runtime_.executor());
    ASSERT_TRUE(server.ok()) << server.error().debug();
    server_ = std::move(server.value());
    channel_ = testing::loopback_channel(server_->port());
  }

  runtime::Runtime runtime_{2};
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<int> calls_{0};
  std::atomic<bool> producer_saw_close_{false};
  std::atomic<int> busy_started_{0};
  std::atomic<int> stopped_{0};
};

TEST_F(DispatchTest, UnaryReplyAndHandlerStatus) {
  for (const char* path : {echo_path, inline_echo_path}) {
    auto ok = unary_call(*channel_, path, ping_bytes("hello"));
    ASSERT_TRUE(ok.status.ok()) << path << ": " << ok.status.error_message();
    EXPECT_EQ(reply_text(ok.messages.at(0)), "hello") << path;

    auto failed = unary_call(*channel_, path, ping_bytes("fail"));
    EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << path;
    EXPECT_EQ(failed.status.error_message(), "nope") << path;

    // A status text that echoes a client's megabyte comes back cut, not
    // as the client's own "metadata too large" failure.
    auto echoed = unary_call(*channel_, path, ping_bytes("fail:" + std::string(1 << 20, 'x')));
    EXPECT_EQ(echoed.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << path;
    EXPECT_TRUE(echoed.status.error_message().starts_with("fail:xxx")) << path;
    EXPECT_LE(echoed.status.error_message().size(), max_status_text_bytes + 32) << path;
    EXPECT_TRUE(echoed.status.error_message().ends_with(" more bytes]")) << path;

    // An all-default reply is still one (empty) message.
    auto empty = unary_call(*channel_, path, "");
    ASSERT_TRUE(empty.status.ok()) << path << ": " << empty.status.error_message();
    EXPECT_EQ(empty.messages, std::vector<std::string>{""}) << path;
  }
}

TEST_F(DispatchTest, BusyWorkSeesTheStopFlagWhenTheClientGivesUp) {
  auto wait_for_stop = [this](int want) {
    ostrane_test::eventually([&] { return stopped_ >= want; });
    return stopped_.load();
  };
  grpc::GenericStub stub(channel_);
  {  // the deadline passes while the handler holds its strand
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    grpc::ByteBuffer in = testing::to_buffer(ping_bytes("busy")), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, busy_path, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // The client's own deadline or the server's time-out answer, whichever
    // comes first; never the reply of the handler that saw the flag.
    const grpc::StatusCode code = done.get_future().get().error_code();
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED) << code;
    // (On a machine too loaded to start the handler in time, it never runs.)
    EXPECT_EQ(wait_for_stop(busy_started_), busy_started_);
  }
  {  // the client cancels
    grpc::ClientContext context;
    grpc::ByteBuffer in = testing::to_buffer(ping_bytes("busy")), out;
    std::promise<grpc::Status> done;
    const int started_before = busy_started_;
    stub.UnaryCall(&context, busy_path, grpc::StubOptions(), &in, &out,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    ostrane_test::eventually([&] { return busy_started_ != started_before; });
    EXPECT_GT(busy_started_, started_before);
    context.TryCancel();
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(wait_for_stop(busy_started_), busy_started_);
  }
}

TEST_F(DispatchTest, UnknownPathsGetUnimplementedWithoutCallingHandlers) {
  for (const char* path : {"/test.Echo/unary", "/test.Echo/Unary/", "/test.Echo/", "/test.Other/Unary",
                           "/navigation.PingService/Ping"}) {
    auto result = unary_call(*channel_, path, ping_bytes("x"));
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(result.status.error_message(), "") << path;
  }
  EXPECT_EQ(calls_.load(), 0);
}

TEST(LookupPathTest, CutsQueryAndMapsEmptyToSlash) {
  struct Case {
    const char* method;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"/a.B/C", "/a.B/C"}, {"/a.B/C?x=1", "/a.B/C"}, {"", "/"}, {"?q", "/"}}) {
    EXPECT_EQ(lookup_path(c.method), c.want) << c.method;
  }
}

TEST_F(DispatchTest, RequestSizeLimitIsInclusive) {
  // Field 1 with a 4-byte length prefix: 1 + 4 + n bytes in all.
  const size_t at_limit = max_request_message_bytes - 5;
  auto passes = unary_call(*channel_, echo_path, ping_bytes(std::string(at_limit, 'a')));
  ASSERT_TRUE(passes.status.ok()) << passes.status.error_message();
  EXPECT_EQ(reply_text(passes.messages.at(0)).size(), at_limit);

  auto refused = unary_call(*channel_, echo_path, ping_bytes(std::string(at_limit + 1, 'a')));
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(DispatchTest, MissingUndecodableAndExtraMessages) {
  auto missing = stream_call(*channel_, echo_path, {});
  EXPECT_EQ(missing.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.status.error_message(), "Missing request message.");

  // Field 1 claims 5 bytes and has 2.
  auto truncated = unary_call(*channel_, echo_path, std::string("\x0a\x05" "ab", 4));
  EXPECT_EQ(truncated.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(truncated.status.error_message().rfind("failed to decode Protobuf message: ", 0), 0u)
      << truncated.status.error_message();
  EXPECT_EQ(calls_.load(), 0);

  auto two = stream_call(*channel_, echo_path, {ping_bytes("first"), ping_bytes("second")});
  ASSERT_TRUE(two.status.ok()) << two.status.error_message();
  ASSERT_EQ(two.messages.size(), 1u);
  EXPECT_EQ(reply_text(two.messages[0]), "first");
}

TEST_F(DispatchTest, UnknownFieldsAreDiscardedBeforeTheHandler) {
  // Field 99 (varint 7) after field 1.
  auto result = unary_call(*channel_, echo_path, ping_bytes("u") + std::string("\x98\x06\x07", 3));
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  PingResponse reply;
  ASSERT_TRUE(reply.ParseFromString(result.messages.at(0)));
  EXPECT_EQ(reply.message(), "u");
  EXPECT_EQ(reply.timestamp(), 0);
}

TEST_F(DispatchTest, ServerStreamSendsItemsThenItsStatusOrOk) {
  auto with_status = stream_call(*channel_, stream_path, {ping_bytes("three-then-status")});
  EXPECT_EQ(with_status.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(with_status.status.error_message(), "stopped");
  ASSERT_EQ(with_status.messages.size(), 3u);
  EXPECT_EQ(reply_text(with_status.messages[2]), "item 2");

  auto ended = stream_call(*channel_, stream_path, {ping_bytes("two")});
  EXPECT_TRUE(ended.status.ok()) << ended.status.error_message();
  EXPECT_EQ(ended.messages.size(), 2u);
}

// Messages that were ready together may go out together, but none may be
// held back once the producer falls silent.
TEST_F(DispatchTest, ABurstArrivesWholeWhileTheStreamStaysOpen) {
  auto result = stream_call(*channel_, stream_path, {ping_bytes("burst")}, burst_items);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::CANCELLED) << result.status.error_message();
  ASSERT_EQ(result.messages.size(), size_t(burst_items));
  EXPECT_EQ(reply_text(result.messages.back()), "item " + std::to_string(burst_items - 1));
}

TEST_F(DispatchTest, StreamChannelClosesWhenTheClientGoesAway) {
  auto result = stream_call(*channel_, stream_path, {ping_bytes("forever")}, 3);
  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::CANCELLED)
      << result.status.error_message() << " after " << result.messages.size() << " items";
  EXPECT_TRUE(ostrane_test::eventually([&] { return producer_saw_close_.load(); }))
      << "the producer never saw the close; the call got " << result.messages.size() << " items";
}

// Framing cases a grpc client cannot produce, as raw HTTP/2 requests.
TEST_F(DispatchTest, RawHttp2FrameworkAnswers) {
  const int port = server_->port();
  const std::string x = grpc_frame(ping_bytes("x"));
  const std::string large = testing::body_past_stream_window(ping_bytes(std::string(1024 * 1024, 'a')));
  // The unknown-method answer comes from the headers alone, maybe while the
  // body is still being sent: a reset after it may end the upload, but
  // must not report an error.
  for (const std::string* body : {&x, &large}) {
    auto unknown = h2_post(port, "/test.Echo/Nope", *body);
    EXPECT_EQ(unknown.header("grpc-status"), "12") << unknown.log;
    EXPECT_EQ(unknown.header("content-type"), "application/grpc");
    EXPECT_EQ(unknown.body_bytes, 0u);
    EXPECT_FALSE(unknown.has_header("grpc-message"));
    EXPECT_TRUE(unknown.reset.empty() || unknown.reset == "NO_ERROR") << unknown.reset;
  }

  // The core refuses the encodings it knows and has switched off.
  for (const char* encoding : {"gzip", "deflate"}) {
    auto compressed = h2_post(port, echo_path, large, {std::string("grpc-encoding: ") + encoding});
    EXPECT_EQ(compressed.header("grpc-status"), "12") << encoding << compressed.log;
    EXPECT_TRUE(compressed.reset.empty() || compressed.reset == "NO_ERROR") << compressed.reset;
  }
  auto identity = h2_post(port, echo_path, x, {"grpc-encoding: identity"});
  EXPECT_EQ(identity.header("grpc-status"), "0") << identity.log;

  // Gone on arrival, whatever the handler would take; like every answer of
  // the pipeline, given once the whole request is read (no reset follows).
  for (const std::string* body : {&x, &large}) {
    auto expired = h2_post(port, echo_path, *body, {"grpc-timeout: 0n"});
    EXPECT_EQ(expired.header("grpc-status"), "1") << expired.log;
    EXPECT_EQ(expired.header("grpc-message"), "Timeout expired");
    EXPECT_EQ(expired.reset, "");
  }
  // A failed first message, then more body: answered after the rest.
  auto undecodable = h2_post(port, echo_path, grpc_frame(std::string("\x0a\x05" "ab", 4)) + large);
  EXPECT_EQ(undecodable.header("grpc-status"), "13") << undecodable.log;
  EXPECT_EQ(undecodable.header("grpc-message").rfind("failed to decode Protobuf message: ", 0), 0u);
  EXPECT_EQ(undecodable.reset, "");
  EXPECT_EQ(calls_.load(), 1);  // the identity request only

  // The timer answers while the handler waits, wherever it started.
  for (const char* path : {echo_path, inline_echo_path}) {
    auto running_out = h2_post(port, path, grpc_frame(ping_bytes("slow")), {"grpc-timeout: 200m"});
    EXPECT_EQ(running_out.header("grpc-status"), "1") << path << running_out.log;
    EXPECT_EQ(running_out.header("grpc-message"), "Timeout expired") << path;
  }

  // A deadline too far away for any clock is no deadline, not one long past.
  auto far_away = h2_post(port, echo_path, grpc_frame(ping_bytes("far")), {"grpc-timeout: 99999999H"});
  EXPECT_EQ(far_away.header("grpc-status"), "0") << far_away.log;

  auto empty_body = h2_post(port, echo_path, "");
  EXPECT_EQ(empty_body.header("grpc-status"), "13") << empty_body.log;
  EXPECT_EQ(empty_body.header("grpc-message"), "Missing request message.");

  // The reply's bytes: the server has read the whole request before it
  // answers, so curl sees the answer too.
  auto two = curl_post(port, echo_path, grpc_frame(ping_bytes("one")) + grpc_frame(ping_bytes("two")));
  EXPECT_EQ(two.header("grpc-status"), "0");
  EXPECT_EQ(two.body, grpc_frame(std::string("\x0a\x03one", 5)));
}

TEST(MessageCodecTest, NegativeZeroIsLeftOutLikeZero) {
  ::navigation::GpsUpdate update;
  update.mutable_position()->set_latitude(-0.0);
  update.set_speed_kmh(-0.0);
  ::navigation::TlmRecord record;
  record.set_altitude_m(-0.0f);
  EXPECT_EQ(testing::to_string(encode_reply(update)), std::string("\x0a\x00", 2));
  EXPECT_EQ(testing::to_string(encode_reply(record)), "");

  // Inside repeated messages too; an absent message stays absent.
  ::routing::GetRoadSegmentsResponse segments;
  segments.add_segments()->set_length_m(1.0);
  segments.add_segments()->set_energy_wh(-0.0);
  ::routing::GetRoadSegmentsResponse expected;
  expected.add_segments()->set_length_m(1.0);
  expected.add_segments();
  EXPECT_EQ(testing::to_string(encode_reply(segments)), expected.SerializeAsString());
  ::navigation::GpsUpdate empty;
  EXPECT_EQ(testing::to_string(encode_reply(empty)), "");
  EXPECT_FALSE(empty.has_position());

  // Values whose wire bytes look like a negative zero are written unchanged.
  ::navigation::GpsUpdate lookalike;
  lookalike.set_speed_kmh(std::bit_cast<double>(uint64_t{0x4000000080000000}));
  lookalike.set_altitude_m(std::bit_cast<double>(uint64_t{0x8000000000000001}));
  lookalike.mutable_position()->set_latitude(-1.0);
  lookalike.set_timestamp(int64_t{1} << 31);
  EXPECT_EQ(testing::to_string(encode_reply(lookalike)), lookalike.SerializeAsString());
  ::routing::GetRoadSegmentsResponse text;
  text.add_segments()->set_name(std::string("\0\0\0\x80", 4));
  EXPECT_EQ(testing::to_string(encode_reply(text)), text.SerializeAsString());
}


// The strict request check: what libprotobuf alone would let through or
// report without saying where.
TEST(MessageCodecTest, RequestsAreCheckedAgainstTheirSchema) {
  auto decode = [](const std::string& bytes, google::protobuf::Message& into) -> std::string {
    grpc::Slice slice(bytes);
    auto result = decode_request(grpc::ByteBuffer(&slice, 1), into);
    if (result.ok()) return "ok";
    EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
    return result.error().error_message();
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  struct Refused {
    const google::protobuf::Message* type;
    std::string bytes;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {&::routing::SetRoutePlanRequest::default_instance(), std::string("\x0a\x03\x0a\x01\xff", 5),
       "RoutePlan.session_id: SetRoutePlanRequest.plan: invalid string value: data is not UTF-8 encoded"},
      {&PingRequest::default_instance(), std::string("\x08\x01", 2),
       "PingRequest.message: invalid wire type: Varint (expected LengthDelimited)"},
      {&::routing::CalculateRouteRequest::default_instance(), std::string("\x0d\x01\x00\x00\x00", 5),
       "CalculateRouteRequest.node_ids: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {&::admin::StartJobRequest::default_instance(), std::string("\x1a\x06\x0a\x01k\x12\x01\xc0", 8),
       "StartJobRequest.parameters: invalid string value: data is not UTF-8 encoded"},
      {&PingRequest::default_instance(), std::string("\x0a\x05" "ab", 4), "PingRequest.message: buffer underflow"},
      {&PingRequest::default_instance(), std::string("\x00", 1), "invalid tag value: 0"},
      {&PingRequest::default_instance(), std::string("\x0e", 1), "invalid wire type value: 6"},
      {&PingRequest::default_instance(), std::string("\x9c\x06", 2), "unexpected end group tag"},
      {&PingRequest::default_instance(), std::string(200, '\x1b') + std::string(200, '\x1c'),
       "recursion limit reached"},
  };
  for (const Refused& c : refused) {
    std::unique_ptr<google::protobuf::Message> into(c.type->New());
    EXPECT_EQ(decode(c.bytes, *into), prefix + c.text) << c.text;
  }

  // Unknown field 99 in every wire type is skipped; a repeated number
  // may come unpacked or packed.
  PingRequest ping;
  const std::string unknown = std::string("\x98\x06\x07", 3) + std::string("\x99\x06", 2) + std::string(8, '\1') +
                              std::string("\x9a\x06\x01\x00", 4) + std::string("\x9b\x06\x08\x01\x9c\x06", 6) +
                              std::string("\x9d\x06", 2) + std::string(4, '\1');
  ASSERT_EQ(decode(ping_bytes("hi") + unknown, ping), "ok");
  EXPECT_EQ(ping.message(), "hi");
  EXPECT_EQ(ping.GetReflection()->GetUnknownFields(ping).field_count(), 0);
  for (const std::string& form : {std::string("\x08\x01\x08\x02", 4), std::string("\x0a\x02\x01\x02", 4)}) {
    ::routing::CalculateRouteRequest route;
    ASSERT_EQ(decode(form, route), "ok");
    EXPECT_EQ(std::vector<int64_t>(route.node_ids().begin(), route.node_ids().end()), (std::vector<int64_t>{1, 2}));
  }
}

// Packed runs are checked eight bytes at a time; a value's end may fall on
// either side of a word boundary, and a ten-byte value must end in 0 or 1.
TEST(MessageCodecTest, PackedRunsAreCheckedWholeAcrossWordBoundaries) {
  auto decode = [](const std::string& payload, google::protobuf::Message& into) -> std::string {
    const std::string bytes = std::string(1, char(into.GetDescriptor()->name() == "CalculateRouteRequest" ? 0x0a : 0x4a)) +
                              char(payload.size()) + payload;
    grpc::Slice slice(bytes);
    auto result = decode_request(grpc::ByteBuffer(&slice, 1), into);
    return result.ok() ? "ok" : result.error().error_message();
  };
  const std::string ten_ff = std::string(9, '\xff');
  const std::string eight_small = "\x01\x02\x03\x04\x05\x06\x07\x08";
  struct Case {
    std::string payload;
    std::string outcome;  // "ok" or the reason after the field name
  };
  const std::vector<Case> cases = {
      {ten_ff + '\x01', "ok"},                       // -1, the longest value
      {eight_small + ten_ff + '\x01' + "\x7f", "ok"},  // the long value straddles a word
      {ten_ff + '\x02', "invalid varint"},
      {eight_small + ten_ff + '\x02', "invalid varint"},
      {std::string(10, '\x80') + '\x01', "invalid varint"},
      {eight_small + std::string(12, '\x80') + '\x01', "invalid varint"},
      {eight_small + "\x81", "invalid varint"},  // the run ends inside a value
      {"\x81", "invalid varint"},
  };
  for (const Case& c : cases) {
    ::routing::CalculateRouteRequest route;
    const std::string got = decode(c.payload, route);
    if (c.outcome == "ok") {
      EXPECT_EQ(got, "ok");
      ::routing::CalculateRouteRequest plain;
      ASSERT_TRUE(plain.ParseFromString(std::string("\x0a", 1) + char(c.payload.size()) + c.payload));
      EXPECT_EQ(std::vector<int64_t>(route.node_ids().begin(), route.node_ids().end()),
                std::vector<int64_t>(plain.node_ids().begin(), plain.node_ids().end()));
    } else {
      EXPECT_EQ(got, "failed to decode Protobuf message: CalculateRouteRequest.node_ids: " + c.outcome);
    }
  }
  ::routing::CalculateRouteResponse doubles;
  EXPECT_EQ(decode(std::string(16, '\0'), doubles), "ok");
  EXPECT_EQ(doubles.coordinates_size(), 2);
  EXPECT_EQ(decode(std::string(12, '\0'), doubles),
            "failed to decode Protobuf message: CalculateRouteResponse.coordinates: delimited length exceeded");
}

}  // namespace
}  // namespace ostrane::dispatch
