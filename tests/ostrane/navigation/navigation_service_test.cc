// navigation.NavigationService in-process: the destination handlers, their
// statuses, texts and stdout lines, and what they leave in the state file.
#include "ostrane/navigation/navigation_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "common/console.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.pb.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Runs the handlers directly with block_on, with no gRPC server between. Each test gets its own
// directory, runtime and service, and set() settles both console and file, so a test can compare
// reply, output and file bytes straight after the call.
class NavigationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be in place before the next line loads the state; the handlers' writes
    // then land under the same directory, where state_file() looks for them.
    env_.emplace("OSTRANE_STATE_DIR", dir_.file("state").c_str());
    state_ = RuntimeState::create(nullptr, load_navigation_state());
    service_.emplace(state_);
  }
  // The state-file copy runs on this test's runtime: let it end first.
  void TearDown() override { test_wait_for_navigation_writes(); }

  // Calls SetDestination and returns its reply (or status) with the stdout
  // it printed; waits for the state file to be written.
  struct SetOutcome {
    common::Result<::navigation::SetDestinationResponse, grpc::Status> reply;
    std::string printed;
  };
  SetOutcome set(std::optional<std::pair<double, double>> point, const std::string& name) {
    ::navigation::SetDestinationRequest request;
    // Without a point the destination submessage stays absent, which is not the same as a point at
    // 0, 0: mutable_destination() marks the field present even if both coordinates keep their
    // default value.
    if (point) {
      request.mutable_destination()->set_latitude(point->first);
      request.mutable_destination()->set_longitude(point->second);
    }
    request.set_name(name);
    ::testing::internal::CaptureStdout();
    auto reply = rt_.block_on(service_->set_destination(request));
    common::console::flush_all();  // the console writes on its own thread
    // Ends the capture. A line flushed later than this would be missing here and could turn up in
    // the next call's capture.
    std::string printed = ::testing::internal::GetCapturedStdout();
    // The reply does not wait for the file, so without this a state_file() right after set() could
    // still see the earlier content.
    test_wait_for_navigation_writes();
    return {std::move(reply), std::move(printed)};
  }

  ::navigation::GetDestinationResponse get() {
    auto reply = rt_.block_on(service_->get_destination({}));
    EXPECT_TRUE(reply.ok());
    // A failed EXPECT does not leave the function, so an empty response stands in for the missing
    // value and the test can go on to report its own checks.
    return reply.ok() ? reply.value() : ::navigation::GetDestinationResponse();
  }

  std::optional<std::string> state_file() const {
    const std::string path = dir_.file("state/navigation_session.json");
    // nullopt keeps "no file" apart from "empty file" when two snapshots are compared.
    if (!std::filesystem::exists(path)) return std::nullopt;
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }

  // Members are destroyed in reverse order: the service goes first, then the state and the
  // runtime, then the environment override, and the directory last, once nothing above it is left
  // to use it.
  ostrane_test::TempDir dir_;
  std::optional<ostrane_test::ScopedEnv> env_;
  runtime::Runtime rt_{2};
  RuntimeState state_;
  std::optional<NavigationServiceImpl> service_;
};

TEST_F(NavigationServiceTest, NothingSetAtAFreshStart) {
  const auto reply = get();
  EXPECT_FALSE(reply.destination_is_set());
  EXPECT_FALSE(reply.has_destination());
  EXPECT_EQ(reply.name(), "");
  // In proto3, fields at their default value and absent submessages take no bytes, so an untouched
  // destination encodes to an empty string.
  EXPECT_EQ(reply.SerializeAsString(), "");
}

