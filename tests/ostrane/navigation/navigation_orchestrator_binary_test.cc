// routing.CarNavigationOrchestratorService through the real binary, with
// loopback receivers standing in for the head unit: the loops off with
// diagnostics still sent, the position frames at 10 Hz, and the route frame
// of a failed and a cancelled navigation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proto/routing.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"
#include "tests/support/udp_collector.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::Datagram;
using ostrane_test::UdpCollector;
using testing::ServerProcess;

// Each test starts its own server process, hands it the addresses of local UDP collectors through
// environment variables, and drives it over gRPC by full method path. The request helpers build
// and send protobuf messages; the checks then read the received datagrams by byte offset. The
// collectors must exist before the server, because their addresses go into its environment. Where
// a check is about frames sent after some event, the collector is cleared first and the test waits
// for new ones.
constexpr const char* start_path = "/routing.CarNavigationOrchestratorService/StartCarNavigation";
constexpr const char* cancel_path = "/routing.CarNavigationOrchestratorService/CancelCarNavigation";

::routing::StartCarNavigationRequest two_points(const std::string& session) {
  ::routing::StartCarNavigationRequest r;
  r.set_session_id(session);
  for (int i = 0; i < 2; ++i) {
    auto* w = r.add_waypoints();
    w->set_latitude(47.0 + 0.01 * i);
    w->set_longitude(8.0);
  }
  return r;
}

// A failed call is recorded but does not stop the test: the caller gets a default reply, so its
// later checks see unset fields such as job_id 0. The reply bytes are read only when the status is
// OK.
template <class Reply>
Reply call(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request) {
  const testing::CallResult result = testing::unary_call(channel, path, request.SerializeAsString());
  EXPECT_TRUE(result.status.ok()) << path << ": " << result.status.error_message();
  Reply reply;
  if (result.status.ok()) EXPECT_TRUE(reply.ParseFromString(result.messages.at(0)));
  return reply;
}

// True when the route handler plans (not a placeholder answering
// UNIMPLEMENTED), so its progress reports can be expected.
bool route_handler_plans(grpc::Channel& channel) {
  ::routing::CalculateRouteV2Request request;
  // An empty request is enough, since only the status code counts: any answer other than
  // UNIMPLEMENTED, even an error about the missing waypoints, means a planner is there.
  const testing::CallResult result = testing::unary_call(
      channel, "/routing.RoutingRuntimeService/CalculateRouteV2", request.SerializeAsString());
  return result.status.error_code() != grpc::StatusCode::UNIMPLEMENTED;
}

TEST(NavigationOrchestratorBinaryTest, LoopsOffStillSendDiagnostics) {
  UdpCollector head_unit;
  ServerProcess server({{"OSTRANE_LOG", "info"}, {"TAMRO_UDP_ROUTE_DEST", head_unit.address()}});
  ASSERT_TRUE(server.wait_ready());
  const std::string out = server.stdout_text();
  EXPECT_NE(out.find(" INFO ostrane::navigation_orchestrator: TAMRO_UDP_NAV_ENABLED not set \u2014 navigation "
                     "orchestrator UDP loops off\n"),
            std::string::npos)
      << out;
  // The search resumes one character after each match, so every occurrence is counted once. A
  // total of 1 means the orchestrator logged nothing besides the line checked above.
  size_t orchestrator_lines = 0;
  for (size_t at = out.find("ostrane::navigation_orchestrator:"); at != std::string::npos;
       at = out.find("ostrane::navigation_orchestrator:", at + 1)) {
    ++orchestrator_lines;
  }
  EXPECT_EQ(orchestrator_lines, 1u) << out;

  auto channel = testing::loopback_channel(server.port());
  const auto started = call<::routing::StartCarNavigationResponse>(*channel, start_path, two_points(""));
  EXPECT_TRUE(started.success());
  EXPECT_EQ(started.job_id(), 1u);
  // Without a planner there is no diagnostic to wait for, so a fixed pause gives unwanted frames
  // time to arrive. The skip comes last, so the checks before it still count.
  if (!route_handler_plans(*channel)) {
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(head_unit.all().empty()) << "no loops: no position or route frames";
    GTEST_SKIP() << "the route handler does not plan yet: no diagnostics to expect";
  }
  ASSERT_TRUE(head_unit.wait_until([](const auto& all) { return all.size() >= 2; }));
  // The extra pause lets a stray position or route frame arrive, so the loop below would catch it
  // by its magic.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> texts;
  for (const Datagram& d : head_unit.all()) {
    ASSERT_EQ(d.magic(), "TQL1") << "no loops: only diagnostics";
    EXPECT_EQ(d.at<uint64_t>(5), 1u);
    // The text starts at byte 24 and runs to the end of the datagram, with no terminator to strip.
    texts.emplace_back(d.bytes.begin() + 24, d.bytes.end());
  }
  // Only the first two texts are fixed; more may follow as the plan goes on.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "EV routing started");
  EXPECT_EQ(texts[1], "EV solve segment 1 \u2192 2");
}

