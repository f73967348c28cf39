// The dispatch pipeline with its reply budget (reply_budget.h): a client
// that does not read its replies beside clients that do, calls that wait
// on something else, and one channel's many large calls at once.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "ostrane/dispatch/reply_budget.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/transport/transport_limits.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"
#include "tests/support/time_scale.h"

namespace ostrane::dispatch {
namespace {

using ::navigation::PingRequest;
using ::navigation::PingResponse;

// After large writes, grpc's shutdown of its library (with the last object
// that uses it) waits up to 10 s for an executor thread's poll; kept
// initialised for the whole process, the tests end at once.
[[maybe_unused]] const bool grpc_kept = (grpc_init(), true);

constexpr const char* large_path = "/test.Large/Reply";
constexpr const char* echo_path = "/test.Large/Echo";
constexpr const char* wait_path = "/test.Large/Wait";
constexpr const char* later_path = "/test.Large/Later";
constexpr const char* grown_path = "/test.Large/Grown";
constexpr size_t large_reply_bytes = 1 << 20;
// Larger than the kernel lets a socket buffer for a peer that does not
// read (4 MiB by default), so a reply of it is never written whole.
constexpr size_t huge_reply_bytes = 5 << 20;
// A reply larger than the bound of all connections, as a long artifact
// list or a large tile is.
constexpr size_t grown_reply_bytes = 12 << 20;

// What the handlers that wait share with the test. Handlers that may
// still be suspended when a test ends own it through their coroutine's
// parameters: a lambda's captures live in the lambda, which the server's
// method table frees before the runtime stops resuming handlers.
struct HandlerCounts {
  std::atomic<int> waiters{0};
  std::atomic<int> later_built{0};
  std::atomic<int> grown_built{0};
  std::atomic<int> grow_ended{0};
  std::promise<void> release_waiters;
  std::shared_future<void> released = release_waiters.get_future().share();
};

asio::awaitable<common::Result<PingResponse, grpc::Status>> wait_for_release(std::shared_ptr<HandlerCounts> shared) {
  ++shared->waiters;
  while (shared->released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  co_return PingResponse();
}

asio::awaitable<common::Result<PingResponse, grpc::Status>> build_later(std::shared_ptr<HandlerCounts> shared) {
  co_await runtime::sleep_for(std::chrono::milliseconds(20));
  ++shared->later_built;
  PingResponse reply;
  reply.set_message(std::string(large_reply_bytes, 'l'));
  co_return reply;
}

asio::awaitable<common::Result<PingResponse, grpc::Status>> build_grown(std::shared_ptr<HandlerCounts> shared,
                                                                        CallStop stop) {
  if (!co_await stop.room_for_reply(grown_reply_bytes + 16)) {
    ++shared->grow_ended;
    co_return grpc::Status::CANCELLED;
  }
  ++shared->grown_built;
  PingResponse reply;
  reply.set_message(std::string(grown_reply_bytes, 'g'));
  co_return reply;
}

// A server whose large method answers a 1 MiB reply, or a 5 MiB one to
// "huge", and counts its calls.
class SlowReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MethodTable table;
    table.add_unary<PingRequest, PingResponse>(
        large_path, [this](PingRequest request) -> asio::awaitable<common::Result<PingResponse, grpc::Status>> {
          ++computed_;
          PingResponse reply;
          reply.set_message(std::string(request.message() == "huge" ? huge_reply_bytes : large_reply_bytes, 'r'));
          co_return reply;
        });
    // Waits for the test to let it go, on a timer (as a handler waits for
    // a peer): nothing of it is ready meanwhile.
    table.add_unary<PingRequest, PingResponse>(wait_path,
                                               [shared = shared_](PingRequest) { return wait_for_release(shared); });
    // Waits a moment (as a handler waits for a lock or the blocking pool),
    // then builds a 1 MiB reply.
    table.add_unary<PingRequest, PingResponse>(later_path,
                                               [shared = shared_](PingRequest) { return build_later(shared); });
    // Asks for room for a reply larger than its reservation, then builds
    // it; one whose call ends while it waits builds nothing.
    table.add_unary<PingRequest, PingResponse>(
        grown_path, [shared = shared_](PingRequest, CallStop stop) { return build_grown(shared, std::move(stop)); });
    table.add_unary<PingRequest, PingResponse>(
        echo_path, [](PingRequest request) -> asio::awaitable<common::Result<PingResponse, grpc::Status>> {
          PingResponse reply;
          reply.set_message(request.message());
          co_return reply;
        });
    auto server = start_server("127.0.0.1:0", std::move(table), runtime_.executor());
    ASSERT_TRUE(server.ok()) << server.error().debug();
    server_ = std::move(server.value());
    channel_ = testing::loopback_channel(server_->port());
  }

