// StreamVehicleTelemetry in-process: the period clamp, the first update at
// once and one per period, ticks missed while the client did not read
// coming back to back, a stalled client holding only its own stream, and
// the stream's task ending once the client is gone.
#include "ostrane/vehicle/vehicle_telemetry_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "ostrane/runtime/runtime.h"
#include "proto/navigation.pb.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using ::navigation::VehicleTelemetryUpdate;
using Clock = std::chrono::steady_clock;
using Receiver = dispatch::StreamReceiver<VehicleTelemetryUpdate>;
using namespace std::chrono_literals;
using ostrane_test::scaled;

TEST(VehicleTelemetryServiceTest, PeriodClamp) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::vector<Case>{{0, 100ms}, {0.05, 100ms}, {-3, 100ms}, {nan, 100ms}, {0.1, 100ms},
                                         {12, 10s}, {inf, 10s}, {-inf, 100ms}, {2.5, 2500ms}, {10, 10s}}) {
    EXPECT_EQ(vehicle_telemetry_period(c.seconds), c.want) << c.seconds;
  }
}

class StreamFixture : public ::testing::Test {
 protected:
  Receiver open_stream(double interval_s) {
    ::navigation::StreamVehicleTelemetryRequest request;
    request.set_update_interval_seconds(interval_s);
    auto outcome = runtime_.block_on(service_->stream_vehicle_telemetry(request));
    EXPECT_TRUE(outcome.ok());
    return std::move(outcome).value();
  }
  // The next update, or nullopt when the stream ended.
  std::optional<VehicleTelemetryUpdate> next(Receiver& r) {
    auto item = runtime_.block_on(r.receive());
    if (!item) return std::nullopt;
    EXPECT_TRUE(item->ok());
    return item->value();
  }

  std::shared_ptr<Esp32SnapshotSlot> slot_ = std::make_shared<Esp32SnapshotSlot>();
  std::shared_ptr<SharedPackCalibration> pack_ = std::make_shared<SharedPackCalibration>();
  std::shared_ptr<const VehicleTelemetryServiceImpl> service_ =
      std::make_shared<VehicleTelemetryServiceImpl>(slot_, pack_, 2000);
  runtime::Runtime runtime_{2};
};

// The stream's period in these tests: 100 ms, stretched with the run's
// timed bounds (the service takes any period from 0.1 s to 10 s).
std::chrono::milliseconds test_period() { return scaled(100ms); }
double test_period_s() { return std::chrono::duration<double>(test_period()).count(); }

TEST_F(StreamFixture, FirstUpdateAtOnceThenOnePerPeriod) {
  {
    // At once: long before the first period of a 10 s stream has passed.
    const auto start = Clock::now();
    Receiver slow = open_stream(10);
    ASSERT_TRUE(next(slow).has_value());
    EXPECT_LT(Clock::now() - start, std::min<Clock::duration>(scaled(2s), 9s));
  }
  const double period_ms = static_cast<double>(test_period().count());
  const auto start = Clock::now();
  Receiver stream = open_stream(test_period_s());
  std::vector<double> at_ms;
  for (int i = 0; i < 5; ++i) {
    auto u = next(stream);
    ASSERT_TRUE(u.has_value());
    EXPECT_FALSE(u->valid());  // before any datagram: the no-data update
    EXPECT_EQ(u->received_unix_ms(), 0);
    EXPECT_EQ(u->trip_meters_size(), 10);
    at_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  EXPECT_GT(at_ms[4], 3.9 * period_ms);  // four periods after the first
  EXPECT_LT(at_ms[4], 10 * period_ms);

  // A snapshot in the slot shows in the next update.
  Esp32Snapshot s;
  s.vehicle.soc_percent = 55;
  s.received_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  Esp32Snapshot stored = s;
  runtime_.block_on(slot_->replace(std::move(stored)));
  auto u = next(stream);
  for (int i = 0; i < 3 && u && !u->valid(); ++i) u = next(stream);
  ASSERT_TRUE(u && u->valid());
  EXPECT_EQ(u->soc_percent(), 55);
  EXPECT_EQ(u->received_unix_ms(), s.received_unix_ms);
}

TEST_F(StreamFixture, MissedTicksComeBackToBack) {
  Receiver stream = open_stream(test_period_s());
  // Not read for 40 periods: 16 updates queue up, the task then waits at
  // its send while about 24 ticks go by.
  std::this_thread::sleep_for(40 * test_period());
  const auto resumed = Clock::now();
  // 16 queued, the one waiting, then the missed ticks back to back: the
  // 30th update comes at once. A schedule restarting from "now" would send
  // it 13 periods later.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(next(stream).has_value()) << i;
  EXPECT_LT(Clock::now() - resumed, 10 * test_period());
}

TEST_F(StreamFixture, StalledClientHoldsOnlyItsOwnStream) {
  Receiver stalled = open_stream(0.1);
  Receiver reading = open_stream(0.1);
  std::this_thread::sleep_for(2000ms);  // the stalled stream's queue is full by now
  // The reading stream goes on: its 16 queued updates, then new ones.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(next(reading).has_value()) << i;
  // The calibration and the slot are free: neither is held at a send.
  auto state = runtime_.block_on(pack_->read());
  EXPECT_EQ(state, PackCalibrationState{});
  EXPECT_FALSE(runtime_.block_on(slot_->read()).has_value());

  // Once both clients are gone, the tasks end and drop their handles.
  stalled.close();
  reading.close();
  ostrane_test::eventually([&] { return slot_.use_count() <= 2 && pack_.use_count() <= 2; });
  EXPECT_EQ(slot_.use_count(), 2);  // this fixture and the service
  EXPECT_EQ(pack_.use_count(), 2);
}

}  // namespace
}  // namespace ostrane
