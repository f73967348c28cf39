// The destination and session route plans through the real binary with real
// gRPC clients: the replies, the stdout lines, the exact bytes of the state
// file, and what a restart on the same state directory brings back.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrane/base/request_limits.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;

// The server on a state directory that outlives it, with INFO lines of the
// state file on stdout.
class NavServer {
 public:
  // Starts the process and returns once it is ready, so lines printed during start-up can be
  // checked right after construction. A constructor cannot use ASSERT, hence EXPECT, with the
  // server's output added to explain a failed start.
  explicit NavServer(const std::string& state_dir)
      : server_({{"OSTRANE_STATE_DIR", state_dir}, {"OSTRANE_LOG", "ostrane::nav_persistence=info"}}) {
    EXPECT_TRUE(server_.wait_ready()) << server_.stdout_text() << server_.stderr_text();
    // The three stubs share one channel to the port the server reports, so it can be opened only
    // after the server is up.
    auto channel = testing::loopback_channel(server_.port());
    navigation_ = ::navigation::NavigationService::NewStub(channel);
    sessions_ = ::routing::NavigationSessionService::NewStub(channel);
    car_navigation_ = ::routing::CarNavigationOrchestratorService::NewStub(channel);
  }

  std::string stdout_text() const { return server_.stdout_text(); }

  // Returns the raw status so that a test can check it; the reply is optional because many calls
  // need nothing but the status.
  grpc::Status set_destination(double latitude, double longitude, const std::string& name,
                               ::navigation::SetDestinationResponse* reply = nullptr) {
    ::navigation::SetDestinationRequest request;
    request.mutable_destination()->set_latitude(latitude);
    request.mutable_destination()->set_longitude(longitude);
    request.set_name(name);
    ::navigation::SetDestinationResponse ignored;
    // A ClientContext serves a single call and must not be reused, so every method here makes its
    // own.
    grpc::ClientContext context;
    return navigation_->SetDestination(&context, request, reply ? reply : &ignored);
  }
  ::navigation::GetDestinationResponse get_destination() {
    ::navigation::GetDestinationResponse reply;
    grpc::ClientContext context;
    EXPECT_TRUE(navigation_->GetDestination(&context, {}, &reply).ok());
    return reply;
  }
  ::navigation::ClearDestinationResponse clear_destination() {
    ::navigation::ClearDestinationResponse reply;
    grpc::ClientContext context;
    EXPECT_TRUE(navigation_->ClearDestination(&context, {}, &reply).ok());
    return reply;
  }
  grpc::Status set_plan(const std::optional<::routing::RoutePlan>& plan, ::routing::SetRoutePlanResponse* reply) {
    ::routing::SetRoutePlanRequest request;
    if (plan) *request.mutable_plan() = *plan;
    grpc::ClientContext context;
    return sessions_->SetRoutePlan(&context, request, reply);
  }
  ::routing::GetRoutePlanResponse get_plan(const std::string& id) {
    ::routing::GetRoutePlanRequest request;
    request.set_session_id(id);
    ::routing::GetRoutePlanResponse reply;
    grpc::ClientContext context;
    EXPECT_TRUE(sessions_->GetRoutePlan(&context, request, &reply).ok());
    return reply;
  }
  grpc::Status start_navigation(const std::string& id, ::routing::StartCarNavigationResponse* reply) {
    ::routing::StartCarNavigationRequest request;
    request.set_session_id(id);
    // Two points 0.01 degrees of latitude apart, roughly 1.1 km on the same meridian, give the
    // call a start and an end.
    for (double lat : {47.0, 47.01}) {
      auto* w = request.add_waypoints();
      w->set_latitude(lat);
      w->set_longitude(8.0);
    }
    grpc::ClientContext context;
    return car_navigation_->StartCarNavigation(&context, request, reply);
  }
  ::routing::ClearRoutePlanResponse clear_plan(const std::string& id) {
    ::routing::ClearRoutePlanRequest request;
    request.set_session_id(id);
    ::routing::ClearRoutePlanResponse reply;
    grpc::ClientContext context;
    EXPECT_TRUE(sessions_->ClearRoutePlan(&context, request, &reply).ok());
    return reply;
  }

