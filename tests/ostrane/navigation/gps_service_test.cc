// StreamGps in-process: the store-fed stream (nothing before a valid fix,
// one item per tick, the same fix again without distance, negative speed,
// the time in seconds), the source chosen by USE_GPSD, a hundred streams
// whose tasks end once their clients are gone, and positions bringing the
// partitions around the car into the graph manager's cache.
#include "ostrane/navigation/gps_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using ::navigation::GpsUpdate;
using Receiver = dispatch::StreamReceiver<GpsUpdate>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stream's distance rule written out again: haversine with asin on a
// sphere of 6371 km.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double r = std::numbers::pi / 180.0;
  const double s_lat = std::sin((lat2 - lat1) * r / 2.0);
  const double s_lon = std::sin((lon2 - lon1) * r / 2.0);
  return 2.0 * std::asin(std::sqrt(s_lat * s_lat + std::cos(lat1 * r) * std::cos(lat2 * r) * s_lon * s_lon)) * 6371.0;
}

GpsFix valid_fix(double lat, double lon) {
  GpsFix f;
  f.latitude = lat;
  f.longitude = lon;
  f.unix_ms = 1'700'000'000'999;
  f.altitude_m = 432.5f;
  f.speed_kmh = 20.0f;
  f.heading_deg = 45.0f;
  f.accuracy_m = 6.0f;
  f.satellites = 3;
  f.valid = true;
  return f;
}

