// Fixture of the admin tests: a runtime for the job runners, a temporary
// directory as ADMIN_DATA_DIR, a manager over it, small bash scripts that
// stand in for the importer and the deploy script, and waits for a job to
// reach a state.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/admin_manager.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane::admin::test_support {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names of the entries of `dir`.
inline std::set<std::string> directory_names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

using ostrane_test::eventually;

inline bool is_final(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

// "level message" of every log entry, oldest first.
inline std::vector<std::string> log_lines(const JobRecord& record) {
  std::vector<std::string> lines;
  for (const JobLogEntry& entry : record.logs) lines.push_back(entry.level + " " + entry.message);
  return lines;
}

class AdminFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ::setenv("ADMIN_DATA_DIR", dir_.file("admin").c_str(), 1);
    auto manager = AdminManager::create();
    ASSERT_TRUE(manager.ok()) << manager.error().debug();
    manager_ = std::move(manager.value());
  }

  void TearDown() override {
    // Jobs still running would outlive the runtime: wait for them first.
    for (const JobRecord& job : manager_ ? manager_->list_jobs(1000) : std::vector<JobRecord>{}) {
      EXPECT_TRUE(eventually([&] { return is_final(manager_->get_job(job.job_id)->status); })) << job.job_id;
    }
    for (const char* name : {"ADMIN_DATA_DIR", "OSM_IMPORTER_BIN", "DEPLOY_SCRIPT_PATH"}) ::unsetenv(name);
  }

  // An executable bash script `name` in the temporary directory.
  std::string write_script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << "#!/bin/bash\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Makes `body` the importer program.
  std::string use_importer(const std::string& body) {
    const std::string path = write_script("importer.sh", body);
    ::setenv("OSM_IMPORTER_BIN", path.c_str(), 1);
    return path;
  }

  common::Result<std::string> start(const std::string& type, const JobParameters& parameters,
                                    const std::string& token = "PROCEED", const std::string& requested_by = "tester") {
    return manager_->start_job(type, requested_by, parameters, token, rt_.executor());
  }

  // Starts a job that must be accepted; its id.
  std::string start_ok(const std::string& type, const JobParameters& parameters) {
    auto id = start(type, parameters);
    EXPECT_TRUE(id.ok()) << id.error().what();
    return id.ok() ? id.value() : std::string();
  }

  // The record once its status is final.
  JobRecord wait_final(const std::string& job_id) {
    EXPECT_TRUE(eventually([&] { return is_final(manager_->get_job(job_id)->status); })) << job_id;
    return *manager_->get_job(job_id);
  }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"ostrane_admin"};
  std::shared_ptr<AdminManager> manager_;
};

}  // namespace ostrane::admin::test_support
