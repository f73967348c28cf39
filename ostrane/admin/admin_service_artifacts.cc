// admin.AdminService's graph artifact methods: upload, registration,
// listing, activation with rollback, and graph reload. None of them logs;
// the graph manager logs its loads.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrane/admin/active_pointer.h"
#include "ostrane/admin/admin_service.h"
#include "ostrane/admin/artifact_store.h"
#include "ostrane/admin/job_command.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/base/shown_path.h"
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/graph_source.h"

namespace ostrane::admin {
namespace {

void fill_artifact(const GraphArtifactMeta& meta, ::admin::GraphArtifact& out) {
  out.set_artifact_id(meta.artifact_id);
  out.set_file_path(meta.file_path);
  out.set_channel(meta.channel);
  out.set_created_at_unix(meta.created_at_unix);
  out.set_checksum_sha256(meta.checksum_sha256);
  out.set_active(meta.active);
  out.set_rollout_state(meta.rollout_state);
}

::admin::ReloadGraphResponse reload_failure(std::string message) {
  ::admin::ReloadGraphResponse response;
  response.set_message(std::move(message));
  return response;
}

}  // namespace

namespace {

// Ids and channels go into the artifact store and its replies; who asked
// is echoed.
limits::Check check_artifact_texts(std::string_view artifact_id, std::string_view channel, std::string_view who) {
  using namespace limits;
  if (Check c = check_text("artifact_id", artifact_id, max_artifact_id_bytes); !c) return c;
  if (Check c = check_text("channel", channel, max_channel_bytes); !c) return c;
  return check_text("requested_by", who, max_text_bytes);
}

}  // namespace

asio::awaitable<common::Result<::admin::UploadGraphArtifactResponse, grpc::Status>>
AdminServiceImpl::upload_graph_artifact(::admin::UploadGraphArtifactRequest request) const {
  OSTRANE_CHECK_LIMIT(check_artifact_texts(request.artifact_id(), request.channel(), request.uploaded_by()));
  OSTRANE_CHECK_LIMIT(limits::check_text("file_name", request.file_name(), NAME_MAX));
  common::Result<GraphArtifactMeta> stored =
      co_await manager_->upload_graph_artifact(request.artifact_id(), request.file_name(), request.channel(),
                                               request.file_data(), request.sha256_hex());
  ::admin::UploadGraphArtifactResponse response;
  if (!stored) {
    response.set_message(stored.error().what());
    co_return response;
  }
  response.set_success(true);
  response.set_message("Uploaded by " + request.uploaded_by() + " to " +
                       path_within(manager_->data_dir(), stored->file_path));
  response.set_artifact_id(stored->artifact_id);
  co_return response;
}

asio::awaitable<common::Result<::admin::RegisterGraphArtifactResponse, grpc::Status>>
AdminServiceImpl::register_graph_artifact(::admin::RegisterGraphArtifactRequest request) const {
  OSTRANE_CHECK_LIMIT(check_artifact_texts(request.artifact_id(), request.channel(), request.registered_by()));
  OSTRANE_CHECK_LIMIT(limits::check_text("source_path", request.source_path(), limits::max_path_bytes));
  common::Result<GraphArtifactMeta> stored =
      co_await manager_->register_graph_artifact(request.artifact_id(), request.source_path(), request.channel());
  ::admin::RegisterGraphArtifactResponse response;
  if (!stored) {
    response.set_message(stored.error().what());
    co_return response;
  }
  response.set_success(true);
  response.set_message("Registered by " + request.registered_by() + " from " + request.source_path());
  response.set_artifact_id(stored->artifact_id);
  co_return response;
}

asio::awaitable<common::Result<::admin::ListGraphArtifactsResponse, grpc::Status>>
AdminServiceImpl::list_graph_artifacts(::admin::ListGraphArtifactsRequest /*request*/,
                                       dispatch::CallStop stop) const {
  // Room for the reply is made before the store is read, with no lock
  // held and nothing built: its records' memory bounds it, as last read
  // (the call's reservation holds a small list). A store that has grown
  // since (only a write between the two makes it so) is dropped and read
  // again once there is room for it as it is now; a call given room looks
  // at the last read once more before it reads, so the calls that waited
  // behind the read that found the store larger do not read it again.
  size_t room = dispatch::reply_reserved_bytes;
  for (;;) {
    if (const size_t wanted = manager_->artifact_store_memory_bytes(); wanted > room) {
      if (!co_await stop.room_for_reply(wanted)) co_return grpc::Status::CANCELLED;
      room = wanted;
      continue;
    }
    common::Result<ArtifactStore> store = co_await manager_->read_artifact_store();
    if (!store) co_return status_of(store.error(), "Failed listing artifacts: ");
    if (artifact_store_memory_of(*store) > room) continue;
    ::admin::ListGraphArtifactsResponse response;
    response.mutable_artifacts()->Reserve(static_cast<int>(store->artifacts.size()));
    for (const GraphArtifactMeta& meta : store->artifacts) fill_artifact(meta, *response.add_artifacts());
    co_return response;
  }
}

asio::awaitable<common::Result<::admin::ActivateGraphArtifactResponse, grpc::Status>>
AdminServiceImpl::activate_graph_artifact(::admin::ActivateGraphArtifactRequest request) const {
  OSTRANE_CHECK_LIMIT(check_artifact_texts(request.artifact_id(), "", request.requested_by()));
  ::admin::ActivateGraphArtifactResponse response;
  if (request.confirm_token() != confirmation_word) {
    response.set_message(std::string(confirm_token_required));
    co_return response;
  }
  const std::string& artifact_id = request.artifact_id();
  // An unreadable store counts as no previous artifact.
  std::optional<GraphArtifactMeta> previous;
  common::Result<std::optional<GraphArtifactMeta>> looked_up = co_await manager_->active_artifact_meta();
  if (looked_up) previous = std::move(looked_up).value();
  if (previous) response.set_artifact_id(previous->artifact_id);

  if (request.staged_activation()) {
    common::Result<void> verified = co_await manager_->verify_artifact_integrity(artifact_id);
    if (!verified) {
      response.set_message("Preflight failed: " + verified.error().what());
      co_return response;
    }
  }
  common::Result<GraphArtifactMeta> activated = co_await manager_->activate_artifact(artifact_id);
  if (!activated) {
    response.set_message(activated.error().what());
    co_return response;
  }
  // The store lock is released: loads never wait under it. Always a single
  // graph file, whatever the path's extension.
  const std::string path = activated->file_path;
  common::Result<routing::GraphSize> loaded = co_await graph_manager_->load_mapped_graph(path);
  // The artifact's file is named within the data directory, as every
  // reply names the server's files (shown_path.h).
  if (!loaded) loaded = with_paths_within(std::move(loaded).error(), manager_->data_dir());
  if (loaded) {
    common::Result<size_t> stations = co_await graph_manager_->load_charging_stations();
    (void)stations;  // the outcome does not change the reply
    response.set_success(true);
    response.set_message(fmt::format("Activated artifact '{}' by {} ({} nodes, {} edges)", artifact_id,
                                     request.requested_by(), loaded->node_count, loaded->edge_count));
    co_return response;
  }
  if (!previous) {
    response.set_message("Artifact activated but graph reload failed: " + loaded.error().what());
    co_return response;
  }
  // Back to the artifact active before; what fails here stays unreported.
  common::Result<GraphArtifactMeta> rolled_back = co_await manager_->rollback_to_artifact(previous->artifact_id);
  if (rolled_back) {
    const std::string previous_path = previous->file_path;
    common::Result<routing::GraphSize> reloaded = co_await graph_manager_->load_mapped_graph(previous_path);
    if (reloaded) {
      common::Result<size_t> stations = co_await graph_manager_->load_charging_stations();
      (void)stations;
    }
  }
  response.set_message("Activation failed and rollback attempted: " + loaded.error().what());
  co_return response;
}

asio::awaitable<common::Result<::admin::ReloadGraphResponse, grpc::Status>> AdminServiceImpl::reload_graph(
    ::admin::ReloadGraphRequest request) const {
  OSTRANE_CHECK_LIMIT(limits::check_text("graph_file_path", request.graph_file_path(), limits::max_path_bytes));
  std::string path = request.graph_file_path();
  if (is_blank(path)) {
    common::Result<std::optional<std::string>> text = co_await manager_->read_pointer_file();
    if (!text) co_return status_of(text.error());
    if (!*text) co_return reload_failure("graph_file_path not provided and no active pointer found");
    std::optional<ActivePointer> pointer = parse_active_pointer(**text);
    if (!pointer) co_return reload_failure(malformed_active_pointer_message());
    path = std::move(pointer->file_path);
  }
  common::Result<routing::GraphSize> loaded = co_await routing::load_graph_source(*graph_manager_, path);
  // A path of the data directory (the active artifact's) is named within it.
  if (!loaded) {
    co_return reload_failure("Failed reloading graph: " +
                             with_paths_within(std::move(loaded).error(), manager_->data_dir()).what());
  }
  common::Result<size_t> stations = co_await graph_manager_->load_charging_stations();
  (void)stations;  // the outcome does not change the reply
  ::admin::ReloadGraphResponse response;
  response.set_success(true);
  response.set_message("Graph reloaded from " + path_within(manager_->data_dir(), path));
  response.set_node_count(loaded->node_count);
  response.set_edge_count(loaded->edge_count);
  co_return response;
}

}  // namespace ostrane::admin
