/*
 * Answers the health, job and service-log calls of the admin gRPC service, builds the service at
 * start-up and binds its calls, the graph artifact ones included, to their gRPC paths. A call
 * enters through its row in the method table, which passes the request by value to a coroutine
 * here; that asks the admin manager, the graph manager or the log buffer and copies the answer
 * into a protobuf reply. The methods are const and keep no state of their own between calls. A
 * refused or unknown job is reported in the reply's fields, so the caller must read those as well
 * as the gRPC status.
 */
#include "ostrane/admin/admin_service.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/routing/graph_manager.h"

namespace ostrane::admin {
namespace {

constexpr const char* service_version = "0.1.0";
constexpr const char* admin_log_target = "ostrane::admin";

// Counts are size_t here but int32 in the replies. The comparison is done in size_t before the
// cast, so a count too large stops at the top instead of wrapping negative: 3000000000 becomes
// 2147483647, while 12 stays 12.
int32_t saturated_int32(size_t n) {
  return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max()));
}

// The short form used for job lists. It leaves out the exit code, the message and the log lines,
// which only job_response sends, so a list stays small however much its jobs have logged.
void fill_summary(const JobRecord& record, ::admin::JobSummary& summary) {
  summary.set_job_id(record.job_id);
  summary.set_job_type(record.job_type);
  summary.set_status(record.status);
  summary.set_created_at_unix(record.created_at_unix);
  summary.set_started_at_unix(record.started_at_unix);
  summary.set_finished_at_unix(record.finished_at_unix);
  summary.set_requested_by(record.requested_by);
}

::admin::GetJobResponse job_response(const JobRecord& record) {
  ::admin::GetJobResponse response;
  // Set only on this path; the not-found reply in get_job leaves the field at its default of
  // false, which is how a client tells the two apart.
  response.set_found(true);
  response.set_job_id(record.job_id);
  response.set_job_type(record.job_type);
  response.set_status(record.status);
  response.set_requested_by(record.requested_by);
  response.set_created_at_unix(record.created_at_unix);
  response.set_started_at_unix(record.started_at_unix);
  response.set_finished_at_unix(record.finished_at_unix);
  response.set_exit_code(record.exit_code);
  response.set_message(record.message);
  response.mutable_logs()->Reserve(static_cast<int>(record.logs.size()));
  for (const JobLogEntry& entry : record.logs) {
    ::admin::JobLogLine* line = response.add_logs();
    line->set_unix_time(entry.timestamp_unix);
    line->set_level(entry.level);
    line->set_message(entry.message);
  }
  return response;
}

}  // namespace

// Both managers are dereferenced by the methods without a null test, so the caller must pass
// non-null handles.
AdminServiceImpl::AdminServiceImpl(std::shared_ptr<AdminManager> manager,
                                   std::shared_ptr<routing::GraphManager> graph_manager, ServiceLogBuffer log_buffer)
    : manager_(std::move(manager)), graph_manager_(std::move(graph_manager)), log_buffer_(std::move(log_buffer)) {}

common::Result<std::shared_ptr<const AdminServiceImpl>> AdminServiceImpl::create(
    std::shared_ptr<routing::GraphManager> graph_manager, ServiceLogBuffer log_buffer) {
  auto manager = AdminManager::create();
  if (!manager.ok()) {
    // The start-up Error line carries the outermost message only; the
    // operating system's cause is logged here, on a line of its own.
    const std::string failed = "Failed to initialize admin manager: ";
    LOG_ERROR(admin_log_target, failed + manager.error().chain_text());
    // The caller gets only the outermost message, with the same prefix as the log line, so the two
    // can be matched.
    return common::Error::from_text(failed + manager.error().what());
  }
  return std::make_shared<const AdminServiceImpl>(std::move(manager.value()), std::move(graph_manager),
                                                  std::move(log_buffer));
}

asio::awaitable<common::Result<::admin::GetHealthResponse, grpc::Status>> AdminServiceImpl::get_health(
    ::admin::GetHealthRequest /*request*/) const {
  // One read after the other, never holding both locks.
  const bool graph_loaded = co_await graph_manager_->has_mapped_graph();
  const size_t station_count = co_await graph_manager_->charging_station_count();
  ::admin::GetHealthResponse response;
  // Healthy means that the server answers. It stays true with no graph loaded; a client that needs
  // routing must look at graph_loaded.
  response.set_healthy(true);
  response.set_message(graph_loaded ? "Ostrane healthy (routing graph loaded)"
                                    : "Ostrane up (no routing graph loaded yet)");
  response.set_version(service_version);
  response.set_timestamp(unix_now());
  response.set_graph_loaded(graph_loaded);
  response.set_charging_station_count(saturated_int32(station_count));
  // An unreadable store shows as no active artifact.
  common::Result<std::string> active_id = co_await manager_->active_artifact_id();
  // The field is left unset when the read fails, so the health call still succeeds without it.
  if (active_id) response.set_active_artifact_id(std::move(active_id).value());
  co_return response;
}

