// The admin service's handlers in process: job methods and their reply
// texts, health with and without a graph, the service log with its clamps,
// and the creation failure.
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/admin_service.h"
#include "ostrane/routing/graph_manager.h"
#include "proto/admin.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/admin/admin_fixture.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace ostrane::admin {
namespace {

using test_support::AdminFixture;

// The fixture puts a real AdminServiceImpl on top of the fixture's job manager, a graph manager
// that starts with nothing loaded, and a log buffer of 6000 entries. The helpers build a request,
// run the coroutine handler to its end and unwrap the reply, so the tests can read as plain calls.
class AdminServiceTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // The base setup comes first because the service is built from its manager_. The test keeps
    // its own handle to the log buffer: lines pushed into log_buffer_ after this point are still
    // seen by the service.
    service_ = std::make_shared<AdminServiceImpl>(manager_, graph_, log_buffer_);
  }
  void TearDown() override {
    // The variable belongs to the whole process, so a value left behind would steer later tests
    // that load charging stations.
    AdminFixture::TearDown();
    ::unsetenv("CHARGER_OVERLAY_MANIFEST");
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    // Blocks the test thread until the handler has finished, so a request that lives on a helper's
    // stack outlives the coroutine that uses it.
    return rt_.block_on(std::move(operation));
  }

  ::admin::StartJobResponse start_job(const std::string& type, const std::string& token,
                                      std::map<std::string, std::string> parameters = {}) {
    ::admin::StartJobRequest request;
    request.set_job_type(type);
    request.set_confirm_token(token);
    for (auto& [k, v] : parameters) (*request.mutable_parameters())[k] = v;
    // A refused job is still a successful call with accepted set to false, which is why the result
    // can be unwrapped here without a check.
    return run(service_->start_job(request)).value();
  }

  ::admin::CancelJobResponse cancel_job(const std::string& id, const std::string& token) {
    ::admin::CancelJobRequest request;
    request.set_job_id(id);
    request.set_confirm_token(token);
    // As in start_job, a refusal arrives inside the reply and not as an error, so value() holds
    // for both outcomes.
    return run(service_->cancel_job(request)).value();
  }

  ::admin::GetJobResponse get_job(const std::string& id) {
    ::admin::GetJobRequest request;
    request.set_job_id(id);
    return run(service_->get_job(request)).value();
  }

  std::shared_ptr<routing::GraphManager> graph_ = std::make_shared<routing::GraphManager>();
  ServiceLogBuffer log_buffer_{6000};
  std::shared_ptr<AdminServiceImpl> service_;
};

