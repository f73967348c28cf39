// AdminManager: the data directory and the store file at creation, the job
// table (ids, refusals that take no number, listing, cancelling) and the
// job log rules (truncate, the 5000-entry trim).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/ostrane/admin/admin_fixture.h"
#include "tests/support/log_capture.h"

namespace ostrane::admin {
namespace {

namespace fs = std::filesystem;
using test_support::AdminFixture;
using test_support::eventually;
using test_support::read_file;

// The exact bytes of a store with no artifacts, with two-space indentation and no newline at the
// end. The creation tests compare the file byte for byte, so a change in how the store is
// formatted shows up here.
constexpr std::string_view empty_store = "{\n  \"artifacts\": []\n}";

// With no environment variable the data directory is the relative path admin_data. The accessors
// return it unresolved, while the checks on disk go through the temporary directory that was
// current during creation.
TEST(AdminManagerCreateTest, DefaultDirectoryAndTheEmptyStore) {
  ostrane_test::TempDir cwd;
  const fs::path old_cwd = fs::current_path();
  // The current directory belongs to the whole process. It is changed only around create() and put
  // back before the first assertion, because a failed ASSERT returns at once and would leave later
  // tests in a directory about to be deleted.
  fs::current_path(cwd.path());
  ::unsetenv("ADMIN_DATA_DIR");
  auto manager = AdminManager::create();
  fs::current_path(old_cwd);
  ASSERT_TRUE(manager.ok()) << manager.error().debug();
  EXPECT_EQ((*manager)->data_dir(), "admin_data");
  EXPECT_EQ((*manager)->artifacts_dir(), "admin_data/graph_artifacts");
  EXPECT_EQ((*manager)->store_path(), "admin_data/graph_artifacts.json");
  EXPECT_TRUE(fs::is_directory(cwd.file("admin_data/graph_artifacts")));
  EXPECT_EQ(read_file(cwd.file("admin_data/graph_artifacts.json")), empty_store);
}

// A store entry that cannot be read is moved aside, never overwritten, and
// the manager starts on an empty store.
TEST(AdminManagerCreateTest, AnUnreadableStoreIsMovedAsideNeverReplaced) {
  ostrane_test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string& store)> make;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const std::string& s) { std::ofstream(s) << ""; }},
      {"malformed file", [](const std::string& s) { std::ofstream(s) << "{not json"; }},
      {"directory", [](const std::string& s) { fs::create_directory(s); }},
      // A dangling link is not followed: nothing appears at its target.
      {"dangling link", [&dir](const std::string& s) { fs::create_symlink(dir.file("elsewhere"), s); }},
      {"link loop", [](const std::string& s) { fs::create_symlink(s, s); }},
  };
  for (const Case& c : cases) {
    // The index of the case, from pointer arithmetic, gives each one its own directory: data-0 to
    // data-4. This needs the loop variable to be a reference; the address of a copy would not lie
    // inside the vector.
    const std::string data = dir.file("data-" + std::to_string(&c - cases.data()));
    fs::create_directories(data);
    const std::string store = data + "/graph_artifacts.json";
    c.make(store);
    // The link itself is examined first. is_directory follows links and throws on a link loop, so
    // the next line may call it only once a link has been ruled out.
    const bool was_link = fs::is_symlink(fs::symlink_status(store));
    const bool was_directory = !was_link && fs::is_directory(store);
    // Contents are remembered only for regular files; a link or a directory is compared by its
    // kind further down.
    const std::string before = was_link || was_directory ? "" : read_file(store);
    ::setenv("ADMIN_DATA_DIR", data.c_str(), 1);
    auto manager = AdminManager::create();
    ASSERT_TRUE(manager.ok()) << c.name << ": " << manager.error().debug();
    // read_file follows links and yields an empty string when it cannot open the path, so a store
    // left missing, or still a directory, fails here too.
    EXPECT_EQ(read_file(store), empty_store) << c.name;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().starts_with("graph_artifacts.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // What was moved must be the link, not something it leads to. After the move, the link from
    // the loop case points at the store path, where a regular file now stands, so a check that
    // followed it would no longer see a link.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(aside[0])), was_link) << c.name;
    EXPECT_EQ(fs::is_directory(fs::symlink_status(aside[0])), was_directory) << c.name;
    if (!was_link && !was_directory) {
      EXPECT_EQ(read_file(aside[0].string()), before) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(data + "/graph_artifacts")) << c.name;
  }
  // Opening the store for writing through the dangling link would have created this target.
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
  ::unsetenv("ADMIN_DATA_DIR");
}

