// The real server killed as a power cut kills it (SIGKILL, no warning)
// while it writes state files and records a session, then started again on
// the same directories: the temporary files of interrupted writes are
// gone, whatever else lies there stays, every acknowledged trip-meter save
// survived, and the session that was recording is listed as a stopped one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerProcess;

// The durable writer's temporary siblings: "<name>.tmp-" and six of [a-z0-9].
std::vector<std::string> temporary_siblings(const fs::path& dir) {
  static const std::regex pattern(".+\\.tmp-[a-z0-9]{6}");
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path().string());
  }
  return found;
}

class PowerCutTest : public ::testing::Test {
 protected:
  void connect() {
    ASSERT_TRUE(server_.wait_ready()) << server_.stderr_text();
    auto channel = testing::loopback_channel(server_.port());
    telemetry_ = ::navigation::TelemetryLogService::NewStub(channel);
    trip_meters_ = ::navigation::TripMetersPersistenceService::NewStub(channel);
    navigation_ = ::navigation::NavigationService::NewStub(channel);
  }

  bool save_trip_meters(double distance_km) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    ::navigation::SetTripMetersStateRequest request;
    request.mutable_state()->mutable_current_trip()->set_distance_km(distance_km);
    ::navigation::SetTripMetersStateResponse reply;
    return trip_meters_->SetTripMetersState(&context, request, &reply).ok() && reply.success();
  }

  void set_destination(double latitude) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 2s);
    ::navigation::SetDestinationRequest request;
    request.mutable_destination()->set_latitude(latitude);
    request.mutable_destination()->set_longitude(11.5);
    request.set_name("Home");
    ::navigation::SetDestinationResponse reply;
    (void)navigation_->SetDestination(&context, request, &reply);
  }

  ServerProcess server_;
  std::unique_ptr<::navigation::TelemetryLogService::Stub> telemetry_;
  std::unique_ptr<::navigation::TripMetersPersistenceService::Stub> trip_meters_;
  std::unique_ptr<::navigation::NavigationService::Stub> navigation_;
};

TEST_F(PowerCutTest, RestartPutsRightWhatAKillLeft) {
  connect();
  const fs::path state = server_.dir() / "state";
  const fs::path telemetry = server_.dir() / "telemetry";
  const fs::path admin = server_.dir() / "admin";

  std::string session_id;
  {
    grpc::ClientContext context;
    ::navigation::TlmStartSessionRequest request;
    request.set_label("Drive to work");
    ::navigation::TlmStartSessionResponse reply;
    ASSERT_TRUE(telemetry_->StartSession(&context, request, &reply).ok());
    ASSERT_TRUE(reply.success()) << reply.message();
    session_id = reply.session_id();
  }
  // A few records at ten a second before the cut.
  EXPECT_TRUE(ostrane_test::eventually([&] {
    grpc::ClientContext context;
    ::navigation::TlmSessionStatusResponse status;
    return telemetry_->GetSessionStatus(&context, ::navigation::TlmGetSessionStatusRequest(), &status).ok() &&
           status.sample_count() >= 3;
  }));

  // Saves and destination changes back to back; the cut comes among them.
  std::atomic<bool> cut{false};
  std::atomic<int> last_acknowledged{0};
  std::thread writer([&] {
    for (int i = 1; !cut.load(); ++i) {
      set_destination(48.0 + i * 1e-4);
      if (save_trip_meters(i)) last_acknowledged = i;
    }
  });
  std::this_thread::sleep_for(400ms);
  fs::create_directories(state);
  // What a cut between creating and renaming leaves, for certain; and
  // files of the same look that are not the writer's.
  for (const fs::path& p : {state / "trip_meters.json.tmp-a1b2c3", telemetry / "sessions.json.tmp-zz9zz9",
                            admin / "graph_artifacts.json.tmp-000000",
                            admin / "graph_artifacts" / "x.bin.tmp-abcdef"}) {
    std::ofstream(p) << "half";
  }
  std::ofstream(state / "notes.tmp") << "mine";
  std::ofstream(state / "notes.tmp-ABCDEF") << "mine";
  cut = true;
  server_.kill_and_restart();
  writer.join();
  const int acknowledged = last_acknowledged.load();
  ASSERT_GT(acknowledged, 0);

  connect();
  // The restarted server writes too (the session it lists as stopped, a
  // save that came in after the cut), and on a busy machine its own write
  // may be caught in flight; a leftover of the cut never goes away.
  for (const fs::path& dir : {state, telemetry, admin, admin / "graph_artifacts"}) {
    std::vector<std::string> seen;
    EXPECT_TRUE(ostrane_test::eventually([&] {
      seen = temporary_siblings(dir);
      return seen.empty();
    })) << dir << " still holds " << ::testing::PrintToString(seen);
  }
  EXPECT_TRUE(fs::exists(state / "notes.tmp"));
  EXPECT_TRUE(fs::exists(state / "notes.tmp-ABCDEF"));

  // Every save that was acknowledged is on disk (the one in flight at the
  // cut may be too).
  {
    grpc::ClientContext context;
    ::navigation::GetTripMetersStateResponse reply;
    ASSERT_TRUE(trip_meters_->GetTripMetersState(&context, {}, &reply).ok());
    ASSERT_TRUE(reply.success());
    const double distance = reply.state().current_trip().distance_km();
    EXPECT_GE(distance, acknowledged);
    EXPECT_LE(distance, acknowledged + 1);
  }

  // The session that was recording is listed, stopped, with its records,
  // once recovery (which start-up does not wait for) has read it.
  ::navigation::TlmListSessionsResponse listed;
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    grpc::ClientContext context;
    ASSERT_TRUE(telemetry_->ListSessions(&context, {}, &listed).ok());
    if (listed.sessions_size() > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(listed.sessions_size(), 1) << server_.stdout_text();
  const ::navigation::TlmSessionInfo& info = listed.sessions(0);
  EXPECT_EQ(info.session_id(), session_id);
  EXPECT_EQ(info.label(), "Recovered");
  EXPECT_GE(info.sample_count(), 3u);
  EXPECT_GT(info.end_unix_ms(), info.start_unix_ms());
  {
    grpc::ClientContext context;
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(session_id);
    ::navigation::TlmSessionSummaryResponse summary;
    ASSERT_TRUE(telemetry_->GetSessionSummary(&context, request, &summary).ok());
    EXPECT_EQ(summary.session().sample_count(), info.sample_count());
  }
  {
    grpc::ClientContext context;
    ::navigation::TlmSessionStatusResponse status;
    ASSERT_TRUE(telemetry_->GetSessionStatus(&context, {}, &status).ok());
    EXPECT_FALSE(status.active());
  }

  // A second start finds nothing more to do: the index names the session.
  server_.kill_and_restart();
  connect();
  {
    grpc::ClientContext context;
    ::navigation::TlmListSessionsResponse again;
    ASSERT_TRUE(telemetry_->ListSessions(&context, {}, &again).ok());
    EXPECT_EQ(again.sessions_size(), 1);
  }
}

}  // namespace
}  // namespace ostrane
