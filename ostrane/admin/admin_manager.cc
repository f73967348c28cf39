#include "ostrane/admin/admin_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <asio/strand.hpp>
#include <fmt/format.h>

#include "common/env.h"
#include "common/file.h"
#include "common/text.h"
#include "ostrane/admin/active_pointer.h"
#include "ostrane/admin/admin_errors.h"
#include "ostrane/admin/job_command.h"
#include "ostrane/admin/job_runner.h"
#include "ostrane/base/state_file_aside.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane::admin {
namespace {

constexpr const char* admin_log_target = "ostrane::admin_manager";

// The artifact store with no artifacts, in the store file's layout.
constexpr std::string_view empty_artifact_store = "{\n  \"artifacts\": []\n}";

constexpr std::string_view status_queued = "queued";
constexpr std::string_view status_running = "running";

// Creates `path` holding the empty store, unless something of that name
// exists already: then it is left alone, whatever it is. Exclusive creation
// means no check-then-write race can replace an operator's store.
common::Result<void> create_store_if_missing(const std::string& path) {
  common::FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, common::private_file_mode));
  if (!fd.valid()) {
    if (errno == EEXIST) return common::Ok{};
    return os_error(errno);
  }
  int error_number = common::write_all(fd.get(), empty_artifact_store);
  if (error_number == 0 && ::fsync(fd.get()) != 0) error_number = errno;
  fd = common::FileDescriptor();
  if (error_number == 0) error_number = common::sync_directory_of(path);
  if (error_number != 0) {
    ::unlink(path.c_str());  // ours, and not a usable store: leave no half-written file
    return os_error(error_number);
  }
  return common::Ok{};
}

// Every field of `record` but its log, which a listing never shows and which
// may hold thousands of entries.
JobRecord without_logs(const JobRecord& record) {
  JobRecord copy;
  copy.job_id = record.job_id;
  copy.job_type = record.job_type;
  copy.status = record.status;
  copy.requested_by = record.requested_by;
  copy.message = record.message;
  copy.created_at_unix = record.created_at_unix;
  copy.started_at_unix = record.started_at_unix;
  copy.finished_at_unix = record.finished_at_unix;
  copy.exit_code = record.exit_code;
  return copy;
}

// REQUIRES: the job-table lock held.
void push_trimmed(JobRecord& record, std::string_view level, std::vector<std::string> messages) {
  const int64_t now = unix_now();
  for (std::string& message : messages) record.logs.push_back({std::string(level), std::move(message), now});
  while (record.logs.size() > job_log_max_entries) record.logs.pop_front();
}

// REQUIRES: the job-table lock held.
void push_one(JobRecord& record, std::string_view level, std::string message) {
  std::vector<std::string> messages;
  messages.push_back(std::move(message));
  push_trimmed(record, level, std::move(messages));
}

}  // namespace

int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(common::truncate_utf8(text, limit));
  out += "...";
  return out;
}

AdminManager::AdminManager(std::string data_dir, std::string artifacts_dir, std::string store_path)
    : data_dir_(std::move(data_dir)), artifacts_dir_(std::move(artifacts_dir)), store_path_(std::move(store_path)) {}

common::Result<std::shared_ptr<AdminManager>> AdminManager::create() {
  const std::filesystem::path data_dir = common::env_var("ADMIN_DATA_DIR").value_or("admin_data");
  const std::string artifacts_dir = (data_dir / "graph_artifacts").string();
  const std::string store_path = (data_dir / artifact_store_file_name).string();

  // Artifacts may be copies of files only some users may read: the
  // directories are the server user's alone (an artifact directory made
  // more open by an earlier version is closed again), and every file in
  // them is written 0600.
  if (const int error_number = common::make_private_directory(artifacts_dir); error_number != 0) {
    return common::Error(fmt::format("{} (os error {})", std::error_code(error_number, std::system_category()).message(), error_number))
        .context("Failed to create admin artifact directory " + artifacts_dir);
  }
  // Temporary files of copies and store writes that a power cut interrupted.
  common::remove_temporary_siblings(data_dir.string());
  common::remove_temporary_siblings(artifacts_dir);
  auto store = create_store_if_missing(store_path);
  if (!store.ok()) return std::move(store).error().context("Failed to initialize " + store_path);

  std::shared_ptr<AdminManager> manager(new AdminManager(data_dir.string(), artifacts_dir, store_path));
  // A store that cannot be read would fail every artifact call until
  // repaired by hand: it is moved aside, and the server starts on an empty
  // one (the artifact files themselves stay where they are).
  // A read that failed for a passing cause leaves the store in place: the
  // next artifact call reads it again.
  if (auto read = manager->read_store_locked(); !read.ok() && !state_file_error_is_passing(read.error())) {
    if (!move_state_file_aside(store_path, "Graph artifact store", read.error().root_cause(), admin_log_target)) {
      return std::move(read).error().context("Failed to initialize " + store_path);
    }
    store = create_store_if_missing(store_path);
    if (!store.ok()) return std::move(store).error().context("Failed to initialize " + store_path);
  } else if (!read.ok()) {
    unreadable_state_file_at_start(store_path, "Graph artifact store", read.error(), admin_log_target);
  }
  common::make_private_file(store_path);
  check_active_pointer_at_start(manager->data_dir(), admin_log_target);
  return manager;
}