TEST_F(AdminServiceTest, JobMethodsAnswerInTheReply) {
  ::admin::StartJobResponse refused = start_job("import_osm", "proceed");
  // The token is compared by case: "proceed" is refused, and no job id is handed out.
  EXPECT_FALSE(refused.accepted());
  EXPECT_EQ(refused.message(), "Confirm token required: use PROCEED");
  EXPECT_EQ(refused.job_id(), "");

  ::admin::StartJobResponse accepted = start_job("import_osm", "PROCEED");  // no "file": fails in its runner
  EXPECT_TRUE(accepted.accepted());
  EXPECT_EQ(accepted.message(), "Job accepted");
  // The first accepted job gets number 1, so the refused request before it used up no number.
  EXPECT_TRUE(accepted.job_id().ends_with("-1")) << accepted.job_id();
  // The reply comes back before the job has run. Without this wait the status below could still be
  // that of a job in progress.
  wait_final(accepted.job_id());

  ::admin::GetJobResponse job = get_job(accepted.job_id());
  EXPECT_TRUE(job.found());
  EXPECT_EQ(job.job_id(), accepted.job_id());
  EXPECT_EQ(job.job_type(), "import_osm");
  EXPECT_EQ(job.status(), "failed");
  // The helper sets no requester, and the job is then recorded under "unknown".
  EXPECT_EQ(job.requested_by(), "unknown");
  // The job failed while its command was being built, so there is no process exit code and -1
  // stands in its place.
  EXPECT_EQ(job.exit_code(), -1);
  EXPECT_EQ(job.message(), "Missing required parameter 'file'");
  // The three entries are queued, started and the error. No "Executing" entry appears, since there
  // was no command to run.
  ASSERT_EQ(job.logs_size(), 3);
  EXPECT_EQ(job.logs(0).level(), "info");
  EXPECT_EQ(job.logs(0).message(), "Job queued: import_osm");
  EXPECT_EQ(job.logs(0).unix_time(), job.created_at_unix());
  EXPECT_EQ(job.logs(2).level(), "error");

  ::admin::GetJobResponse unknown = get_job(" Job-1 ");
  EXPECT_FALSE(unknown.found());
  // The id comes back exactly as asked for, blanks and capitals included.
  EXPECT_EQ(unknown.job_id(), " Job-1 ");
  EXPECT_EQ(unknown.message(), "Job not found");
  // An unknown job reports -1 and not 0, so its reply cannot be read as a job that ended well.
  EXPECT_EQ(unknown.exit_code(), -1);
  EXPECT_EQ(unknown.logs_size(), 0);
  EXPECT_EQ(unknown.status(), "");

  // The trailing blank makes the token wrong. The job has already ended, yet the answer is about
  // the token, so the token is checked before the job is looked up.
  EXPECT_EQ(cancel_job(accepted.job_id(), "PROCEED ").message(), "Confirm token required: PROCEED");
  ::admin::CancelJobResponse finished = cancel_job(accepted.job_id(), "PROCEED");
  EXPECT_FALSE(finished.success());
  EXPECT_EQ(finished.message(), "Job not running or not found");

  // The pause keeps the child running long enough for the cancel request below to find a job that
  // is still active.
  use_importer("sleep 0.3\n");
  // An empty token is enough for import_ev, while import_osm above was refused without the right
  // one.
  const std::string running = start_job("import_ev", "", {{"gpx_file", "g"}}).job_id();
  ::admin::CancelJobResponse cancelled = cancel_job(running, "PROCEED");
  EXPECT_TRUE(cancelled.success());
  EXPECT_EQ(cancelled.message(), "Job cancelled");

  ::admin::ListJobsRequest list;
  // The largest 32-bit unsigned value must neither wrap to a negative count nor fail. It simply
  // yields the two jobs that exist.
  list.set_max_results(4294967295u);
  ::admin::ListJobsResponse jobs = run(service_->list_jobs(list)).value();
  ASSERT_EQ(jobs.jobs_size(), 2);
  // Jobs are listed newest first, so the cancelled import_ev job stands before the import_osm job
  // started earlier.
  EXPECT_EQ(jobs.jobs(0).job_id(), running);
  EXPECT_EQ(jobs.jobs(0).status(), "cancelled");
  EXPECT_EQ(jobs.jobs(0).job_type(), "import_ev");
  EXPECT_EQ(jobs.jobs(1).job_id(), accepted.job_id());
  EXPECT_EQ(jobs.jobs(1).requested_by(), "unknown");
  EXPECT_GT(jobs.jobs(1).finished_at_unix(), 0);
}

TEST_F(AdminServiceTest, HealthWithAndWithoutAGraph) {
  ::admin::GetHealthResponse bare = run(service_->get_health({})).value();
  // Having no graph is a normal state: the service still counts as healthy, and only the message
  // and the graph fields tell the difference.
  EXPECT_TRUE(bare.healthy());
  EXPECT_EQ(bare.message(), "Ostrane up (no routing graph loaded yet)");
  EXPECT_EQ(bare.version(), "0.1.0");
  // The two clocks are read at different moments, so two seconds of difference are allowed.
  EXPECT_NEAR(bare.timestamp(), unix_now(), 2);
  EXPECT_FALSE(bare.flag_5());
  EXPECT_FALSE(bare.graph_loaded());
  EXPECT_EQ(bare.charging_station_count(), 0);
  EXPECT_EQ(bare.active_artifact_id(), "");

  routing::test_support::write_chain_graph(dir_.file("g.bin"), 3);
  ASSERT_TRUE(run(graph_->load_mapped_graph(dir_.file("g.bin"))).ok());
  using namespace routing_store::testing;
  // The two records differ in their first argument alone. Both must be counted although the other
  // values are equal.
  const std::vector<routing_store::ChargerOverlayRecord> records = {make_charger_record(1, 47, 8),
                                                                    make_charger_record(2, 47, 8)};
  // The manifest names its records file by bare name, so both files are written to the same
  // directory.
  ASSERT_TRUE(write_text_file(dir_.file("records.json"), charger_overlay_records_json(records)).ok());
  ASSERT_TRUE(write_text_file(dir_.file("overlay.json"),
                              charger_overlay_manifest_json(make_charger_overlay_manifest("records.json")))
                  .ok());
  ::setenv("CHARGER_OVERLAY_MANIFEST", dir_.file("overlay.json").c_str(), 1);
  // The manifest path is taken from the environment, so the variable has to be set before this
  // call.
  ASSERT_TRUE(run(graph_->load_charging_stations()).ok());

  ::admin::GetHealthResponse loaded = run(service_->get_health({})).value();
  EXPECT_EQ(loaded.message(), "Ostrane healthy (routing graph loaded)");
  EXPECT_TRUE(loaded.graph_loaded());
  EXPECT_EQ(loaded.charging_station_count(), 2);
}