asio::awaitable<common::Result<::admin::ListJobsResponse, grpc::Status>> AdminServiceImpl::list_jobs(
    ::admin::ListJobsRequest request) const {
  ::admin::ListJobsResponse response;
  // The requested maximum goes to the manager unchanged, so any default or cap for it has to be
  // applied there.
  for (const JobRecord& record : manager_->list_jobs(request.max_results())) fill_summary(record, *response.add_jobs());
  co_return response;
}

namespace {

// Jobs are kept in memory and their parameters become command arguments.
limits::Check check_job_request(const ::admin::StartJobRequest& request) {
  using namespace limits;
  if (Check c = check_text("job_type", request.job_type(), max_text_bytes); !c) return c;
  if (Check c = check_text("requested_by", request.requested_by(), max_text_bytes); !c) return c;
  // The count is checked before the loop, so an oversized map is refused without walking its
  // entries.
  if (Check c = check_count("parameters", size_t(request.parameters_size()), max_job_parameters); !c) return c;
  for (const auto& [key, value] : request.parameters()) {
    // Key and value are each held to the limit on their own, not to a shared total, and both are
    // reported under the field name "parameters".
    if (Check c = check_text("parameters", key, max_job_parameter_bytes); !c) return c;
    if (Check c = check_text("parameters", value, max_job_parameter_bytes); !c) return c;
  }
  return common::Ok{};
}

}  // namespace

asio::awaitable<common::Result<::admin::StartJobResponse, grpc::Status>> AdminServiceImpl::start_job(
    ::admin::StartJobRequest request) const {
  // Must stay ahead of the start_job call below, which moves the job type and requester out of the
  // request; checked afterwards, they could no longer be relied on to hold the caller's text.
  OSTRANE_CHECK_LIMIT(check_job_request(request));
  JobParameters parameters(request.parameters().begin(), request.parameters().end());
  // The confirmation word is handed on rather than compared here, unlike in cancel_job, so a
  // refusal over it comes back as this call's error. The last argument is the executor this
  // coroutine runs on.
  auto job_id = manager_->start_job(std::move(*request.mutable_job_type()), std::move(*request.mutable_requested_by()),
                                    std::move(parameters), request.confirm_token(),
                                    co_await asio::this_coro::executor);
  ::admin::StartJobResponse response;
  if (!job_id.ok()) {
    // A refusal is still a normal reply: accepted keeps its default of false, job_id stays empty
    // and the message carries the reason.
    response.set_message(job_id.error().what());
    co_return response;
  }
  response.set_accepted(true);
  response.set_message("Job accepted");
  response.set_job_id(std::move(job_id.value()));
  co_return response;
}

asio::awaitable<common::Result<::admin::GetJobResponse, grpc::Status>> AdminServiceImpl::get_job(
    ::admin::GetJobRequest request) const {
  auto record = manager_->get_job(request.job_id());
  if (record) co_return job_response(*record);
  ::admin::GetJobResponse response;
  response.set_job_id(request.job_id());
  // An unset exit code would read as 0, the usual sign of success, so an unknown job gets -1.
  response.set_exit_code(-1);
  response.set_message("Job not found");
  co_return response;
}

asio::awaitable<common::Result<::admin::CancelJobResponse, grpc::Status>> AdminServiceImpl::cancel_job(
    ::admin::CancelJobRequest request) const {
  ::admin::CancelJobResponse response;
  // The word is compared before the manager is called, so a request without it changes nothing and
  // learns nothing about whether the job exists.
  if (request.confirm_token() != confirmation_word) {
    response.set_message(std::string(confirm_token_required));
  } else if (manager_->cancel_job(request.job_id())) {
    response.set_success(true);
    response.set_message("Job cancelled");
  } else {
    // The manager's answer is only tested for true or false here, so a finished job and an unknown
    // id share one text.
    response.set_message("Job not running or not found");
  }
  co_return response;
}

