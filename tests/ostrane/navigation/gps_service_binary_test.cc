// navigation.GpsService through the real server and a real gRPC client:
// the source line of each source, the stream's start line for a table of
// intervals and session ids, the simulated stream's first item at once and
// the later ones one period apart, and the store-fed stream end to end from
// a scripted gpsd.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/navigation.grpc.pb.h"
#include "tests/support/fake_gpsd.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using ::navigation::GpsUpdate;
using ostrane_test::scaled;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads one StreamGps call on a thread of its own; cancels it when it goes.
class GpsStreamReader {
 public:
  struct Item {
    Clock::time_point at;
    GpsUpdate update;
  };

  GpsStreamReader(int port, double interval_s, const std::string& session = "") : opened_(Clock::now()) {
    stub_ = ::navigation::GpsService::NewStub(testing::loopback_channel(port));
    ::navigation::StreamGpsRequest request;
    request.set_update_interval_seconds(interval_s);
    request.set_session_id(session);
    thread_ = std::thread([this, request] {
      auto reader = stub_->StreamGps(&context_, request);
      GpsUpdate update;
      while (reader->Read(&update)) {
        std::lock_guard lock(mu_);
        items_.push_back({Clock::now(), update});
      }
      reader->Finish();
    });
  }
  ~GpsStreamReader() {
    context_.TryCancel();
    thread_.join();
  }

  Clock::time_point opened() const { return opened_; }
  std::vector<Item> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits until `count` items arrived or the scaled `limit` passed; returns
  // them all.
  std::vector<Item> wait_for(size_t count, std::chrono::milliseconds limit = 5s) const {
    const auto end = Clock::now() + scaled(limit);
    std::vector<Item> got = items();
    while (got.size() < count && Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      got = items();
    }
    return got;
  }
  // The first item from index `from` on whose latitude is `lat`.
  std::optional<Item> wait_for_latitude(double lat, size_t from = 0, std::chrono::milliseconds limit = 5s) const {
    const auto end = Clock::now() + scaled(limit);
    do {
      const std::vector<Item> got = items();
      for (size_t i = from; i < got.size(); ++i) {
        if (got[i].update.position().latitude() == lat) return got[i];
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }

 private:
  const Clock::time_point opened_;
  std::unique_ptr<::navigation::GpsService::Stub> stub_;
  grpc::ClientContext context_;
  mutable std::mutex mu_;
  std::vector<Item> items_;  // guarded by mu_
  std::thread thread_;
};

// Waits until the server's standard output holds `text`.
::testing::AssertionResult wait_for_stdout(ServerProcess& server, const std::string& text) {
  return server.wait_for_output(text, 1, 5s);
}

TEST(GpsServiceBinaryTest, SimulatedStreamStartLinesAndFirstItemAtOnce) {
  ServerProcess server;  // USE_GPSD=false
  ASSERT_TRUE(server.wait_ready());
  EXPECT_NE(server.stdout_text().find("GPS Service: Using mock GPS data\n"), std::string::npos)
      << server.stdout_text();

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double interval_s;
    std::string session;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, " car1 ", "Starting GPS stream with interval: 100ms, session: \"car1\""},
      {0.05, "car1", "Starting GPS stream with interval: 100ms, session: \"car1\""},
      {25, "\tcar1\n", "Starting GPS stream with interval: 10s, session: \"car1\""},
      {nan, "", "Starting GPS stream with interval: 100ms, session: \"\""},
      {2.5, " a\"b\\c\x1b ", "Starting GPS stream with interval: 2.5s, session: \"a\\\"b\\\\c\\u{1b}\""},
  };
  for (const Case& c : cases) {
    GpsStreamReader reader(server.port(), c.interval_s, c.session);
    const auto items = reader.wait_for(1, 9s);
    ASSERT_GE(items.size(), 1u) << c.line << "\n" << server.stdout_text();
    // At once, even when the period is 10 s: well before the second item.
    EXPECT_LT(items[0].at - reader.opened(), std::min<Clock::duration>(scaled(3s), 9s)) << c.line;
    const GpsUpdate& u = items[0].update;
    EXPECT_EQ(u.position().latitude(), 47.3769);
    EXPECT_EQ(u.position().longitude(), 8.5417);
    EXPECT_EQ(u.heading_deg(), 45.0);
    EXPECT_EQ(u.speed_kmh(), 0.0);
    EXPECT_NEAR(u.altitude_m(), 400.0, 1.0);
    EXPECT_GE(u.satellites(), 8);
    EXPECT_LE(u.satellites(), 11);
    EXPECT_GE(u.accuracy_m(), 3.0);
    EXPECT_LT(u.accuracy_m(), 5.0);
    EXPECT_NEAR(double(u.timestamp()), double(unix_now_s()), 5.0);
    EXPECT_TRUE(wait_for_stdout(server, c.line + "\n")) << c.line;
  }