 private:
  // Declared before the stubs, so it is destroyed after them: the clients are gone by the time the
  // process is ended.
  ServerProcess server_;
  std::unique_ptr<::navigation::NavigationService::Stub> navigation_;
  std::unique_ptr<::routing::NavigationSessionService::Stub> sessions_;
  std::unique_ptr<::routing::CarNavigationOrchestratorService::Stub> car_navigation_;
};

::routing::RoutePlan plan(const std::string& id, bool ev_mode = true, double start_lat = 47.0) {
  ::routing::RoutePlan p;
  // The profile is left empty, so the server stores its default. start_lat is a parameter so that
  // a test can send a start that is not finite.
  p.set_session_id(id);
  p.mutable_start()->set_latitude(start_lat);
  p.mutable_start()->set_longitude(8.0);
  p.mutable_start()->set_label("Start");
  p.mutable_end()->set_latitude(46.5);
  p.mutable_end()->set_longitude(7.25);
  p.mutable_end()->set_label("End");
  p.set_ev_mode(ev_mode);
  return p;
}

std::optional<std::string> read_file(const std::string& path) {
  // Nothing there and a directory of that name both give nullopt, so a caller can keep polling
  // through either.
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// The write is not awaited by the reply: wait for the file to satisfy `ok`.
std::optional<std::string> wait_for_file(const std::string& path, const std::function<bool(const std::string&)>& ok) {
  // Polls every 20 ms for up to 15 seconds, scaled for slow machines, on a clock that does not
  // jump when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + ostrane_test::scaled(std::chrono::seconds(15));
  std::optional<std::string> text;
  while (std::chrono::steady_clock::now() < end) {
    text = read_file(path);
    if (text && ok(*text)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the last text read comes back, or nullopt if there was none, so a caller that
  // compares it with the expected text prints what the file held instead.
  return text;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // The order of a directory iterator is unspecified. The callers compare a single entry or count
  // matches, so they do not depend on it.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Holds just the directory. Each test starts its own servers on it, one after another where a
// restart is meant, and the files stay between them.
class NavigationStateBinaryTest : public ::testing::Test {
 protected:
  std::string state_dir() const { return dir_.file("state"); }
  std::string state_file() const { return dir_.file("state/navigation_session.json"); }

  ostrane_test::TempDir dir_;
};

TEST_F(NavigationStateBinaryTest, DestinationSurvivesARestart) {
  // The expected bytes in full; the wait below ends as soon as the file equals them.
  const std::string home_file =
      "{\n  \"route_plans\": [],\n  \"destination_name\": \"Home\",\n  \"destination_lat\": 47.3769,\n"
      "  \"destination_lon\": 8.5417\n}";
  {
    // The enclosing block ends this process before the next one starts on the same directory, so
    // the second server can know the destination only from the file.
    NavServer server(state_dir());
    ::navigation::SetDestinationResponse reply;
    ASSERT_TRUE(server.set_destination(47.3769, 8.5417, "Home", &reply).ok());
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "Destination set to: Home");
    EXPECT_EQ(wait_for_file(state_file(), [&](const std::string& t) { return t == home_file; }), home_file);
    // The line feeds on both sides ask for a complete line of its own, not a piece of a longer
    // one.
    EXPECT_NE(server.stdout_text().find("\nDestination set: Home (47.3769, 8.5417)\n"), std::string::npos)
        << server.stdout_text();
    // There was no state file at the first start, so nothing may be reported as restored.
    EXPECT_EQ(server.stdout_text().find("Restored navigation persistence"), std::string::npos);
  }
  {
    NavServer server(state_dir());
    EXPECT_NE(server.stdout_text().find("Restored navigation persistence: 0 route plan(s), destination=true"),
              std::string::npos)
        << server.stdout_text();
    auto got = server.get_destination();
    EXPECT_TRUE(got.destination_is_set());
    EXPECT_EQ(got.destination().latitude(), 47.3769);
    EXPECT_EQ(got.destination().longitude(), 8.5417);
    EXPECT_EQ(got.name(), "Home");

    auto cleared = server.clear_destination();
    EXPECT_TRUE(cleared.success());
    EXPECT_EQ(cleared.message(), "Destination cleared");
    // After a clear the file stays, with an empty name and null coordinates, which a reader takes
    // as no destination.
    const std::string cleared_file =
        "{\n  \"route_plans\": [],\n  \"destination_name\": \"\",\n  \"destination_lat\": null,\n"
        "  \"destination_lon\": null\n}";
    EXPECT_EQ(wait_for_file(state_file(), [&](const std::string& t) { return t == cleared_file; }), cleared_file);
    EXPECT_NE(server.stdout_text().find("\nDestination cleared\n"), std::string::npos);
    EXPECT_FALSE(server.get_destination().destination_is_set());
  }
  // No temporary or set-aside file may be left beside the state file after two runs.
  EXPECT_EQ(entries(state_dir()), std::vector<std::string>{"navigation_session.json"});
}

TEST_F(NavigationStateBinaryTest, RoutePlansInByteOrderAndTheirReplies) {
  NavServer server(state_dir());
  ::routing::SetRoutePlanResponse reply;
  // Sent in an order that is neither sorted nor reversed, so the sorted list in the file cannot
  // come from the order of arrival.
  for (const std::string id : {"b", "B", "a"}) {
    ASSERT_TRUE(server.set_plan(plan(id, /*ev_mode=*/false), &reply).ok()) << id;
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "Route plan stored");
  }
  // The replies do not wait for the writes, so a file with fewer plans may be seen first; the wait
  // is for all three.
  const auto file = wait_for_file(state_file(), [](const std::string& t) {
    return nlohmann::json::parse(t, nullptr, false).value("route_plans", nlohmann::json::array()).size() == 3;
  });
  ASSERT_TRUE(file);
  const auto json = nlohmann::json::parse(*file);
  std::vector<std::string> order;
  for (const auto& r : json["route_plans"]) {
    order.push_back(r["session_id"]);
    EXPECT_EQ(r["ev_mode"], false);
    EXPECT_EQ(r["profile"], "ev-default");
  }
  // Byte order puts capitals first: "B" is 0x42, "a" is 0x61 and "b" is 0x62. A sort that ignored
  // case would put "a" in front.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));
  // Checks the layout too: ev_mode is the last key of its record, indented by six spaces, with the
  // closing brace on the next line.
  EXPECT_NE(file->find("      \"ev_mode\": false\n    }"), std::string::npos) << *file;

  EXPECT_TRUE(server.get_plan("b").found());
  // Sent and stored as false, yet returned as true: the reply forces the flag while the file keeps
  // what the client sent.
  EXPECT_TRUE(server.get_plan("b").plan().ev_mode());
  EXPECT_EQ(server.get_plan("b").plan().session_id(), "b");
  EXPECT_FALSE(server.get_plan(" b").found());
  EXPECT_FALSE(server.get_plan(" b").has_plan());

  // The refusals, in their order.
  ::routing::RoutePlan blank_no_start = plan(" \t");
  // Breaks two rules, a blank id and a missing start; the id is checked first, so its message must
  // win.
  blank_no_start.clear_start();
  ::routing::RoutePlan no_end = plan("c");
  no_end.clear_end();
  const std::pair<std::optional<::routing::RoutePlan>, const char*> refusals[] = {
      {std::nullopt, "plan is required"},
      {blank_no_start, "session_id is required"},
      {no_end, "start and end are required"},
  };
  for (const auto& [p, want] : refusals) {
    const grpc::Status status = server.set_plan(p, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << want;
    EXPECT_EQ(status.error_message(), want);
  }

  auto first = server.clear_plan("a");
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.message(), "Route plan cleared");
  // The second clear finds nothing. clear_plan() still expects an OK status, and the miss shows in
  // success and message.
  auto second = server.clear_plan("a");
  EXPECT_FALSE(second.success());
  EXPECT_EQ(second.message(), "Route plan not found");
  EXPECT_TRUE(wait_for_file(state_file(), [](const std::string& t) {
    return t.find("\"session_id\": \"a\"") == std::string::npos;
  }));
}

TEST_F(NavigationStateBinaryTest, StateFilesReadAtStart) {
  // Three members without the outer braces, so that the cases can place them inside objects of
  // their own. The destination is complete and valid, so where a case expects none, something else
  // in the file caused it.
  const std::string home = R"("destination_name": "Home", "destination_lat": 47.5, "destination_lon": 8.25)";
  const std::string record_a =
      R"({"session_id": "a", "start_lat": 1, "start_lon": 2, "start_label": "s", "end_lat": 3, "end_lon": 4,
          "end_label": "e", "waypoints": [], "profile": "ev-default", "ev_mode": true})";
  // A file that fails to parse is dropped as a whole: one incomplete record also costs the valid
  // "Home" destination. Unknown keys are ignored at each level, and two records with one id count
  // as one plan.
  struct Case {
    const char* name;
    std::string text;
    // With one coordinate null there is no destination, and the name reads back empty although the
    // file says "Home"; the plans in the same file are kept.
    std::optional<std::string> destination;  // its name; none: no destination
    std::vector<std::string> plans;
    const char* log;  // a line the start prints
  } cases[] = {
      {"record without profile",
       R"({"route_plans": [{"session_id": "a", "start_lat": 1, "start_lon": 2, "start_label": "", "end_lat": 3,
           "end_lon": 4, "end_label": "", "ev_mode": true}], )" + home + "}",
       std::nullopt, {}, "Failed to parse navigation persistence "},
      {"duplicate key", "{" + home + R"(, "destination_name": "Work"})", std::nullopt, {},
       "duplicate field `destination_name`"},
      {"one null destination coordinate",
       R"({"route_plans": [)" + record_a + R"(], "destination_name": "Home", "destination_lat": 1,
           "destination_lon": null})",
       std::nullopt, {"a"}, "Restored navigation persistence: 1 route plan(s), destination=false"},
      {"unknown keys at every level",
       R"({"version": 9, "route_plans": [{"session_id": "w", "start_lat": 1, "start_lon": 2, "start_label": "",
           "end_lat": 3, "end_lon": 4, "end_label": "", "waypoints": [{"latitude": 1, "longitude": 2,
           "label": "", "kind": "via"}], "profile": "", "ev_mode": false, "color": "red"}], )" +
           home + "}",
       "Home", {"w"}, "Restored navigation persistence: 1 route plan(s), destination=true"},
      {"two records with one id",
       R"({"route_plans": [)" + record_a + "," + record_a + R"(]})", std::nullopt, {"a"},
       "Restored navigation persistence: 1 route plan(s), destination=false"},
  };
  for (const Case& c : cases) {
    // The file is read at start, so it must be in place before the server. The previous round's
    // server ended with its scope and can no longer write here; removing the directory also takes
    // away what it left.
    fs::remove_all(state_dir());
    fs::create_directories(state_dir());
    std::ofstream(state_file(), std::ios::binary) << c.text;
    NavServer server(state_dir());
    EXPECT_NE(server.stdout_text().find(c.log), std::string::npos) << c.name << "\n" << server.stdout_text();
    auto got = server.get_destination();
    EXPECT_EQ(got.destination_is_set(), c.destination.has_value()) << c.name;
    EXPECT_EQ(got.name(), c.destination.value_or("")) << c.name;
    for (const std::string& id : c.plans) EXPECT_TRUE(server.get_plan(id).found()) << c.name << " " << id;
    if (c.plans.empty()) {
      // "a" is the one id used in the files that are dropped, so finding it would mean part of
      // such a file was taken over.
      EXPECT_FALSE(server.get_plan("a").found()) << c.name;
    }
  }
}

