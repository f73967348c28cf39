// admin.AdminService: operators' access to the server's administration:
// health, import and deploy jobs (admin_manager.h), graph artifacts with
// activation and rollback, graph reload (admin_service_artifacts.cc), and
// the recent lines of the service log.
//
// Every method answers with a reply; failures travel inside it (an ok flag
// and a text), never as a status, except two INTERNAL statuses: an
// unreadable store in ListGraphArtifacts and an unreadable pointer file in
// ReloadGraph.
//
// Thread safety: the service holds only shared handles, each synchronising
// itself; any number of calls at once.
// Ownership: holds the AdminManager, the GraphManager and the service log
// buffer by shared handles; start-up keeps the service alive as long as the
// server.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/admin/admin_manager.h"
#include "ostrane/base/service_log_buffer.h"
#include "ostrane/dispatch/call_stop.h"
#include "proto/admin.pb.h"

namespace ostrane {
namespace dispatch {
class MethodTable;
}
namespace routing {
class GraphManager;
}
}  // namespace ostrane

namespace ostrane::admin {

// The reply text of a destructive call without the confirmation word.
inline constexpr std::string_view confirm_token_required = "Confirm token required: PROCEED";

class AdminServiceImpl final {
 public:
  AdminServiceImpl(std::shared_ptr<AdminManager> manager, std::shared_ptr<routing::GraphManager> graph_manager,
                   ServiceLogBuffer log_buffer);

  // Creates the AdminManager (data directory, artifact directory, store)
  // and the service. A text error "Failed to initialize admin manager: "
  // followed by the manager's outermost message when that fails. Blocks on
  // the disk.
  static common::Result<std::shared_ptr<const AdminServiceImpl>> create(
      std::shared_ptr<routing::GraphManager> graph_manager, ServiceLogBuffer log_buffer);

  // Whether a graph is loaded, the charging-station count, the server time.
  asio::awaitable<common::Result<::admin::GetHealthResponse, grpc::Status>> get_health(
      ::admin::GetHealthRequest request) const;
  // The newest jobs, newest first.
  asio::awaitable<common::Result<::admin::ListJobsResponse, grpc::Status>> list_jobs(
      ::admin::ListJobsRequest request) const;
  // Accepts a job and starts its runner, or refuses it in the reply.
  asio::awaitable<common::Result<::admin::StartJobResponse, grpc::Status>> start_job(
      ::admin::StartJobRequest request) const;
  // One job with its whole log; "Job not found" in the reply.
  asio::awaitable<common::Result<::admin::GetJobResponse, grpc::Status>> get_job(
      ::admin::GetJobRequest request) const;
  // Cancels a queued or running job (the confirmation word required).
  asio::awaitable<common::Result<::admin::CancelJobResponse, grpc::Status>> cancel_job(
      ::admin::CancelJobRequest request) const;
  // Stores a graph file sent in the request.
  asio::awaitable<common::Result<::admin::UploadGraphArtifactResponse, grpc::Status>> upload_graph_artifact(
      ::admin::UploadGraphArtifactRequest request) const;
  // Copies a graph file on this machine into the store.
  asio::awaitable<common::Result<::admin::RegisterGraphArtifactResponse, grpc::Status>> register_graph_artifact(
      ::admin::RegisterGraphArtifactRequest request) const;
  // The store's records, oldest first, all of them: the reply is built
  // once the call has room for it (call_stop.h).
  asio::awaitable<common::Result<::admin::ListGraphArtifactsResponse, grpc::Status>> list_graph_artifacts(
      ::admin::ListGraphArtifactsRequest request, dispatch::CallStop stop = {}) const;
  // Makes an artifact the active graph; on a failed load returns to the
  // artifact active before (field 3 names it).
  asio::awaitable<common::Result<::admin::ActivateGraphArtifactResponse, grpc::Status>> activate_graph_artifact(
      ::admin::ActivateGraphArtifactRequest request) const;
  // Loads the given graph file or manifest, or the pointed-to artifact.
  asio::awaitable<common::Result<::admin::ReloadGraphResponse, grpc::Status>> reload_graph(
      ::admin::ReloadGraphRequest request) const;
  // The newest service log lines, oldest first: 400 for `max_lines` below
  // 1, at most 5000.
  asio::awaitable<common::Result<::admin::GetServiceLogsResponse, grpc::Status>> get_service_logs(
      ::admin::GetServiceLogsRequest request) const;

  // Adds the rows of admin.AdminService to `table`.
  static void register_rows(std::shared_ptr<const AdminServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<AdminManager> manager_;
  const std::shared_ptr<routing::GraphManager> graph_manager_;
  const ServiceLogBuffer log_buffer_;
};

}  // namespace ostrane::admin