TEST_F(NavigationServiceTest, SetWithoutAPointChangesNothing) {
  set(std::make_pair(1.0, 2.0), "Before");
  // set() has waited for the write, so this snapshot holds the "Before" destination and the
  // comparison at the end is between real file contents.
  const std::optional<std::string> file_before = state_file();
  const auto outcome = set(std::nullopt, "Ignored");
  ASSERT_FALSE(outcome.reply.ok());
  EXPECT_EQ(outcome.reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(outcome.reply.error().error_message(), "Destination point is required");
  EXPECT_EQ(outcome.printed, "");
  EXPECT_EQ(get().name(), "Before");
  EXPECT_EQ(state_file(), file_before);
}

TEST_F(NavigationServiceTest, SetReplyLineAndFile) {
  const auto outcome = set(std::make_pair(47.3769, 8.5417), "Home");
  ASSERT_TRUE(outcome.reply.ok());
  EXPECT_TRUE(outcome.reply->success());
  EXPECT_EQ(outcome.reply->message(), "Destination set to: Home");
  EXPECT_EQ(outcome.printed, "Destination set: Home (47.3769, 8.5417)\n");
  // Compares whole bytes: key order, two-space indent, the empty plan list and the missing line
  // feed at the end are all part of the expectation.
  EXPECT_EQ(state_file(),
            "{\n  \"route_plans\": [],\n  \"destination_name\": \"Home\",\n  \"destination_lat\": 47.3769,\n"
            "  \"destination_lon\": 8.5417\n}");
  const auto reply = get();
  EXPECT_TRUE(reply.destination_is_set());
  EXPECT_EQ(reply.destination().latitude(), 47.3769);
  EXPECT_EQ(reply.destination().longitude(), 8.5417);
  EXPECT_EQ(reply.name(), "Home");
}

TEST_F(NavigationServiceTest, PrintedLinesAndReplyTexts) {
  // Numbers print in plain decimal: 1e21 as a 1 with 21 zeros, 1e-7 as 0.0000001, and -0.0 keeps
  // its sign. A longitude of 1e21 is accepted, so the handler checks for finite values but not for
  // a range on the globe.
  struct Case {
    const char* name;
    double latitude, longitude;
    std::string dest_name;
    std::string line;   // without its line feed
    std::string reply;  // the reply's message
  } cases[] = {
      {"whole and half", 47.0, 8.5, "Zurich", "Destination set: Zurich (47, 8.5)", "Destination set to: Zurich"},
      {"empty name", 1.0, 2.0, "", "Destination set:  (1, 2)", "Destination set to: "},
      {"negative, no exponent", -122.5, 1e21, "x", "Destination set: x (-122.5, 1000000000000000000000)",
       "Destination set to: x"},
      {"small", 1e-7, -0.0, "x", "Destination set: x (0.0000001, -0)", "Destination set to: x"},
      {"control characters escaped on the console only", 1.0, 1.0, "a\nb\x1b[2J",
       "Destination set: a\\nb\\u{1b}[2J (1, 1)", "Destination set to: a\nb\x1b[2J"},
      {"blanks kept", 1.0, 1.0, "  Home ", "Destination set:   Home  (1, 1)", "Destination set to:   Home "},
  };
  for (const Case& c : cases) {
    const auto outcome = set(std::make_pair(c.latitude, c.longitude), c.dest_name);
    ASSERT_TRUE(outcome.reply.ok()) << c.name;
    EXPECT_EQ(outcome.printed, c.line + "\n") << c.name;
    EXPECT_EQ(outcome.reply->message(), c.reply) << c.name;
    EXPECT_EQ(get().name(), c.dest_name) << c.name;
  }
}

TEST_F(NavigationServiceTest, OriginIsAPresentPoint) {
  set(std::make_pair(0.0, 0.0), "Null Island");
  const auto reply = get();
  EXPECT_TRUE(reply.destination_is_set());
  EXPECT_TRUE(reply.has_destination());
  // Field 1 true, field 2 present and empty, field 3 the name.
  EXPECT_EQ(reply.SerializeAsString(), std::string("\x08\x01\x12\x00\x1a\x0bNull Island", 17));
}

TEST_F(NavigationServiceTest, ClearUnsetsAndEmptiesTheName) {
  // The second pass clears when nothing is set any more and expects the same line, reply and file:
  // clearing a destination succeeds either way.
  for (bool was_set : {true, false}) {
    if (was_set) set(std::make_pair(1.0, 2.0), "Home");
    ::testing::internal::CaptureStdout();
    auto reply = rt_.block_on(service_->clear_destination({}));
    common::console::flush_all();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Destination cleared\n");
    test_wait_for_navigation_writes();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->success());
    EXPECT_EQ(reply->message(), "Destination cleared");
    const auto after = get();
    EXPECT_FALSE(after.destination_is_set());
    EXPECT_FALSE(after.has_destination());
    EXPECT_EQ(after.name(), "");
    // Clearing rewrites the file with an empty name and null coordinates; it does not delete it.
    EXPECT_EQ(state_file(),
              "{\n  \"route_plans\": [],\n  \"destination_name\": \"\",\n  \"destination_lat\": null,\n"
              "  \"destination_lon\": null\n}");
  }
}

TEST_F(NavigationServiceTest, NonFinitePointOrLongNameIsRefusedAndChangesNothing) {
  set(std::make_pair(1.0, 2.0), "Before");
  const std::optional<std::string> file_before = state_file();
  // The cases put NaN in the latitude and a negative infinity in the longitude, so both
  // coordinates are covered; 257 bytes is the shortest name over the limit of 256.
  struct Case {
    const char* name;
    double latitude, longitude;
    std::string dest_name;
    std::string message;
  } cases[] = {
      {"NaN", nan_value, 8.0, "Nowhere", "destination: coordinates must be finite"},
      {"infinite", 1.0, -inf_value, "Nowhere", "destination: coordinates must be finite"},
      {"long name", 1.0, 2.0, std::string(257, 'n'), "name: longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    const auto outcome = set(std::make_pair(c.latitude, c.longitude), c.dest_name);
    ASSERT_FALSE(outcome.reply.ok()) << c.name;
    EXPECT_EQ(outcome.reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(outcome.reply.error().error_message(), c.message) << c.name;
    EXPECT_EQ(outcome.printed, "") << c.name;
    EXPECT_EQ(get().name(), "Before") << c.name;
    // Checked after each case, not once after the loop, so that a failure names the input that got
    // through.
    EXPECT_EQ(state_file(), file_before) << c.name;
  }
}

}  // namespace
}  // namespace ostrane