// The pointer file is checked at start like the store: what is not a
// pointer this server wrote is moved aside with an ERROR line, and the next
// activation writes a fresh one.
TEST(AdminManagerCreateTest, AnUnreadablePointerIsMovedAsideAndActivationWritesAgain) {
  ostrane_test::TempDir dir;
  const std::string data = dir.file("admin");
  const std::string pointer = data + "/active_graph_artifact.txt";
  // The target is itself a well-formed pointer of two lines, so the link case can only be rejected
  // for being a link, not for its content.
  std::ofstream(dir.file("other.txt")) << "a\n/graph.bin";
  struct Case {
    std::string name;
    std::function<void()> make;
    // The reason expected between the brackets of the ERROR line.
    std::string why;
  };
  // Each entry puts something different at the pointer path. The FIFO has no writer, so a plain
  // blocking open for reading would hang; it has to be recognised by its file type first.
  const std::vector<Case> cases = {
      {"directory", [&] { fs::create_directory(pointer); }, "not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a pointer", [&] { fs::create_symlink(dir.file("other.txt"), pointer); },
       "a symbolic link (not followed)"},
      {"one line", [&] { std::ofstream(pointer) << "a\n"; }, "fewer than two lines"},
      {"not UTF-8", [&] { std::ofstream(pointer) << "a\n/\xff.bin"; }, "stream did not contain valid UTF-8"},
  };
  ::setenv("ADMIN_DATA_DIR", data.c_str(), 1);
  runtime::Runtime rt(1);
  for (const Case& c : cases) {
    // Every case starts from an empty data directory. remove_all deletes links without following
    // them, so other.txt outside it survives. The directory must exist before make() runs, since
    // create() comes only later.
    fs::remove_all(data);
    fs::create_directories(data);
    c.make();
    // A fresh capture for each case, opened before create(), so that the comparison below sees the
    // lines of this start alone.
    ostrane_test::LogCapture log("ostrane::admin_manager");
    auto manager = AdminManager::create();
    ASSERT_TRUE(manager.ok()) << c.name << ": " << manager.error().debug();
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().starts_with("active_graph_artifact.txt.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // Comparing with a list of one element also proves that nothing else was logged to this
    // target. The name of the moved file is taken from the directory listing because its suffix is
    // not known in advance.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Active artifact pointer " + pointer + " could not be read (" +
                                                    c.why + "); moved aside to " + aside[0] + "; starting without it"})
        << c.name;
    // Activation needs an artifact to point at, and the new data directory has none, so one named
    // "a" is uploaded first. block_on runs each operation to its end before the next begins.
    auto uploaded = rt.block_on((*manager)->upload_graph_artifact("a", "g.bin", "", "graph", ""));
    ASSERT_TRUE(uploaded.ok()) << c.name << ": " << uploaded.error().what();
    auto activated = rt.block_on((*manager)->activate_artifact("a"));
    ASSERT_TRUE(activated.ok()) << c.name << ": " << activated.error().chain_text();
    // The pointer holds the artifact's name, a newline and its file path, with no newline after
    // the path.
    EXPECT_EQ(read_file(pointer), "a\n" + uploaded->file_path) << c.name;
  }
  // Neither the move nor the later activation wrote through the link.
  EXPECT_EQ(read_file(dir.file("other.txt")), "a\n/graph.bin");

  // A pointer as the server writes it stays, closed to other users.
  fs::remove_all(data);
  fs::create_directories(data);
  std::ofstream(pointer) << "a\n/graph.bin";
  // The wider mode is set explicitly, so the 0600 found afterwards must come from create() and not
  // from the umask of the test run.
  fs::permissions(pointer, fs::perms(0644));
  ostrane_test::LogCapture log("ostrane::admin_manager");
  ASSERT_TRUE(AdminManager::create().ok());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read_file(pointer), "a\n/graph.bin");
  EXPECT_EQ(fs::status(pointer).permissions(), fs::perms(0600));
  ::unsetenv("ADMIN_DATA_DIR");
}