  // A connection that reads nothing unless told to: a 4 KiB receive
  // buffer, the flow-control windows opened wide; from `source`, or
  // 127.0.0.1.
  std::unique_ptr<ostrane_test::RawHttp2Connection> slow_reader(const char* source = nullptr) {
    auto c = source == nullptr
                 ? std::make_unique<ostrane_test::RawHttp2Connection>(server_->port(), 4096)
                 : std::make_unique<ostrane_test::RawHttp2Connection>(
                       ostrane_test::RawHttp2Connection::Connected{ostrane_test::connect_from(source, server_->port(), 4096)});
    c->send_bytes(ostrane_test::RawHttp2Connection::frame_bytes(ostrane_test::h2::settings, ostrane_test::h2::ack, 0, "") +
                  ostrane_test::RawHttp2Connection::wide_window_bytes());
    return c;
  }
  // The frames of one call for a huge reply on `stream` (of `path`), with
  // `extra` headers.
  static std::string call_bytes(uint32_t stream, const std::string& extra = "", const char* path = large_path) {
    PingRequest huge;
    huge.set_message("huge");
    using ostrane_test::RawHttp2Connection;
    namespace h2 = ostrane_test::h2;
    return RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, stream,
                                           ostrane_test::grpc_request_block(path) + extra) +
           RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, stream, testing::grpc_frame(huge.SerializeAsString()));
  }

  // A unary call of `path` with an empty request on channel_, under way.
  struct AsyncCall {
    grpc::ClientContext context;
    grpc::ByteBuffer request = testing::to_buffer("");
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
  };
  std::unique_ptr<AsyncCall> start_call(const char* path) {
    auto call = std::make_unique<AsyncCall>();
    AsyncCall& c = *call;
    c.context.set_deadline(std::chrono::system_clock::now() + ostrane_test::scaled(std::chrono::seconds(30)));
    grpc::GenericStub(channel_).UnaryCall(&c.context, path, grpc::StubOptions(), &c.request, &c.reply,
                                          [&c](grpc::Status status) { c.done.set_value(std::move(status)); });
    return call;
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<grpc::Channel> channel_;  // a client that reads; gone after the server
  std::unique_ptr<Server> server_;
  std::atomic<int> computed_{0};
  const std::shared_ptr<HandlerCounts> shared_ = std::make_shared<HandlerCounts>();
  std::atomic<int>& waiters_ = shared_->waiters;
  std::atomic<int>& later_built_ = shared_->later_built;
  std::promise<void>& release_waiters_ = shared_->release_waiters;
  std::atomic<int>& grown_built_ = shared_->grown_built;
  std::atomic<int>& grow_ended_ = shared_->grow_ended;
};

TEST_F(SlowReaderTest, ASlowReaderIsComputedOnlyAsItReads) {
  auto slow = slow_reader();
  // More calls than are computed at once, and one more with a deadline.
  constexpr uint32_t calls = 2 * reply_computing_calls + 1;
  const uint32_t timed = 2 * calls + 1;
  std::string bytes;
  for (uint32_t i = 0; i < calls; ++i) bytes += call_bytes(1 + 2 * i);
  ASSERT_TRUE(slow->send_bytes(bytes));
  // One reply is more than a connection may hold: the calls computed
  // before it came are all, and the rest wait.
  auto settled = [&] {
    return ostrane_test::eventually([&] {
      return computed_ > 0 && size_t(computed_) + server_->test_reply_budget().waiting_calls == calls;
    });
  };
  ASSERT_TRUE(settled()) << computed_ << " computed, " << server_->test_reply_budget().waiting_calls << " waiting";
  const int computed_first = computed_;
  EXPECT_LE(computed_first, int(reply_computing_calls));
  // A call with a deadline waits too, and gives up waiting: it gets its
  // time-out answer and is never computed.
  const auto deadline = ostrane_test::scaled(std::chrono::milliseconds(1000));
  ASSERT_TRUE(slow->send_bytes(
      call_bytes(timed, ostrane_test::hpack_literal("grpc-timeout", std::to_string(deadline.count()) + "m"))));
  const size_t waiting = calls - size_t(computed_first);
  ASSERT_TRUE(ostrane_test::eventually([&] {
    const ReplyBudget::Totals totals = server_->test_reply_budget();
    return totals.given_up_waiting == 1 && totals.waiting_calls == waiting;
  })) << server_->test_reply_budget().given_up_waiting << " gave up, " << server_->test_reply_budget().waiting_calls
      << " waiting";
  EXPECT_EQ(computed_, computed_first);
  EXPECT_EQ(server_->test_reply_budget().closed_for_room, 0u) << "a connection's own calls never close it";
  // The socket's windows may open now: the reader reads as fast as it can.
  const int wide = 1 << 20;
  ::setsockopt(slow->fd(), SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);

  // Read at last: every reply comes whole, computed as the reader drains
  // the earlier ones; the timed-out call ends without one.
  std::map<uint32_t, size_t> data;
  std::map<uint32_t, bool> ended;
  const bool all_ended = slow->read_until(
      [&] {
        for (const auto& f : slow->frames()) {
          if (f.type == ostrane_test::h2::data) data[f.stream] += f.length;
          if (f.type == ostrane_test::h2::headers && (f.flags & ostrane_test::h2::end_stream) != 0) {
            ended[f.stream] = true;
          }
        }
        slow->clear_frames();
        return ended.size() == calls + 1;
      },
      ostrane_test::scaled(std::chrono::seconds(30)));
  ASSERT_TRUE(all_ended) << ended.size() << " calls ended; " << slow->summary();
  for (uint32_t stream = 1; stream <= timed; stream += 2) {
    if (stream == timed) {
      EXPECT_EQ(data[stream], 0u) << "the call that timed out";
    } else {
      EXPECT_GE(data[stream], huge_reply_bytes) << stream;
    }
  }
  EXPECT_EQ(computed_, int(calls));  // every call but the timed-out one
}

