// The files with personal data (recorded sessions, their index, the
// telemetry setting, the navigation state, the trip meters) through the
// real binary: written for the server user alone, an older tree left open
// to every local user closed at start, and a file start-up cannot read
// moved aside with an ERROR line while the server starts on defaults.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/admin.grpc.pb.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat, so a symbolic link is reported itself and not its target. A file that is missing
// gives 0, which equals none of the expected modes, so the checks below also prove that the file
// exists. The mask drops the file type: 0100644 becomes 0644.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The temporary stream is closed at the end of its statement, before the mode is set. The mode is
// set explicitly because the one given at creation depends on the umask.
void write_file(const fs::path& path, const std::string& bytes, unsigned mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms(mode));
}

// The entries of `dir` whose name starts with `prefix`.
std::vector<std::string> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

// Creates no directories and starts no server by itself. A test first lays out the files it wants
// start-up to find and then calls start(), since the behaviour under test happens while the server
// comes up.
class PrivateStateFilesTest : public ::testing::Test {
 protected:
  fs::path state() const { return fs::path(dir_.path()) / "state"; }
  fs::path telemetry() const { return fs::path(dir_.path()) / "telemetry"; }
  fs::path admin() const { return fs::path(dir_.path()) / "admin"; }

  void start() {
    server_ = std::make_unique<testing::ServerProcess>(std::map<std::string, std::string>{
        {"OSTRANE_STATE_DIR", state().string()},
        {"TELEMETRY_DIR", telemetry().string()},
        {"ADMIN_DATA_DIR", admin().string()},
        {"OSTRANE_LOG", "info"}});
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
    auto channel = testing::loopback_channel(server_->port());
    navigation_ = ::navigation::NavigationService::NewStub(channel);
    trip_meters_ = ::navigation::TripMetersPersistenceService::NewStub(channel);
    telemetry_ = ::navigation::TelemetryLogService::NewStub(channel);
    admin_ = ::admin::AdminService::NewStub(channel);
  }

  // Members are destroyed in reverse order, so the stubs and the server go before the directory
  // that the server writes to. Keep this one first.
  ostrane_test::TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<::navigation::NavigationService::Stub> navigation_;
  std::unique_ptr<::navigation::TripMetersPersistenceService::Stub> trip_meters_;
  std::unique_ptr<::navigation::TelemetryLogService::Stub> telemetry_;
  std::unique_ptr<::admin::AdminService::Stub> admin_;
};