common::Result<std::string> AdminManager::start_job(std::string job_type, std::string requested_by,
                                                    JobParameters parameters, std::string_view confirm_token,
                                                    const asio::any_io_executor& executor) {
  if (job_type == "import_osm" || job_type == "deploy_ostrane") {
    if (confirm_token != confirmation_word) return common::Error("Confirm token required: use PROCEED");
  } else if (job_type != "import_ev") {
    return unsupported_job_type(job_type);
  }
  // Only accepted jobs take a number.
  const uint64_t n = next_job_id_.fetch_add(1);
  std::string job_id = fmt::format("job-{}-{}", unix_now(), n);

  JobRecord record;
  record.job_id = job_id;
  record.job_type = job_type;
  record.status = status_queued;
  record.requested_by = requested_by.empty() ? "unknown" : std::move(requested_by);
  record.created_at_unix = unix_now();
  record.logs.push_back({std::string(job_log_info), "Job queued: " + job_type, record.created_at_unix});
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.emplace(job_id, std::move(record));
    job_order_.push_back(job_id);
  }
  auto control = std::make_shared<RunnerControl>();
  {
    std::lock_guard lock(running_mu_);
    running_jobs_.emplace(job_id, control);
  }
  // Started after the entry is in: the runner removes it at its end. It may
  // run inline up to its first suspension, so no lock is held here. Its
  // own strand, which its output readers share.
  runtime::spawn(asio::make_strand(executor), run_job(shared_from_this(), job_id, std::move(job_type),
                                                      std::move(parameters), std::move(control)));
  return job_id;
}

bool AdminManager::cancel_job(const std::string& job_id) {
  std::lock_guard running(running_mu_);
  auto entry = running_jobs_.find(job_id);
  if (entry == running_jobs_.end()) return false;
  // Stop the runner first, before the status is looked at.
  entry->second->cancelled.store(true);
  running_jobs_.erase(entry);

  std::lock_guard jobs(jobs_mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return false;
  JobRecord& record = it->second;
  if (record.status != status_queued && record.status != status_running) return false;
  record.status = "cancelled";
  record.finished_at_unix = unix_now();
  push_one(record, job_log_warn, "Job cancelled by operator");
  return true;
}

std::optional<JobRecord> AdminManager::get_job(const std::string& job_id) const {
  std::lock_guard lock(jobs_mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<JobRecord> AdminManager::list_jobs(uint32_t max_results) const {
  const size_t limit = max_results == 0 ? 100 : std::min<size_t>(max_results, 1000);
  std::vector<JobRecord> out;
  std::lock_guard lock(jobs_mu_);
  const size_t looked_at = std::min(limit, job_order_.size());
  out.reserve(looked_at);
  for (size_t i = 0; i < looked_at; ++i) {
    auto it = jobs_.find(job_order_[job_order_.size() - 1 - i]);
    if (it != jobs_.end()) out.push_back(without_logs(it->second));
  }
  return out;
}

void AdminManager::append_log(const std::string& job_id, std::string_view level, std::string message) {
  std::vector<std::string> messages;
  messages.push_back(std::move(message));
  append_log_lines(job_id, level, std::move(messages));
}

void AdminManager::append_log_lines(const std::string& job_id, std::string_view level,
                                    std::vector<std::string> messages) {
  for (std::string& message : messages) {
    if (message.size() > job_log_message_limit) message = truncate(message, job_log_message_limit);
  }
  std::lock_guard lock(jobs_mu_);
  auto it = jobs_.find(job_id);
  if (it != jobs_.end()) push_trimmed(it->second, level, std::move(messages));
}

JobRecord* AdminManager::find_with_status(const std::string& job_id, std::string_view status) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.status != status) return nullptr;
  return &it->second;
}

bool AdminManager::mark_running(const std::string& job_id) {
  std::lock_guard lock(jobs_mu_);
  JobRecord* record = find_with_status(job_id, status_queued);
  if (record == nullptr) return false;
  record->status = status_running;
  record->started_at_unix = unix_now();
  record->logs.push_back({std::string(job_log_info), "Job started", unix_now()});
  return true;
}

bool AdminManager::append_log_if_running(const std::string& job_id, std::string_view level, std::string message) {
  if (message.size() > job_log_message_limit) message = truncate(message, job_log_message_limit);
  std::lock_guard lock(jobs_mu_);
  JobRecord* record = find_with_status(job_id, status_running);
  if (record == nullptr) return false;
  push_one(*record, level, std::move(message));
  return true;
}

void AdminManager::finish_job(const std::string& job_id, bool exited_normally, int32_t exit_code) {
  std::lock_guard lock(jobs_mu_);
  JobRecord* record = find_with_status(job_id, status_running);
  if (record == nullptr) return;  // cancelled meanwhile: stays as it is
  record->exit_code = exit_code;
  record->finished_at_unix = unix_now();
  // The runner has drained the output: this entry is the log's last, and
  // the log keeps at most its cap with it.
  if (exited_normally && exit_code == 0) {
    record->status = "succeeded";
    push_one(*record, job_log_info, "Job finished successfully");
  } else {
    record->status = "failed";
    record->message = fmt::format("Command failed with exit code {}", exit_code);
    push_one(*record, job_log_error, record->message);
  }
}

void AdminManager::fail_job(const std::string& job_id, const std::string& text) {
  std::lock_guard lock(jobs_mu_);
  JobRecord* record = find_with_status(job_id, status_running);
  if (record == nullptr) return;
  record->status = "failed";
  record->message = text;
  record->finished_at_unix = unix_now();
  push_one(*record, job_log_error, text);
}

void AdminManager::remove_running(const std::string& job_id) {
  std::lock_guard lock(running_mu_);
  running_jobs_.erase(job_id);
}

}  // namespace ostrane::admin