asio::awaitable<common::Result<::admin::GetServiceLogsResponse, grpc::Status>> AdminServiceImpl::get_service_logs(
    ::admin::GetServiceLogsRequest request) const {
  const int32_t asked = request.max_lines();
  // Values below 1 are caught before the cast to size_t, where -1 would turn into a huge number
  // and be cut to max_tail instead of getting the default. So 0 and -1 give 400, 250 gives 250,
  // and anything above max_tail gives max_tail.
  const size_t count = asked < 1 ? 400 : std::min<size_t>(static_cast<size_t>(asked), ServiceLogBuffer::max_tail);
  ServiceLogTail tail = log_buffer_.tail(count);
  ::admin::GetServiceLogsResponse response;
  response.mutable_lines()->Reserve(static_cast<int>(tail.lines.size()));
  for (BufferedLogLine& line : tail.lines) {
    ::admin::ServiceLogLine* out = response.add_lines();
    out->set_unix_ms(line.unix_ms);
    // The tail is this call's own local object and is not read again after the loop, so its
    // strings can be moved into the reply.
    out->set_level(std::move(line.level));
    out->set_target(std::move(line.target));
    out->set_message(std::move(line.message));
  }
  response.set_capacity(saturated_int32(tail.capacity));
  // Capacity and held count come from the tail result, not from the number of lines sent, so a
  // client can see when more lines are buffered than it asked for.
  response.set_buffered_count(saturated_int32(tail.held));
  co_return response;
}

// Each handler captures its own copy of the shared pointer. That matters because the member
// coroutines keep only a plain this pointer across their suspensions, so the service must outlive
// every running call. The request is moved into a by-value parameter, and so lives in the
// coroutine's frame after the handler has returned. The path strings must match the package,
// service and method names that clients call.
void AdminServiceImpl::register_rows(std::shared_ptr<const AdminServiceImpl> service, dispatch::MethodTable& table) {
  // In the service's declaration order.
  table.add_unary<::admin::GetHealthRequest, ::admin::GetHealthResponse>(
      "/admin.AdminService/GetHealth",
      [service](::admin::GetHealthRequest request) { return service->get_health(std::move(request)); });
  table.add_unary<::admin::ListJobsRequest, ::admin::ListJobsResponse>(
      "/admin.AdminService/ListJobs",
      [service](::admin::ListJobsRequest request) { return service->list_jobs(std::move(request)); });
  table.add_unary<::admin::StartJobRequest, ::admin::StartJobResponse>(
      "/admin.AdminService/StartJob",
      [service](::admin::StartJobRequest request) { return service->start_job(std::move(request)); });
  table.add_unary<::admin::GetJobRequest, ::admin::GetJobResponse>(
      "/admin.AdminService/GetJob",
      [service](::admin::GetJobRequest request) { return service->get_job(std::move(request)); });
  table.add_unary<::admin::CancelJobRequest, ::admin::CancelJobResponse>(
      "/admin.AdminService/CancelJob",
      [service](::admin::CancelJobRequest request) { return service->cancel_job(std::move(request)); });
  table.add_unary<::admin::UploadGraphArtifactRequest, ::admin::UploadGraphArtifactResponse>(
      "/admin.AdminService/UploadGraphArtifact", [service](::admin::UploadGraphArtifactRequest request) {
        return service->upload_graph_artifact(std::move(request));
      });
  table.add_unary<::admin::RegisterGraphArtifactRequest, ::admin::RegisterGraphArtifactResponse>(
      "/admin.AdminService/RegisterGraphArtifact", [service](::admin::RegisterGraphArtifactRequest request) {
        return service->register_graph_artifact(std::move(request));
      });
  // The only handler here that also takes a CallStop: list_graph_artifacts waits on it for reply
  // room when the store needs more than the call's reservation.
  table.add_unary<::admin::ListGraphArtifactsRequest, ::admin::ListGraphArtifactsResponse>(
      "/admin.AdminService/ListGraphArtifacts",
      [service](::admin::ListGraphArtifactsRequest request, dispatch::CallStop stop) {
        return service->list_graph_artifacts(std::move(request), std::move(stop));
      });
  table.add_unary<::admin::ActivateGraphArtifactRequest, ::admin::ActivateGraphArtifactResponse>(
      "/admin.AdminService/ActivateGraphArtifact", [service](::admin::ActivateGraphArtifactRequest request) {
        return service->activate_graph_artifact(std::move(request));
      });
  table.add_unary<::admin::ReloadGraphRequest, ::admin::ReloadGraphResponse>(
      "/admin.AdminService/ReloadGraph",
      [service](::admin::ReloadGraphRequest request) { return service->reload_graph(std::move(request)); });
  table.add_unary<::admin::GetServiceLogsRequest, ::admin::GetServiceLogsResponse>(
      "/admin.AdminService/GetServiceLogs",
      [service](::admin::GetServiceLogsRequest request) { return service->get_service_logs(std::move(request)); });
}

}  // namespace ostrane::admin