// A directory cannot be made beneath a regular file, so the system answers ENOTDIR, number 20 on
// Linux. what() carries the outermost message only, and root_cause() the system's own text.
TEST(AdminManagerCreateTest, DataDirectoryBelowARegularFileFails) {
  ostrane_test::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  ::setenv("ADMIN_DATA_DIR", dir.file("file/admin").c_str(), 1);
  auto manager = AdminManager::create();
  ::unsetenv("ADMIN_DATA_DIR");
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().what(), "Failed to create admin artifact directory " + dir.file("file/admin/graph_artifacts"));
  EXPECT_EQ(manager.error().root_cause(), "Not a directory (os error 20)");
}

// The limit counts bytes of UTF-8, and the three dots come on top of it, so a result can be up to
// limit + 3 bytes long.
TEST(AdminManagerLogTest, TruncateCutsOnACharacterBoundary) {
  struct Case {
    std::string name, text;
    size_t limit;
    std::string want;
  };
  const std::string a1500(1500, 'a');
  // With 1499 letters before a two-byte character, the character covers bytes 1500 and 1501, so
  // the cut falls back to 1499. With 1498 letters it ends exactly at 1500 and is kept. Text that
  // fits within the limit gets no dots, even when both are empty and zero.
  const std::vector<Case> cases = {
      {"short", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc..."},
      {"2000 ascii", std::string(2000, 'a'), 1500, a1500 + "..."},
      {"two-byte character across the limit", std::string(1499, 'a') + "é" + "zz", 1500, std::string(1499, 'a') + "..."},
      {"four-byte character across the limit", std::string(1498, 'a') + "😀", 1500, std::string(1498, 'a') + "..."},
      {"character ends at the limit", std::string(1498, 'a') + "é" + "z", 1500, std::string(1498, 'a') + "é..."},
      {"empty text", "", 0, ""},
      {"limit zero", "é", 0, "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate(c.text, c.limit), c.want) << c.name;
}

class AdminManagerJobsTest : public AdminFixture {};

// Job types and the token are compared exactly, with no trimming and no folding of case. A refused
// request leaves no record and uses up no job number.
TEST_F(AdminManagerJobsTest, RefusalsTakeNoNumberAndChangeNothing) {
  struct Case {
    std::string type, token, want;
  };
  const std::vector<Case> refusals = {
      {"Import_ev", "", "Unsupported job type 'Import_ev'"},
      {" import_ev", "PROCEED", "Unsupported job type ' import_ev'"},
      {"bogus", "bad", "Unsupported job type 'bogus'"},  // the type is checked first
      {"import_osm", "proceed", "Confirm token required: use PROCEED"},
      {"import_osm", "PROCEED ", "Confirm token required: use PROCEED"},
      {"deploy_ostrane", "", "Confirm token required: use PROCEED"},
  };
  for (const Case& c : refusals) {
    auto got = start(c.type, {}, c.token);
    ASSERT_FALSE(got.ok()) << c.type;
    EXPECT_EQ(got.error().what(), c.want) << c.type << "/" << c.token;
  }
  // Zero asks for the default page of 100, not for nothing, so an empty list here does show that
  // no refusal was recorded.
  EXPECT_TRUE(manager_->list_jobs(0).empty());

  // import_ev needs no token; the first accepted job has number 1, the next 2.
  auto first = start("import_ev", {}, "");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->starts_with("job-")) << *first;
  EXPECT_TRUE(first->ends_with("-1")) << *first;
  // A further refusal between two accepted jobs: the next id still ends in -2.
  EXPECT_TRUE(start("bogus", {}).ok() == false);
  EXPECT_TRUE(start_ok("import_osm", {}).ends_with("-2"));
}

TEST_F(AdminManagerJobsTest, RecordAtAcceptanceAndUnknownJobs) {
  // An empty requester is stored as "unknown", but one of two spaces is kept as it is, because
  // only emptiness counts.
  const std::string id = *manager_->start_job("import_ev", "", {}, "", rt_.executor());
  const std::string spaces = *manager_->start_job("import_ev", "  ", {}, "", rt_.executor());
  JobRecord record = wait_final(id);
  EXPECT_EQ(record.job_type, "import_ev");
  EXPECT_EQ(record.requested_by, "unknown");
  EXPECT_EQ(manager_->get_job(spaces)->requested_by, "  ");
  ASSERT_FALSE(record.logs.empty());
  EXPECT_EQ(record.logs[0].level, "info");
  EXPECT_EQ(record.logs[0].message, "Job queued: import_ev");
  // The queued entry and the record carry the same time, so acceptance is logged with the creation
  // time.
  EXPECT_EQ(record.logs[0].timestamp_unix, record.created_at_unix);
  EXPECT_GT(record.created_at_unix, 1'600'000'000);
  EXPECT_FALSE(manager_->get_job("job-0-0").has_value());
  EXPECT_FALSE(manager_->cancel_job("nope"));
}

TEST_F(AdminManagerJobsTest, ListJobsClampsAndGivesTheNewestFirst) {
  // Jobs without their required parameter fail at once, without a process.
  std::vector<std::string> ids;
  // One job more than the cap of 1000, so that requests for 5000 and for the largest uint32_t
  // visibly return fewer than exist.
  for (int i = 0; i < 1001; ++i) ids.push_back(start_ok("import_ev", {}));
  struct Case {
    uint32_t max_results;
    size_t want;
  };
  for (const Case& c : std::vector<Case>{{0, 100}, {1, 1}, {3, 3}, {1000, 1000}, {5000, 1000}, {4294967295u, 1000}}) {
    std::vector<JobRecord> got = manager_->list_jobs(c.max_results);
    ASSERT_EQ(got.size(), c.want) << c.max_results;
    // ids is in order of starting, so it is read from its end: a request for 3 must give
    // ids[1000], ids[999] and ids[998].
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].job_id, ids[ids.size() - 1 - i]) << c.max_results;
  }
}

TEST_F(AdminManagerJobsTest, CancelOnlyQueuedOrRunningJobsOnce) {
  const std::string failed = start_ok("import_ev", {});  // no gpx_file: fails in its runner
  EXPECT_EQ(wait_final(failed).status, "failed");
  EXPECT_FALSE(manager_->cancel_job(failed));
  EXPECT_EQ(manager_->get_job(failed)->status, "failed");

  // The sleep keeps the process alive long enough for the job to be seen running and then
  // cancelled.
  use_importer("sleep 0.5\n");
  // gpx_file has to be present, or the job would fail in its runner before starting the importer.
  const std::string running = start_ok("import_ev", {{"gpx_file", "g"}});
  ASSERT_TRUE(eventually([&] { return manager_->get_job(running)->status == "running"; }));
  EXPECT_TRUE(manager_->cancel_job(running));
  EXPECT_FALSE(manager_->cancel_job(running));
  // The record is read straight after the cancel without waiting, so status, exit code, finish
  // time and log entry must all be set by the time cancel_job returns.
  JobRecord record = *manager_->get_job(running);
  EXPECT_EQ(record.status, "cancelled");
  EXPECT_EQ(record.exit_code, -1);
  EXPECT_GT(record.finished_at_unix, 0);
  EXPECT_EQ(record.logs.back().level, "warn");
  EXPECT_EQ(record.logs.back().message, "Job cancelled by operator");
}

TEST(AdminManagerQueuedTest, CancelBeforeTheRunnerBeginsStartsNoProcess) {
  ostrane_test::TempDir dir;
  ::setenv("ADMIN_DATA_DIR", dir.file("admin").c_str(), 1);
  // The importer script creates this file, so its absence at the end shows that the script never
  // ran.
  const std::string marker = dir.file("ran");
  const std::string script = dir.file("importer.sh");
  std::ofstream(script) << "#!/bin/bash\ntouch " << marker << "\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("OSM_IMPORTER_BIN", script.c_str(), 1);
  auto manager = AdminManager::create();
  ASSERT_TRUE(manager.ok());
  {
    // One worker, kept busy until the job is cancelled: its runner cannot begin.
    runtime::Runtime rt(1);
    // If an assertion returns early, destroying this promise also makes the future ready, so the
    // blocked worker is not left waiting.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    asio::post(rt.executor(), [released, &busy] {
      busy.set_value();
      released.wait();
    });
    // Only once the handler reports that it occupies the single worker is it certain that the
    // runner posted next must queue behind it.
    busy.get_future().wait();
    auto id = (*manager)->start_job("import_ev", "me", {{"gpx_file", "g"}}, "", rt.executor());
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE((*manager)->cancel_job(*id));
    release.set_value();
    // The runner now gets its turn and must do nothing.
    std::promise<void> after;
    // Posted behind the runner on the same single worker, this handler marks that the runner has
    // had its first turn. The pause after it leaves time for a process started by mistake to
    // create the marker.
    asio::post(rt.executor(), [&after] { after.set_value(); });
    after.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    JobRecord record = *(*manager)->get_job(*id);
    EXPECT_EQ(record.status, "cancelled");
    // Zero means that the job never started; the log likewise has no "Job started" entry.
    EXPECT_EQ(record.started_at_unix, 0);
    EXPECT_EQ(test_support::log_lines(record),
              (std::vector<std::string>{"info Job queued: import_ev", "warn Job cancelled by operator"}));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  ::unsetenv("ADMIN_DATA_DIR");
  ::unsetenv("OSM_IMPORTER_BIN");
}