// Many connections that never read, each from an address of its own,
// hold no more than the bound of all connections and the replies being
// built, and a client that reads is answered beside them: the slow
// readers give way.
TEST_F(SlowReaderTest, SlowReadersHoldNoMoreThanTheBoundAndGiveWayToAReader) {
  constexpr int readers = 8;
  PingRequest hello;
  hello.set_message("hello");
  // The reader has read a reply before.
  ASSERT_TRUE(testing::unary_call(*channel_, echo_path, hello.SerializeAsString()).status.ok());
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> slow;
  for (int i = 0; i < readers; ++i) {
    slow.push_back(slow_reader(("127.0.0." + std::to_string(10 + i)).c_str()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send_bytes(call_bytes(1) + call_bytes(3)));
  }
  // Each call let in holds at most a huge reply past its reservation.
  const size_t bound = reply_held_most_bytes + readers * (huge_reply_bytes + 4096);
  // The bound is reached: calls wait.
  ASSERT_TRUE(ostrane_test::eventually([&] {
    return server_->test_reply_budget().held_bytes >= reply_held_most_bytes &&
           server_->test_reply_budget().waiting_calls > 0;
  })) << server_->test_reply_budget().held_bytes << " held, " << server_->test_reply_budget().waiting_calls
      << " waiting";
  EXPECT_LE(server_->test_reply_budget().held_bytes, bound);

  auto echoed = testing::unary_call(*channel_, echo_path, hello.SerializeAsString());
  EXPECT_TRUE(echoed.status.ok()) << echoed.status.error_message();
  EXPECT_GE(server_->test_reply_budget().closed_for_room, 1u);
  EXPECT_LE(server_->test_reply_budget().held_bytes, bound);
  EXPECT_LE(computed_, 2 * readers);
}

// Handlers that wait (as for a lock or the blocking pool) before they build
// their reply: the calls let in meanwhile from connections that never
// read hold their places from the start, so what they build stays within
// their address's share, and another client is answered beside them.
TEST_F(SlowReaderTest, HandlersThatWaitBeforeTheyBuildAreCountedFromTheStart) {
  constexpr int connections = 4;
  constexpr uint32_t each = 16;
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> slow;
  for (int i = 0; i < connections; ++i) {
    slow.push_back(slow_reader(ostrane_test::second_address));
    ASSERT_TRUE(slow.back()->connected());
    std::string bytes;
    for (uint32_t n = 0; n < each; ++n) bytes += call_bytes(1 + 2 * n, "", later_path);
    ASSERT_TRUE(slow.back()->send_bytes(bytes));
  }
  auto settled = [&] {
    const ReplyBudget::Totals totals = server_->test_reply_budget();
    return later_built_ > 0 && size_t(later_built_) + totals.waiting_calls == connections * each &&
           totals.computing_calls == 0;
  };
  ASSERT_TRUE(ostrane_test::eventually(settled))
      << later_built_ << " built, " << server_->test_reply_budget().waiting_calls << " waiting";
  // What the sockets took is no longer held; the rest waits.
  const size_t let_in = reply_bytes_per_address / reply_reserved_bytes;
  EXPECT_LE(server_->test_reply_budget().held_bytes, let_in * (large_reply_bytes + 4096));
  EXPECT_GT(server_->test_reply_budget().waiting_calls, 0u);
  PingRequest hello;
  hello.set_message("hello");
  auto echoed = testing::unary_call(*channel_, echo_path, hello.SerializeAsString());
  EXPECT_TRUE(echoed.status.ok()) << echoed.status.error_message();
}

// Calls that wait long for something else (a silent peer) leave their
// connection's next calls free to start.
TEST_F(SlowReaderTest, CallsThatWaitDoNotHoldUpTheirConnection) {
  // More than compute at once: on the client's connection as many as its
  // share leaves room for beside one more call, and the rest from two
  // other addresses, all of them together under the bound of all.
  const size_t here = reply_bytes_per_address / reply_reserved_bytes - 1;
  std::vector<std::unique_ptr<AsyncCall>> waiting;
  for (size_t i = 0; i < here; ++i) waiting.push_back(start_call(wait_path));
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> others;
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    others.push_back(slow_reader(address));
    ASSERT_TRUE(others.back()->send_bytes(call_bytes(1, "", wait_path) + call_bytes(3, "", wait_path)));
  }
  const int all = int(here + 2 * others.size());
  ASSERT_GT(size_t(all), reply_computing_calls);
  ASSERT_TRUE(ostrane_test::eventually([&] { return waiters_ == all; })) << waiters_;
  PingRequest hello;
  hello.set_message("hello");
  auto echoed = testing::unary_call(*channel_, echo_path, hello.SerializeAsString());
  EXPECT_TRUE(echoed.status.ok()) << echoed.status.error_message();
  release_waiters_.set_value();
  for (auto& call : waiting) call->done.get_future().wait();
}