  // Later items come one period apart. The stream sleeps a whole period
  // after each item, so item k cannot arrive sooner than k periods after the
  // call opened, however the machine delays it; gaps between arrivals are
  // not checked, as a delayed item arrives close to the next one.
  GpsStreamReader reader(server.port(), 0.2);
  const auto items = reader.wait_for(6, 9s);
  ASSERT_GE(items.size(), 6u) << server.stdout_text();
  for (size_t k = 1; k < items.size(); ++k) EXPECT_GE(items[k].at - reader.opened(), k * 200ms) << k;
  // About 1 s; a period rounded up to a whole second would take 5 s.
  EXPECT_LT(items[5].at - reader.opened(), std::min<Clock::duration>(scaled(2s), 4500ms));
}

TEST(GpsServiceBinaryTest, StoreFedStreamFromGpsd) {
  constexpr std::string_view watch = "?WATCH={\"enable\":true,\"json\":true}\n";
  std::atomic<int> stage{0};  // raised by the test: 1 sends the first fixes, 2 the second position
  ostrane_test::FakeGpsd gpsd([&stage, watch](ostrane_test::FakeGpsdConnection& c, int index) {
    if (index > 0) {
      c.wait_for_close(60s);
      return;
    }
    if (c.read(watch.size()) != watch) return;
    c.send("{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n");
    c.send(
        "{\"class\":\"SKY\",\"hdop\":1.2,\"satellites\":[{\"PRN\":1,\"used\":true},{\"PRN\":2,\"used\":true},"
        "{\"PRN\":3,\"used\":false},{\"PRN\":4,\"used\":true}]}\r\n");
    auto wait_stage = [&](int s) {
      while (stage < s && c.running()) std::this_thread::sleep_for(5ms);
      return c.running();
    };
    if (!wait_stage(1)) return;
    c.send("{\"class\":\"TPV\",\"mode\":1,\"lat\":1.0,\"lon\":2.0}\r\n");
    std::this_thread::sleep_for(400ms);
    c.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":47.0,\"lon\":8.0,\"alt\":500.5,\"speed\":10,\"track\":45}\r\n");
    if (!wait_stage(2)) return;
    c.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":47.001,\"lon\":8.0,\"alt\":500.5,\"speed\":10,\"track\":45}\r\n");
    c.wait_for_close(60s);
  });

  ServerProcess server({{"USE_GPSD", "False"}, {"GPSD_HOST", gpsd.host()}});
  ASSERT_TRUE(server.wait_ready());
  EXPECT_NE(server.stdout_text().find("GPS Service: streaming from shared GPS store (gpsd at " + gpsd.host() + ")\n"),
            std::string::npos)
      << server.stdout_text();
  ASSERT_TRUE(gpsd.wait_for_connections(1, 5s));

  GpsStreamReader reader(server.port(), 0.1, "car1");
  ASSERT_TRUE(wait_for_stdout(server, "Starting GPS stream with interval: 100ms, session: \"car1\"\n"));
  // Only the SKY report so far: nothing to send.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(reader.items().empty());

  // A fix without a position, then a 3D fix: only the 3D fix is sent.
  stage = 1;
  const std::optional<GpsStreamReader::Item> first = reader.wait_for_latitude(47.0);
  ASSERT_TRUE(first.has_value());
  const std::vector<GpsStreamReader::Item> before = reader.items();
  EXPECT_EQ(before.front().update.position().latitude(), 47.0);
  const GpsUpdate& u = first->update;
  EXPECT_EQ(u.position().longitude(), 8.0);
  EXPECT_EQ(u.speed_kmh(), 36.0);
  EXPECT_EQ(u.heading_deg(), 45.0);
  EXPECT_EQ(u.altitude_m(), 500.5);
  EXPECT_EQ(u.satellites(), 3);
  EXPECT_EQ(u.accuracy_m(), 6.0);
  EXPECT_EQ(u.distance_km(), 0.0);
  EXPECT_NEAR(double(u.timestamp()), double(unix_now_s()), 5.0);

  // One item per tick on the same fix, the distance unchanged: item k comes
  // no sooner than k periods after the call opened, and ten more come about
  // one second after the first.
  const size_t start = reader.items().size();
  const std::vector<GpsStreamReader::Item> ticks = reader.wait_for(start + 10, 5s);
  ASSERT_GE(ticks.size(), start + 10) << server.stdout_text();
  for (size_t k = 1; k < ticks.size(); ++k) EXPECT_GE(ticks[k].at - reader.opened(), k * 100ms) << k;
  EXPECT_LT(ticks[start + 9].at - ticks[start - 1].at, scaled(2s));
  for (const auto& t : ticks) {
    EXPECT_EQ(t.update.position().latitude(), 47.0);
    EXPECT_EQ(t.update.distance_km(), 0.0);
    EXPECT_EQ(t.update.timestamp(), u.timestamp());
  }

  // The second position: about 111 m further north.
  stage = 2;
  const std::optional<GpsStreamReader::Item> second = reader.wait_for_latitude(47.001, ticks.size());
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->update.distance_km(), 0.0);
  EXPECT_NEAR(second->update.distance_km(), 0.1112, 0.0005);
}

}  // namespace
}  // namespace ostrane