TEST_F(AdminManagerJobsTest, AppendLogTrimsTo5000AndDirectAppendsDoNot) {
  const std::string id = start_ok("import_ev", {});
  // The job has to be final first, or its runner could still add entries and upset the counts
  // below.
  wait_final(id);  // queued, started, the error entry: 3 direct entries
  for (int i = 0; i < 4998; ++i) manager_->append_log(id, "info", "x");
  EXPECT_EQ(manager_->get_job(id)->logs.size(), 5000u);  // 3 + 4998, trimmed to 5000
  // 3 + 4998 makes 5001 entries, so exactly one is dropped, the oldest: "Job queued". The second
  // entry is now at the front.
  EXPECT_EQ(manager_->get_job(id)->logs.front().message, "Job started");
  // Two more entries push out the two oldest, so these land at indexes 4998 and 4999. The long
  // line is also cut to 1500 bytes plus dots on its way in.
  manager_->append_log_lines(id, "error", {std::string(2000, 'b'), "last"});
  JobRecord record = *manager_->get_job(id);
  ASSERT_EQ(record.logs.size(), 5000u);
  EXPECT_EQ(record.logs[4998].message, std::string(1500, 'b') + "...");
  EXPECT_EQ(record.logs[4999].level, "error");
  EXPECT_EQ(record.logs[4999].message, "last");
  manager_->append_log("no-such-job", "info", "skipped");  // silently skipped
}

}  // namespace
}  // namespace ostrane::admin