// Handlers that build replies larger than the bound of all connections,
// one call on each of many connections of many addresses that never
// read: room is given to one at a time, so what is held stays within the
// bound and one such reply, and another client's quick call is answered
// beside them. A call whose deadline passes while it waits for room ends
// at once and builds nothing.
TEST_F(SlowReaderTest, RepliesLargerThanTheirReservationWaitForRoomBeforeTheyAreBuilt) {
  const size_t bound = replies_held_worst_bytes + grown_reply_bytes + 4096;
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> slow;
  slow.push_back(slow_reader("127.0.0.100"));
  ASSERT_TRUE(slow.back()->send_bytes(call_bytes(1, "", grown_path)));
  ASSERT_TRUE(ostrane_test::eventually([&] { return grown_built_ == 1; })) << grown_built_;
  // The next waits for room, and its time-out ends the wait.
  slow.push_back(slow_reader("127.0.0.101"));
  const auto deadline = ostrane_test::scaled(std::chrono::milliseconds(1000));
  ASSERT_TRUE(slow.back()->send_bytes(call_bytes(
      1, ostrane_test::hpack_literal("grpc-timeout", std::to_string(deadline.count()) + "m"), grown_path)));
  ASSERT_TRUE(ostrane_test::eventually([&] { return grow_ended_ == 1; }))
      << grow_ended_ << " ended waiting, " << server_->test_reply_budget().growing_calls << " waiting for room";
  EXPECT_EQ(server_->test_reply_budget().growing_calls, 0u);

  for (const std::string& address : ostrane_test::other_addresses(8)) {
    for (int i = 0; i < 2; ++i) {
      slow.push_back(slow_reader(address.c_str()));
      ASSERT_TRUE(slow.back()->connected());
      ASSERT_TRUE(slow.back()->send_bytes(call_bytes(1, "", grown_path)));
    }
  }
  auto settled = [&] {
    const ReplyBudget::Totals totals = server_->test_reply_budget();
    return totals.growing_calls + size_t(grown_built_ - 1) == 16 && totals.computing_calls == 0;
  };
  ASSERT_TRUE(ostrane_test::eventually(settled))
      << server_->test_reply_budget().growing_calls << " waiting for room, "
      << server_->test_reply_budget().waiting_calls << " to be let in";
  auto built_held = [&] {
    const ReplyBudget::Totals totals = server_->test_reply_budget();
    return totals.held_bytes - totals.growing_bytes;
  };
  EXPECT_LE(built_held(), bound);
  PingRequest hello;
  hello.set_message("hello");
  auto echoed = testing::unary_call(*channel_, echo_path, hello.SerializeAsString());
  EXPECT_TRUE(echoed.status.ok()) << echoed.status.error_message();
  EXPECT_LE(built_held(), bound);
  // Room is made only by closing a reader that has stopped.
  EXPECT_LE(grown_built_, 1 + int(server_->test_reply_budget().closed_for_room));
}

TEST_F(SlowReaderTest, ManyLargeRepliesAtOnceOnOneChannelAllArriveWhole) {
  std::vector<std::unique_ptr<AsyncCall>> calls;
  for (uint32_t i = 0; i < transport::max_open_calls; ++i) calls.push_back(start_call(large_path));
  for (auto& c : calls) {
    const grpc::Status status = c->done.get_future().get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_GE(c->reply.Length(), large_reply_bytes);
  }
  EXPECT_EQ(computed_, int(transport::max_open_calls));
  EXPECT_TRUE(ostrane_test::eventually([&] { return server_->test_reply_budget().held_bytes == 0; }))
      << server_->test_reply_budget().held_bytes;
}

}  // namespace
}  // namespace ostrane::dispatch