// A directory where the state file belongs is moved aside at start, so the
// destination acknowledged afterwards is on disk and survives a kill.
TEST_F(NavigationStateBinaryTest, ADirectoryInTheStateFilesPlaceIsMovedAsideAndLaterWritesLast) {
  // Creates a directory under the state file's own name, with something in it, so that it can
  // neither be read as a file nor removed as an empty directory.
  fs::create_directories(state_file() + "/inner");
  {
    NavServer server(state_dir());
    const std::string out = server.stdout_text();
    // The message must name both the original path and the new one; the part after ".unreadable-"
    // varies and is left out of the comparison.
    EXPECT_NE(out.find(" ERROR ostrane::nav_persistence: Navigation state " + state_file() +
                       " could not be read (not a regular file); moved aside to " + state_file() + ".unreadable-"),
              std::string::npos)
        << out;
    ASSERT_TRUE(server.set_destination(47.5, 8.5, "After").ok());
    ASSERT_TRUE(wait_for_file(state_file(), [](const std::string& t) {
      return t.find("\"destination_name\": \"After\"") != std::string::npos;
    }));
  }  // killed (SIGKILL) here
  NavServer restarted(state_dir());
  // This server has nothing but the file to read the name from, so the destination written after
  // the move has survived.
  EXPECT_EQ(restarted.get_destination().name(), "After");
  size_t aside = 0;
  for (const std::string& name : entries(state_dir())) aside += name.starts_with("navigation_session.json.unreadable-");
  // Exactly one: the second start found a regular file and had nothing to move. Each comparison in
  // the loop adds 0 or 1.
  EXPECT_EQ(aside, 1u);
}