TEST(NavigationOrchestratorBinaryTest, PositionFramesAtTenHertzAndRouteFramesOfAFailedPlan) {
  UdpCollector fast_unit;
  UdpCollector route_unit;
  const auto before = std::chrono::steady_clock::now();  // before the server and its loops start
  ServerProcess server({{"TAMRO_UDP_NAV_ENABLED", "on"},
                        {"TAMRO_UDP_FAST_DEST", fast_unit.address()},
                        {"TAMRO_UDP_ROUTE_DEST", route_unit.address()},
                        {"TAMRO_UDP_FAST_HZ", "10"}});
  ASSERT_TRUE(server.wait_ready());
  // Ten a second: frame k comes no sooner than k periods after the start
  // (a late frame may come close to the next, so gaps are not checked), and
  // twenty take about two seconds.
  ASSERT_TRUE(fast_unit.wait_until([](const auto& all) { return all.size() >= 30; }, 10s)) << fast_unit.all().size();
  // One copy is taken because the loop keeps sending while the checks run, and they must all index
  // the same list.
  const std::vector<Datagram> frames = fast_unit.all();
  // Frame 10, for example, may not arrive within 1000 ms of the clock reading taken before launch.
  // Startup time only adds slack, so a slow start cannot break this bound.
  for (size_t k = 1; k < frames.size(); ++k) EXPECT_GE(frames[k].arrived - before, k * 100ms) << k;
  // Frames 9 to 29 span 20 periods, nominally 2000 ms, which leaves 500 ms of slack before
  // scaling. The first frames are left out of the measurement.
  EXPECT_LT(frames[29].arrived - frames[9].arrived, ostrane_test::scaled(2500ms));
  for (size_t k = 1; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].bytes.size(), 57u);
    // The counter at offset 5 must rise by exactly one, so a lost, repeated or reordered frame
    // fails here.
    EXPECT_EQ(frames[k].at<uint32_t>(5), frames[k - 1].at<uint32_t>(5) + 1);
    // 17 leading bytes plus 40 zero bytes make up the 57 checked above, so this covers the frame
    // to its end.
    EXPECT_EQ(std::vector<uint8_t>(frames[k].bytes.begin() + 17, frames[k].bytes.end()), std::vector<uint8_t>(40, 0));
  }

  // No graph: the plan fails and the route frame says so, steadily.
  auto channel = testing::loopback_channel(server.port());
  ASSERT_EQ(call<::routing::StartCarNavigationResponse>(*channel, start_path, two_points("car")).job_id(), 1u);
  // Other kinds of datagram share this destination, so the magic is tested before offset 17 is
  // read as the state.
  ASSERT_TRUE(route_unit.wait_until(
      [](const auto& all) { return !all.empty() && all.back().magic() == "TQR1" && all.back().template at<uint32_t>(17) == 4; }));
  // Frames from before the failure showed other states. After the clear, four new ones must all
  // carry state 4, which shows that it is repeated and not sent once.
  route_unit.clear();
  ASSERT_TRUE(route_unit.wait_until([](const auto& all) { return all.size() >= 4; }));
  for (const Datagram& d : route_unit.all()) {
    EXPECT_EQ(d.magic(), "TQR1");
    EXPECT_EQ(d.at<uint32_t>(17), 4u);
    EXPECT_EQ(d.at<uint32_t>(21), 1u);
    EXPECT_EQ(d.at<uint64_t>(9), 1u);
    // Route points start at byte 65, so a frame of exactly 65 bytes carries none.
    EXPECT_EQ(d.bytes.size(), 65u);
  }

  ::routing::CancelCarNavigationRequest cancel;
  // The navigation was started as "car"; the padded id must still find it, which the change of
  // state below confirms.
  cancel.set_session_id(" car ");
  const auto cancelled = call<::routing::CancelCarNavigationResponse>(*channel, cancel_path, cancel);
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Cancelled");
  route_unit.clear();
  ASSERT_TRUE(route_unit.wait_until([](const auto& all) { return all.size() >= 2; }));
  // Taking the last of at least two frames tolerates one that was built before the cancel but
  // arrived after the clear.
  const Datagram idle = route_unit.all().back();
  // Cancelling moves the state from 4 to 0 and offset 21 from 1 to 0, while offset 9 keeps its
  // value of 1.
  EXPECT_EQ(idle.at<uint32_t>(17), 0u);
  EXPECT_EQ(idle.at<uint32_t>(21), 0u);
  EXPECT_EQ(idle.at<uint64_t>(9), 1u);

  // A refused start changes nothing.
  ::routing::StartCarNavigationRequest one = two_points("car");
  one.mutable_waypoints()->RemoveLast();
  const auto refused = call<::routing::StartCarNavigationResponse>(*channel, start_path, one);
  // The refusal travels in the reply, not in the gRPC status: call still expects OK here, and
  // job_id stays 0.
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.message(), "At least 2 waypoints required");
  EXPECT_EQ(refused.job_id(), 0u);
}

}  // namespace
}  // namespace ostrane
