// admin.AdminService through the real server: health, a deploy job run to
// its end by a script standing in for the deploy tool, the service log, and
// the start-up failure when the admin data cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "proto/admin.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

TEST(AdminBinaryTest, HealthJobsAndServiceLogs) {
  ostrane_test::TempDir dir;
  const std::string script = dir.file("deploy.sh");
  std::ofstream(script) << "echo deploying \"$@\"\necho warning >&2\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  testing::ServerProcess server({{"DEPLOY_SCRIPT_PATH", script}, {"OSTRANE_LOG", "info"}});
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  auto stub = ::admin::AdminService::NewStub(testing::loopback_channel(server.port()));

  {
    grpc::ClientContext ctx;
    ::admin::GetHealthResponse health;
    ASSERT_TRUE(stub->GetHealth(&ctx, {}, &health).ok());
    EXPECT_TRUE(health.healthy());
    EXPECT_FALSE(health.graph_loaded());
    EXPECT_EQ(health.message(), "Ostrane up (no routing graph loaded yet)");
  }

  ::admin::StartJobRequest start;
  start.set_job_type("deploy_ostrane");
  start.set_confirm_token("PROCEED");
  std::string job_id;
  {
    grpc::ClientContext ctx;
    ::admin::StartJobResponse started;
    ASSERT_TRUE(stub->StartJob(&ctx, start, &started).ok());
    ASSERT_TRUE(started.accepted()) << started.message();
    job_id = started.job_id();
  }
  ::admin::GetJobResponse job;
  ostrane_test::eventually([&] {
    grpc::ClientContext ctx;
    ::admin::GetJobRequest get;
    get.set_job_id(job_id);
    EXPECT_TRUE(stub->GetJob(&ctx, get, &job).ok());
    return job.status() != "queued" && job.status() != "running";
  });
  EXPECT_EQ(job.status(), "succeeded");

  start.set_confirm_token("proceed");  // the word is exact
  {
    grpc::ClientContext ctx;
    ::admin::StartJobResponse refused;
    ASSERT_TRUE(stub->StartJob(&ctx, start, &refused).ok());
    EXPECT_FALSE(refused.accepted());
    EXPECT_EQ(refused.message(), "Confirm token required: use PROCEED");
  }
  {
    grpc::ClientContext ctx;
    ::admin::GetServiceLogsResponse logs;
    ASSERT_TRUE(stub->GetServiceLogs(&ctx, {}, &logs).ok());
    EXPECT_EQ(logs.capacity(), 4000);
    EXPECT_GT(logs.lines_size(), 0);  // at least the start-up lines at INFO
  }
}

// The Error line holds the outermost messages only, exactly; the operating
// system's cause is on a log line of its own before it.
TEST(AdminBinaryTest, DataDirectoryThatCannotBeCreatedEndsStartUp) {
  ostrane_test::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  testing::RunOptions options;
  options.args = {"--bind-address", "127.0.0.1:0"};
  options.env = {{"ADMIN_DATA_DIR", dir.file("file/admin")}, {"NO_COLOR", "1"}, {"USE_GPSD", "false"}};
  const testing::RunResult run = testing::run_binary(OSTRANE_BINARY, options);
  EXPECT_EQ(run.exit_status, 1);
  const std::string directory = dir.file("file/admin/graph_artifacts");
  EXPECT_EQ(run.err, "Error: \"Failed to initialize admin service: Failed to initialize admin manager: "
                     "Failed to create admin artifact directory " + directory + "\"\n");
  EXPECT_NE(run.out.find(" ERROR ostrane::admin: Failed to initialize admin manager: Failed to create admin artifact "
                         "directory " + directory + ": Not a directory (os error 20)\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace ostrane