TEST_F(NavigationStateBinaryTest, NonFiniteStartIsRefusedAndTheOtherPlansStay) {
  {
    NavServer server(state_dir());
    ASSERT_TRUE(server.set_destination(47.0, 8.0, "Home").ok());
    ::routing::SetRoutePlanResponse reply;
    ASSERT_TRUE(server.set_plan(plan("good"), &reply).ok());
    // Protobuf carries NaN unchanged, so the server has to refuse it. JSON has no number for NaN,
    // so such a start could not be written and read back as one.
    const grpc::Status refused = server.set_plan(plan("bad", true, std::numeric_limits<double>::quiet_NaN()), &reply);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), "start: coordinates must be finite");
    EXPECT_FALSE(server.get_plan("bad").found());
    // Stored after the refusal to serve as a marker: once "later" is in the file, a stored "bad"
    // would have to be there as well.
    ASSERT_TRUE(server.set_plan(plan("later"), &reply).ok());
    const auto file = wait_for_file(state_file(), [](const std::string& t) {
      return t.find("\"later\"") != std::string::npos;
    });
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("\"bad\""), std::string::npos) << *file;
  }
  NavServer restarted(state_dir());
  // The two plans are "good" and "later"; the refused one is neither counted nor found below.
  EXPECT_NE(restarted.stdout_text().find("Restored navigation persistence: 2 route plan(s), destination=true"),
            std::string::npos)
      << restarted.stdout_text();
  EXPECT_EQ(restarted.get_destination().name(), "Home");
  EXPECT_TRUE(restarted.get_plan("good").found());
  EXPECT_TRUE(restarted.get_plan("later").found());
  EXPECT_FALSE(restarted.get_plan("bad").found());
}