TEST(GpsStreamValuesTest, DistanceAndSeconds) {
  EXPECT_DOUBLE_EQ(gps_stream_distance_km(90, 0, -90, 0), std::numbers::pi * 6371.0);
  EXPECT_DOUBLE_EQ(gps_stream_distance_km(47, 8, 48, 8), 6371.0 * std::numbers::pi / 180.0);
  EXPECT_EQ(gps_stream_distance_km(47.5, 8.5, 47.5, 8.5), 0.0);
  EXPECT_DOUBLE_EQ(gps_stream_distance_km(47.3769, 8.5417, 46.948, 7.4474), haversine_km(47.3769, 8.5417, 46.948, 7.4474));

  struct Case {
    int64_t unix_ms;
    int64_t want_s;
  };
  for (const Case& c : std::vector<Case>{{1'700'000'000'999, 1'700'000'000}, {1'700'000'000'000, 1'700'000'000},
                                         {999, 0}, {0, 0}, {-1, 0}, {-1'500, -1}}) {
    EXPECT_EQ(gps_unix_seconds(c.unix_ms), c.want_s) << c.unix_ms;
  }
}

class GpsServiceFixture : public ::testing::Test {
 protected:
  // A service created while USE_GPSD is `use_gpsd` (nullptr: unset).
  std::shared_ptr<const GpsServiceImpl> make_service(const char* use_gpsd) {
    ostrane_test::ScopedEnv env("USE_GPSD", use_gpsd);
    return std::make_shared<const GpsServiceImpl>(graph_manager_, store_);
  }
  Receiver open(const GpsServiceImpl& service, double interval_s, const std::string& session = "") {
    ::navigation::StreamGpsRequest request;
    request.set_update_interval_seconds(interval_s);
    request.set_session_id(session);
    auto outcome = rt_.block_on(service.stream_gps(request));
    EXPECT_TRUE(outcome.ok());
    return std::move(outcome).value();
  }
  // The next item within `limit`, or nullopt. A wait for an item that must
  // come (the default) is scaled; a short one shows that none comes.
  static std::optional<GpsUpdate> next(Receiver& r, Clock::duration limit = ostrane_test::scaled(1s)) {
    const auto end = Clock::now() + limit;
    do {
      if (auto item = r.try_receive()) {
        EXPECT_TRUE(item->ok());
        return item->value();
      }
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
  // Waits until only the fixture and the service hold the shared handles,
  // that is until every stream task has ended; false after `limit`
  // (scaled).
  bool stream_tasks_end_within(std::chrono::milliseconds limit) {
    return ostrane_test::eventually([&] { return store_.use_count() <= 2 && graph_manager_.use_count() <= 2; },
                                    limit);
  }

  std::shared_ptr<GpsStore> store_ = std::make_shared<GpsStore>();
  std::shared_ptr<routing::GraphManager> graph_manager_ = std::make_shared<routing::GraphManager>();
  runtime::Runtime rt_{2};
};

TEST_F(GpsServiceFixture, StoreFedStreamSendsValidFixesOnly) {
  auto service = make_service(nullptr);
  const auto opened = Clock::now();
  Receiver stream = open(*service, 0.0);  // 0.1 s

  // Empty store, then a fix without a position: nothing.
  EXPECT_EQ(next(stream, 350ms), std::nullopt);
  GpsFix invalid = valid_fix(1.0, 2.0);
  invalid.valid = false;
  store_->replace(invalid);
  EXPECT_EQ(next(stream, 350ms), std::nullopt);

  // A valid fix with a negative speed: every field, speed 0, whole seconds.
  GpsFix a = valid_fix(47.5, 8.5);
  a.speed_kmh = -3.0f;
  store_->replace(a);
  const std::optional<GpsUpdate> first = next(stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->position().latitude(), 47.5);
  EXPECT_EQ(first->position().longitude(), 8.5);
  EXPECT_TRUE(first->has_position());
  EXPECT_EQ(first->speed_kmh(), 0.0);
  EXPECT_EQ(first->heading_deg(), 45.0);
  EXPECT_EQ(first->altitude_m(), 432.5);
  EXPECT_EQ(first->timestamp(), 1'700'000'000);
  EXPECT_EQ(first->satellites(), 3);
  EXPECT_EQ(first->accuracy_m(), 6.0);
  EXPECT_EQ(first->distance_km(), 0.0);
  EXPECT_FALSE(first->dead_reckoned());
  EXPECT_FALSE(first->off_route());

  // The same fix on the following ticks: the same item, one per tick. Item
  // k comes no sooner than k ticks after the stream opened (ticks without
  // a fix send nothing), and ten come in about a second.
  const auto first_at = Clock::now();
  for (int k = 1; k <= 10; ++k) {
    const std::optional<GpsUpdate> u = next(stream);
    ASSERT_TRUE(u.has_value()) << k;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*u, *first)) << u->ShortDebugString();
    EXPECT_GE(Clock::now() - opened, k * 100ms) << k;
  }
  EXPECT_LT(Clock::now() - first_at, ostrane_test::scaled(2s));

  // A new position adds its distance once.
  GpsFix b = valid_fix(47.51, 8.52);
  store_->replace(b);
  std::optional<GpsUpdate> moved;
  while ((moved = next(stream)) && moved->position().latitude() != 47.51) {
  }
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->speed_kmh(), 20.0);
  EXPECT_DOUBLE_EQ(moved->distance_km(), haversine_km(47.5, 8.5, 47.51, 8.52));
  const std::optional<GpsUpdate> again = next(stream);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->distance_km(), moved->distance_km());

  // The fix turns invalid: the stream falls silent.
  store_->replace(invalid);
  std::this_thread::sleep_for(ostrane_test::scaled(200ms));  // a tick that read the fix before has sent
  while (stream.try_receive()) {
  }
  EXPECT_EQ(next(stream, 350ms), std::nullopt);
}

TEST_F(GpsServiceFixture, UseGpsdFalseExactlySelectsTheSimulation) {
  struct Case {
    const char* use_gpsd;
    bool simulated;
  };
  for (const Case& c : std::vector<Case>{{"false", true}, {"False", false}, {"0", false}, {"false ", false},
                                         {"", false}, {nullptr, false}}) {
    auto service = make_service(c.use_gpsd);
    Receiver stream = open(*service, 10.0);
    // The store is empty: only the simulation sends, and at once.
    const std::optional<GpsUpdate> item = next(stream, c.simulated ? ostrane_test::scaled(1s) : 300ms);
    ASSERT_EQ(item.has_value(), c.simulated) << (c.use_gpsd ? c.use_gpsd : "(unset)");
    if (!item) continue;
    EXPECT_EQ(item->position().latitude(), 47.3769);
    EXPECT_EQ(item->position().longitude(), 8.5417);
    EXPECT_EQ(item->heading_deg(), 45.0);
    EXPECT_EQ(item->speed_kmh(), 0.0);
    EXPECT_NEAR(item->altitude_m(), 400.0, 1.0);
    EXPECT_GE(item->satellites(), 8);
    EXPECT_LE(item->satellites(), 11);
  }
}

TEST_F(GpsServiceFixture, HundredCancelledStreamsEndByTheirNextTick) {
  struct Case {
    const char* name;
    const char* use_gpsd;
    bool fix_in_store;
  };
  for (const Case& c : std::vector<Case>{{"store, empty", nullptr, false},
                                         {"store, sending", nullptr, true},
                                         {"simulation", "false", false}}) {
    if (c.fix_in_store) store_->replace(valid_fix(47.5, 8.5));
    auto service = make_service(c.use_gpsd);
    std::vector<Receiver> streams;
    for (int i = 0; i < 100; ++i) streams.push_back(open(*service, 0.1));
    const long want_store = c.use_gpsd ? 2 : 102;
    ostrane_test::eventually([&] { return store_.use_count() == want_store && graph_manager_.use_count() == 102; });
    EXPECT_EQ(store_.use_count(), want_store) << c.name;
    EXPECT_EQ(graph_manager_.use_count(), 102) << c.name;
    streams.clear();  // every client goes
    // The next tick (or send) is at most 0.1 s away; the rest is slack for
    // a loaded machine.
    EXPECT_TRUE(stream_tasks_end_within(1s)) << c.name << ": " << graph_manager_.use_count() - 2 << " tasks left";
  }
}

TEST_F(GpsServiceFixture, StreamedPositionsLoadThePartitionsAroundTheCar) {
  // A 3 x 3 grid of one-degree partitions "r<row>c<col>" from (46, 7), each
  // with a graph file of its own, written by the project's writers.
  ostrane_test::TempDir dir;
  routing::test_support::write_chain_graph(dir.file("coarse.bin"), 2);
  std::vector<routing_store::PartitionMeta> parts;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const std::string id = "r" + std::to_string(r) + "c" + std::to_string(c);
      routing::test_support::write_chain_graph(dir.file(id + ".bin"), 2, 46.5f + float(r), 7.5f + float(c));
      parts.push_back(routing_store::testing::make_partition(id, id + ".bin", 46 + r, 7 + c, 47 + r, 8 + c));
    }
  }
  const std::string manifest = dir.file("manifest.json");
  ASSERT_TRUE(routing_store::testing::write_text_file(
                  manifest, routing_store::testing::routing_manifest_json(
                                routing_store::testing::make_routing_manifest("coarse.bin", parts)))
                  .ok());
  ASSERT_TRUE(rt_.block_on(graph_manager_->load_mapped_graph_from_manifest(manifest)).ok());
  auto cached = [&](const char* id) { return graph_manager_->slot().partition_cache_contains(dir.file(std::string(id) + ".bin")); };

  // The store-fed stream: the car in the corner partition, then in the middle.
  auto service = make_service(nullptr);
  store_->replace(valid_fix(46.5, 7.5));
  Receiver stream = open(*service, 0.1);
  ASSERT_TRUE(next(stream).has_value());
  EXPECT_EQ(rt_.block_on(graph_manager_->slot().gps_anchor_partition()), "r0c0");
  EXPECT_TRUE(cached("r1c1"));
  EXPECT_FALSE(cached("r2c2"));

  store_->replace(valid_fix(47.5, 8.5));
  std::optional<GpsUpdate> item;
  while ((item = next(stream)) && item->position().latitude() != 47.5) {
  }
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(rt_.block_on(graph_manager_->slot().gps_anchor_partition()), "r1c1");
  EXPECT_TRUE(cached("r2c2"));
  EXPECT_TRUE(cached("r0c2"));

  // The simulated drive starts at 47.3769, 8.5417, in r1c1 as well: a
  // fresh manager learns its anchor from the first simulated item.
  graph_manager_ = std::make_shared<routing::GraphManager>();
  ASSERT_TRUE(rt_.block_on(graph_manager_->load_mapped_graph_from_manifest(manifest)).ok());
  auto simulated = make_service("false");
  Receiver sim_stream = open(*simulated, 10.0);
  ASSERT_TRUE(next(sim_stream).has_value());
  EXPECT_EQ(rt_.block_on(graph_manager_->slot().gps_anchor_partition()), "r1c1");
  EXPECT_TRUE(cached("r2c2"));
  EXPECT_TRUE(cached("r0c0"));
}

}  // namespace
}  // namespace ostrane
