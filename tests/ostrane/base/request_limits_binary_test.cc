// The request limits through the real server: a request over a limit is
// answered INVALID_ARGUMENT naming the field and the limit, in a short text,
// and nothing it carried is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "proto/admin.grpc.pb.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_test_support.h"

namespace ostrane {
namespace {

using testing::ServerProcess;

class RequestLimitsBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::shared_ptr<grpc::Channel> channel() { return testing::loopback_channel(server_->port()); }
  static void with_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  static ServerProcess* server_;
};

ServerProcess* RequestLimitsBinaryTest::server_ = nullptr;

::routing::RouteWaypoint waypoint(double lat, double lon) {
  ::routing::RouteWaypoint w;
  w.set_latitude(lat);
  w.set_longitude(lon);
  return w;
}

TEST_F(RequestLimitsBinaryTest, OverTheLimitIsRefusedAndNothingIsKept) {
  auto navigation = ::navigation::NavigationService::NewStub(channel());
  auto sessions = ::routing::NavigationSessionService::NewStub(channel());
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel());
  auto meters = ::navigation::TripMetersPersistenceService::NewStub(channel());
  auto routing = ::routing::RoutingService::NewStub(channel());
  auto admin = ::admin::AdminService::NewStub(channel());
  auto ping = ::navigation::PingService::NewStub(channel());
  auto gps = ::navigation::GpsService::NewStub(channel());
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext&)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"non-finite destination",
       [&](grpc::ClientContext& c) {
         ::navigation::SetDestinationRequest r;
         r.mutable_destination()->set_latitude(nan);
         ::navigation::SetDestinationResponse reply;
         return navigation->SetDestination(&c, r, &reply);
       },
       "destination: coordinates must be finite"},
      {"destination name",
       [&](grpc::ClientContext& c) {
         ::navigation::SetDestinationRequest r;
         r.mutable_destination()->set_latitude(47);
         r.set_name(std::string(limits::max_label_bytes + 1, 'n'));
         ::navigation::SetDestinationResponse reply;
         return navigation->SetDestination(&c, r, &reply);
       },
       "name: longer than 256 bytes"},
      {"plan waypoints",
       [&](grpc::ClientContext& c) {
         ::routing::SetRoutePlanRequest r;
         r.mutable_plan()->set_session_id("s");
         *r.mutable_plan()->mutable_start() = waypoint(47, 8);
         *r.mutable_plan()->mutable_end() = waypoint(47.1, 8);
         for (size_t i = 0; i <= limits::max_plan_waypoints; ++i) *r.mutable_plan()->add_waypoints() = waypoint(47, 8);
         ::routing::SetRoutePlanResponse reply;
         return sessions->SetRoutePlan(&c, r, &reply);
       },
       "waypoints: at most 25 allowed, got 26"},
      {"infinite plan end",
       [&](grpc::ClientContext& c) {
         ::routing::SetRoutePlanRequest r;
         r.mutable_plan()->set_session_id("s");
         *r.mutable_plan()->mutable_start() = waypoint(47, 8);
         *r.mutable_plan()->mutable_end() = waypoint(47, std::numeric_limits<double>::infinity());
         ::routing::SetRoutePlanResponse reply;
         return sessions->SetRoutePlan(&c, r, &reply);
       },
       "end: coordinates must be finite"},
      {"session tags",
       [&](grpc::ClientContext& c) {
         ::navigation::TlmStartSessionRequest r;
         for (size_t i = 0; i <= limits::max_tags; ++i) r.add_tags("t");
         ::navigation::TlmStartSessionResponse reply;
         return telemetry->StartSession(&c, r, &reply);
       },
       "tags: at most 8 allowed, got 9"},
      {"session label",
       [&](grpc::ClientContext& c) {
         ::navigation::TlmStartSessionRequest r;
         r.set_label(std::string(4 << 20 >> 1, 'l'));
         ::navigation::TlmStartSessionResponse reply;
         return telemetry->StartSession(&c, r, &reply);
       },
       "label: longer than 256 bytes"},
      {"trip counters",
       [&](grpc::ClientContext& c) {
         ::navigation::SetTripMetersStateRequest r;
         for (size_t i = 0; i <= limits::max_trip_counters; ++i) r.mutable_state()->add_trip_counters();
         ::navigation::SetTripMetersStateResponse reply;
         return meters->SetTripMetersState(&c, r, &reply);
       },
       "trip_counters: at most 64 allowed, got 65"},
      {"route waypoints",
       [&](grpc::ClientContext& c) {
         ::routing::CalculateRouteByCoordinatesRequest r;
         for (size_t i = 0; i <= limits::max_route_waypoints; ++i) {
           ::routing::LatLon* p = r.add_waypoints();
           p->set_latitude(47);
           p->set_longitude(8);
         }
         ::routing::CalculateRouteByCoordinatesResponse reply;
         return routing->CalculateRouteByCoordinates(&c, r, &reply);
       },
       "waypoints: at most 1000 allowed, got 1001"},
      {"graph path",
       [&](grpc::ClientContext& c) {
         ::routing::LoadGraphFileRequest r;
         r.set_graph_file_path(std::string(1 << 20, '/'));
         ::routing::LoadGraphFileResponse reply;
         return routing->LoadGraphFile(&c, r, &reply);
       },
       "graph_file_path: longer than 4095 bytes"},
      {"artifact channel",
       [&](grpc::ClientContext& c) {
         ::admin::RegisterGraphArtifactRequest r;
         r.set_artifact_id("a");
         r.set_source_path("/nonexistent");
         r.set_channel(std::string(1 << 20, 'c'));
         ::admin::RegisterGraphArtifactResponse reply;
         return admin->RegisterGraphArtifact(&c, r, &reply);
       },
       "channel: longer than 64 bytes"},
      {"job parameters",
       [&](grpc::ClientContext& c) {
         ::admin::StartJobRequest r;
         r.set_job_type("deploy_ostrane");
         for (size_t i = 0; i <= limits::max_job_parameters; ++i) (*r.mutable_parameters())["k" + std::to_string(i)] = "v";
         ::admin::StartJobResponse reply;
         return admin->StartJob(&c, r, &reply);
       },
       "parameters: at most 32 allowed, got 33"},
      {"ping message",
       [&](grpc::ClientContext& c) {
         ::navigation::PingRequest r;
         r.set_message(std::string(4 << 20 >> 1, 'm'));
         ::navigation::PingResponse reply;
         return ping->Ping(&c, r, &reply);
       },
       "message: longer than 4096 bytes"},
      {"gps stream session id",
       [&](grpc::ClientContext& c) {
         ::navigation::StreamGpsRequest r;
         r.set_update_interval_seconds(1);
         r.set_session_id(std::string(limits::max_session_id_bytes + 1, 's'));
         auto reader = gps->StreamGps(&c, r);
         ::navigation::GpsUpdate update;
         while (reader->Read(&update)) {
         }
         return reader->Finish();
       },
       "session_id: longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    with_deadline(context);
    const grpc::Status status = c.call(context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), c.want) << c.name;
  }

  // Nothing was kept.
  {
    grpc::ClientContext c;
    with_deadline(c);
    ::navigation::GetDestinationResponse reply;
    ASSERT_TRUE(navigation->GetDestination(&c, {}, &reply).ok());
    EXPECT_FALSE(reply.destination_is_set());
  }
  {
    grpc::ClientContext c;
    with_deadline(c);
    ::routing::GetRoutePlanRequest r;
    r.set_session_id("s");
    ::routing::GetRoutePlanResponse reply;
    ASSERT_TRUE(sessions->GetRoutePlan(&c, r, &reply).ok());
    EXPECT_FALSE(reply.found());
  }
  {
    grpc::ClientContext c;
    with_deadline(c);
    ::navigation::TlmSessionStatusResponse reply;
    ASSERT_TRUE(telemetry->GetSessionStatus(&c, {}, &reply).ok());
    EXPECT_FALSE(reply.active());
  }
  {
    grpc::ClientContext c;
    with_deadline(c);
    ::navigation::GetTripMetersStateResponse reply;
    ASSERT_TRUE(meters->GetTripMetersState(&c, {}, &reply).ok());
    EXPECT_FALSE(reply.success());  // no file was written
  }
  {
    grpc::ClientContext c;
    with_deadline(c);
    ::admin::ListJobsResponse reply;
    ASSERT_TRUE(admin->ListJobs(&c, {}, &reply).ok());
    EXPECT_EQ(reply.jobs_size(), 0);
  }
}

}  // namespace
}  // namespace ostrane