TEST_F(PrivateStateFilesTest, WrittenAndOlderFilesAreTheServerUsersAlone) {
  // A tree as an earlier version left it: everything readable by all.
  const unsigned old_umask = ::umask(022);
  fs::create_directories(state());
  fs::create_directories(telemetry());
  fs::permissions(state(), fs::perms(0755));
  fs::permissions(telemetry(), fs::perms(0755));
  write_file(state() / "navigation_session.json",
             "{\n  \"route_plans\": [],\n  \"destination_name\": \"Home\",\n  \"destination_lat\": 47.0,\n"
             "  \"destination_lon\": 8.0\n}",
             0644);
  write_file(state() / "trip_meters.json", "{}", 0644);
  write_file(telemetry() / "sessions.json", "[]", 0644);
  write_file(telemetry() / "config.json", "{\"auto_record_enabled\":false}", 0644);
  write_file(telemetry() / "20231114T221320.tlm", "", 0644);
  // The server inherits umask 022 from the test process, under which new files would normally be
  // readable by everyone. Modes of 0600 therefore have to come from the server itself and not from
  // a strict umask of the environment. The old umask is restored only once the server is up.
  start();
  ::umask(old_umask);

  for (const fs::path& dir : {state(), telemetry()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const fs::path& file : {state() / "navigation_session.json", state() / "trip_meters.json",
                               telemetry() / "sessions.json", telemetry() / "config.json",
                               telemetry() / "20231114T221320.tlm"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  // Every write makes its file 0600 again (a rewrite is a new file).
  for (const fs::path& file : {state() / "navigation_session.json", state() / "trip_meters.json",
                               telemetry() / "sessions.json", telemetry() / "config.json"}) {
    // Start-up has just set these files to 0600, so leaving them in place would let the later
    // check pass without any write. Once they are removed, a mode of 0600 can come only from a
    // file written anew by the calls below. The session file can stay, as the new session gets a
    // name of its own.
    fs::remove(file);
  }
  {
    grpc::ClientContext context;
    ::navigation::SetDestinationRequest request;
    request.mutable_destination()->set_latitude(47.5);
    request.mutable_destination()->set_longitude(8.5);
    ::navigation::SetDestinationResponse reply;
    const grpc::Status status = navigation_->SetDestination(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  {
    grpc::ClientContext context;
    ::navigation::SetTripMetersStateRequest request;
    request.mutable_state()->mutable_trip_a()->set_distance_km(1.5);
    ::navigation::SetTripMetersStateResponse reply;
    const grpc::Status status = trip_meters_->SetTripMetersState(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  {
    grpc::ClientContext context;
    ::navigation::TlmSetAutoRecordRequest request;
    ::navigation::TlmSetAutoRecordResponse reply;
    // The request is left at its defaults, because the call is made here for the write of the
    // settings file and not for the value.
    const grpc::Status status = telemetry_->SetAutoRecord(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  std::string session_id;
  {
    grpc::ClientContext context;
    ::navigation::TlmStartSessionResponse reply;
    const grpc::Status status = telemetry_->StartSession(&context, {}, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // The recording is named after this id, so the id is kept for building the path below.
    session_id = reply.session_id();
  }
  {
    grpc::ClientContext context;
    ::navigation::TlmStopSessionResponse reply;
    const grpc::Status status = telemetry_->StopSession(&context, {}, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  // The navigation state must stay at index 0, as the wait below looks at that entry. The other
  // files are not waited for, so they have to be on disk by the time their calls have returned. If
  // the wait runs out, mode_of gives 0 for the missing file and the check fails.
  const std::vector<fs::path> written = {state() / "navigation_session.json", state() / "trip_meters.json",
                                         telemetry() / "sessions.json", telemetry() / "config.json",
                                         telemetry() / (session_id + ".tlm")};
  // The navigation state is written after the reply.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(written[0]) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  for (const fs::path& file : written) EXPECT_EQ(mode_of(file), 0600u) << file;
}

// Start-up closes only files it writes itself, by their names: a file of
// another name in its directories, and a file hard-linked in from elsewhere
// under one of its names, keep their modes.
TEST_F(PrivateStateFilesTest, StartChangesOnlyTheServersOwnFiles) {
  // Set before any file is created and kept until the server has started, so that neither the
  // test's tree nor the server's files depend on the umask of whoever runs the tests.
  const unsigned old_umask = ::umask(022);
  fs::create_directories(state());
  fs::create_directories(telemetry());
  const fs::path outside_meters = fs::path(dir_.path()) / "meters.json";
  const fs::path outside_session = fs::path(dir_.path()) / "trace.bin";
  write_file(outside_meters, "{}", 0644);
  write_file(outside_session, "", 0644);
  // A hard link is a second name for the same file, mode included. Closing
  // state()/trip_meters.json would therefore change meters.json as well, which is why the outside
  // names are the ones checked afterwards.
  fs::create_hard_link(outside_meters, state() / "trip_meters.json");
  fs::create_hard_link(outside_session, telemetry() / "20231114T221320.tlm");
  write_file(telemetry() / "notes.txt", "x", 0644);
  // An ordinary recording next to the linked one. It must be closed, which proves that start-up
  // did go through the directory and that the unchanged modes are not simply the result of no
  // work.
  write_file(telemetry() / "20231114T221321.tlm", "", 0644);
  start();
  ::umask(old_umask);

  for (const fs::path& file : {outside_meters, outside_session, telemetry() / "notes.txt"}) {
    EXPECT_EQ(mode_of(file), 0644u) << file;
  }
  EXPECT_EQ(mode_of(telemetry() / "20231114T221321.tlm"), 0600u);
}

TEST_F(PrivateStateFilesTest, UnreadableFilesAreMovedAsideAndTheServerStartsOnDefaults) {
  fs::create_directories(state());
  fs::create_directories(telemetry());
  fs::create_directories(admin());
  // The order matters: the writes below pick the files by index.
  const std::vector<fs::path> unreadable = {state() / "trip_meters.json", telemetry() / "config.json",
                                            admin() / "graph_artifacts.json"};
  // The three files fail in different ways. The first is valid JSON with null where the trip's
  // name belongs, the second breaks off in the middle, and the third has a number as artifact_id.
  // Correct syntax alone must thus not be enough for a file to be accepted.
  write_file(unreadable[0], "{\"tripA\": {\"name\": null}}", 0600);
  write_file(unreadable[1], "{\"auto_record_enabled\":", 0600);
  write_file(unreadable[2], "[{\"artifact_id\": 7}]", 0600);
  start();

  const std::string out = server_->stdout_text();
  for (const fs::path& file : unreadable) {
    EXPECT_NE(out.find(" ERROR "), std::string::npos) << out;
    // The full path must be in the message, so each file needs a line of its own; the reason in
    // the parentheses is left open.
    EXPECT_NE(out.find(file.string() + " could not be read ("), std::string::npos) << file << "\n" << out;
    // Exactly one moved file is expected for each name. What follows the ".unreadable-" prefix is
    // not fixed by this test.
    EXPECT_EQ(entries_starting(file.parent_path(), file.filename().string() + ".unreadable-").size(), 1u) << file;
  }

  {
    grpc::ClientContext context;
    ::navigation::GetTripMetersStateResponse reply;
    const grpc::Status status = trip_meters_->GetTripMetersState(&context, {}, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // The call itself succeeds while the reply's success flag is false, and the state is filled in
    // all the same: trip A carries its default name instead of the null from the file.
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.state().trip_a().name(), "Trip A");
  }
  {
    grpc::ClientContext context;
    ::admin::ListGraphArtifactsResponse reply;
    const grpc::Status listed = admin_->ListGraphArtifacts(&context, {}, &reply);
    EXPECT_TRUE(listed.ok()) << listed.error_message();
    // The unreadable list counts as empty, so listing works and does not pass on the read error.
    EXPECT_EQ(reply.artifacts_size(), 0);
  }
  {
    grpc::ClientContext context;
    ::navigation::TlmSessionStatusResponse reply;
    const grpc::Status status = telemetry_->GetSessionStatus(&context, {}, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // The file broke off before the value, so the setting falls back to its default, which is off.
    EXPECT_FALSE(reply.auto_record_enabled());
  }
}

}  // namespace
}  // namespace ostrane