TEST_F(AdminServiceTest, ServiceLogsClampTheCountAndCopyLinesUnchanged) {
  // Fills the buffer exactly to its capacity, so nothing is pushed out. Line i carries the time
  // 1000 + i, which puts the last line, 5999, at 6999.
  for (int i = 0; i < 6000; ++i) log_buffer_.push({"INFO", "ostrane::t", "line " + std::to_string(i), 1000 + i});
  struct Case {
    int32_t max_lines;
    int want;
  };
  // Zero and negative counts take the default of 400, counts from 1 to 5000 are used as given, and
  // 100,000 is cut to 5000.
  for (const Case& c : std::vector<Case>{{0, 400}, {-7, 400}, {1, 1}, {4999, 4999}, {5000, 5000}, {100'000, 5000}}) {
    ::admin::GetServiceLogsRequest request;
    request.set_max_lines(c.max_lines);
    ::admin::GetServiceLogsResponse response = run(service_->get_service_logs(request)).value();
    ASSERT_EQ(response.lines_size(), c.want) << c.max_lines;
    EXPECT_EQ(response.capacity(), 6000) << c.max_lines;
    // This is the number of lines held, not the number returned, so it stays at 6000 however few
    // lines were asked for.
    EXPECT_EQ(response.buffered_count(), 6000) << c.max_lines;
    const ::admin::ServiceLogLine& last = response.lines(c.want - 1);
    EXPECT_EQ(last.message(), "line 5999") << c.max_lines;
    EXPECT_EQ(last.unix_ms(), 6999) << c.max_lines;
    EXPECT_EQ(last.level(), "INFO");
    EXPECT_EQ(last.target(), "ostrane::t");
    EXPECT_EQ(response.lines(0).message(), "line " + std::to_string(6000 - c.want)) << c.max_lines;
  }
}

// The text is the manager's outermost message only; the operating
// system's cause is logged on a line of its own.
TEST(AdminServiceCreateTest, FailureTextNamesTheManagerAndTheCauseIsLogged) {
  ostrane_test::TempDir dir;
  // A regular file where a parent directory is needed makes the creation fail with "Not a
  // directory" for every user, root included. A permission error would not do that.
  std::ofstream(dir.file("file")) << "x";
  ::setenv("ADMIN_DATA_DIR", dir.file("file/admin").c_str(), 1);
  // The capture has to exist before create() runs, since the line it looks for is logged during
  // that call.
  ostrane_test::LogCapture logs("ostrane::admin", "error");
  auto service = AdminServiceImpl::create(std::make_shared<routing::GraphManager>(), ServiceLogBuffer(100));
  ::unsetenv("ADMIN_DATA_DIR");
  // The variable is already unset at this point, so a failed assertion that leaves the test early
  // does not pass it on to other tests.
  ASSERT_FALSE(service.ok());
  const std::string text =
      "Failed to initialize admin manager: Failed to create admin artifact directory " + dir.file("file/admin/graph_artifacts");
  EXPECT_EQ(service.error().what(), text);
  // The debug form is the same text in quotes. It too leaves out the system's cause, which appears
  // only in the logged line below.
  EXPECT_EQ(service.error().debug(), "\"" + text + "\"");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR " + text + ": Not a directory (os error 20)"});
}

}  // namespace
}  // namespace ostrane::admin