// Every path that stores a plan stops at the same limit, so the state file
// stays inside what its reader takes back and later changes are kept.
TEST_F(NavigationStateBinaryTest, StartedNavigationsStoreNoPlanPastTheLimit) {
  {
    NavServer server(state_dir());
    ::routing::SetRoutePlanResponse set;
    // Fills the store through real calls with ids from "p0000" up to the limit less one, padded to
    // four digits.
    for (size_t i = 0; i < limits::max_stored_plans; ++i) {
      ASSERT_TRUE(server.set_plan(plan(fmt::format("p{:04}", i)), &set).ok()) << i;
    }
    // The count in the message is the one the refused plan would have led to, one above the limit.
    const std::string at_limit =
        fmt::format("stored plans: at most {} allowed, got {}", limits::max_stored_plans, limits::max_stored_plans + 1);
    const grpc::Status set_refused = server.set_plan(plan("new-0"), &set);
    EXPECT_EQ(set_refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(set_refused.error_message(), at_limit);
    // Starting a navigation stores a plan too, so it must meet the same refusal with the same text
    // as SetRoutePlan, also for an id with blanks around it.
    for (const char* id : {"new-1", "new-2", " new-3 "}) {
      ::routing::StartCarNavigationResponse started;
      const grpc::Status refused = server.start_navigation(id, &started);
      EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << id;
      EXPECT_EQ(refused.error_message(), at_limit) << id;
      EXPECT_FALSE(server.get_plan(id).found()) << id;
    }
    // A session that holds a plan may start: its plan is replaced, not added.
    ::routing::StartCarNavigationResponse started;
    // The store is full, so this can succeed only if the blanks are dropped and the call hits the
    // stored "p0007". SetRoutePlan and GetRoutePlan, by contrast, take the id exactly as sent.
    ASSERT_TRUE(server.start_navigation(" p0007 ", &started).ok());
    EXPECT_TRUE(started.success());

    // A change made with the store full has to reach the disk and be readable again, which the
    // restart below checks.
    ASSERT_TRUE(server.set_destination(47.5, 8.5, "Later").ok());
    ASSERT_TRUE(wait_for_file(state_file(), [](const std::string& t) {
      return t.find("\"destination_name\": \"Later\"") != std::string::npos;
    }));
  }  // killed (SIGKILL) here
  NavServer restarted(state_dir());
  // The exact limit shows both that no refused start added a plan and that " p0007 " did not
  // become an entry of its own.
  EXPECT_NE(restarted.stdout_text().find(
                fmt::format("Restored navigation persistence: {} route plan(s), destination=true", limits::max_stored_plans)),
            std::string::npos)
      << restarted.stdout_text();
  EXPECT_EQ(restarted.get_destination().name(), "Later");
  // The last plan stored before the limit was reached, so the tail of the list came back as well.
  EXPECT_TRUE(restarted.get_plan(fmt::format("p{:04}", limits::max_stored_plans - 1)).found());
  EXPECT_FALSE(restarted.get_plan("new-1").found());
}

TEST_F(NavigationStateBinaryTest, ConcurrentClientsLeaveTheLastStateAndNoTemporaryFile) {
  NavServer server(state_dir());
  std::vector<std::thread> clients;
  // 8 clients with 25 calls each compete for the one destination, 200 writes in all, and which
  // comes last is left open.
  for (int c = 0; c < 8; ++c) {
    // The thread number is captured by value because the loop goes on changing it while the thread
    // runs; the stubs may be shared between threads.
    clients.emplace_back([&server, c] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(server.set_destination(c, i, "client " + std::to_string(c) + " call " + std::to_string(i)).ok());
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&server, c] {
      ::routing::SetRoutePlanResponse reply;
      for (int i = 0; i < 25; ++i) {
        // c * 25 + i gives each call an id of its own, "p0" to "p99", so 100 plans must remain.
        // That is below the limit, and no call replaces another's plan.
        EXPECT_TRUE(server.set_plan(plan("p" + std::to_string(c * 25 + i)), &reply).ok());
      }
    });
  }
  for (auto& t : clients) t.join();
  // Asked after all threads have joined, so this is the final destination and the file has to come
  // to match it.
  const auto got = server.get_destination();
  // A write may still be under way, so the wait asks for everything at once: parsable text, 100
  // plans, the final name and no second file in the directory. A discarded parse counts as not
  // ready.
  const auto file = wait_for_file(state_file(), [&](const std::string& t) {
    const auto j = nlohmann::json::parse(t, nullptr, false);
    return !j.is_discarded() && j["route_plans"].size() == 100 && j["destination_name"] == got.name() &&
           entries(state_dir()).size() == 1;
  });
  ASSERT_TRUE(file);
  const auto json = nlohmann::json::parse(*file);
  EXPECT_EQ(json["route_plans"].size(), 100u);
  EXPECT_EQ(json["destination_name"], got.name());
  // Latitude is the client's number and longitude the call's, so a file that joined the name of
  // "client 3 call 7" to another call's point would differ from the reply here.
  EXPECT_EQ(json["destination_lat"], got.destination().latitude());
  EXPECT_EQ(json["destination_lon"], got.destination().longitude());
  EXPECT_EQ(entries(state_dir()), std::vector<std::string>{"navigation_session.json"});
}

}  // namespace
}  // namespace ostrane
