/*
 * Turns the failures that handlers meet into gRPC statuses. The one-argument builders pair a code
 * with a finished message; the other functions compose a text first, and on failure end in one of
 * those builders or in status_of by kind. Only the internal overload that takes a log target
 * writes to the log, so a caller that picks another function logs the error chain itself if it
 * wants it kept. No state is held between calls.
 */
#include "ostrane/base/service_status.h"

#include <fmt/format.h>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/router.h"

namespace ostrane {

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

grpc::Status invalid_argument(std::string_view field, std::string_view problem) {
  return invalid_argument(fmt::format("{}: {}", field, problem));
}

grpc::Status failed_precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

grpc::Status not_found(std::string message) { return grpc::Status(grpc::StatusCode::NOT_FOUND, std::move(message)); }

grpc::Status cancelled(std::string message) { return grpc::Status(grpc::StatusCode::CANCELLED, std::move(message)); }

grpc::Status internal(std::string message) { return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message)); }

grpc::Status internal(std::string_view log_target, const common::Error& error, std::string_view prefix) {
  // The status below carries only what(), so this line is where the deeper causes stay visible.
  LOG_ERROR(log_target, std::string(prefix) + error.debug());
  return internal(std::string(prefix) + error.what());
}

grpc::Status status_of(common::ErrorKind kind, std::string message) {
  // Starts at INTERNAL, so the internal case just breaks, and a kind value that no case names
  // gives INTERNAL too.
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (kind) {
    case common::ErrorKind::internal:
      break;
    case common::ErrorKind::invalid_argument:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case common::ErrorKind::failed_precondition:
      code = grpc::StatusCode::FAILED_PRECONDITION;
      break;
    case common::ErrorKind::not_found:
      code = grpc::StatusCode::NOT_FOUND;
      break;
    case common::ErrorKind::cancelled:
      code = grpc::StatusCode::CANCELLED;
      break;
    case common::ErrorKind::unavailable:
      code = grpc::StatusCode::UNAVAILABLE;
      break;
  }
  return grpc::Status(code, std::move(message));
}

grpc::Status status_of(const common::Error& error, std::string_view prefix) {
  return status_of(error.kind(), std::string(prefix) + error.what());
}

grpc::Status failed_blocking_job(std::exception_ptr failure) {
  std::string why = "unknown failure";
  try {
    // Rethrowing a null exception_ptr is undefined, so a null one keeps the default text, as does
    // a thrown value not derived from std::exception.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  return internal("blocking task failed: " + why);
}

grpc::Status route_find_error(const velmora_routing::RouteFindError& error, std::string_view prefix) {
  return internal(std::string(prefix) + error.text());
}

common::Result<void, grpc::Status> require_indices(const velmora_routing::MappedGraph& graph,
                                                   std::span<const uint32_t> nodes,
                                                   std::span<const uint32_t> edges, std::string_view what) {
  for (const uint32_t n : nodes) {
    // Indices count from 0, so the count itself is out of range: with 5 nodes, 4 passes and 5
    // fails. Nodes are checked first, so a bad node is reported before a bad edge.
    if (n >= graph.node_count()) {
      return internal(fmt::format("{} names node {} but the graph has {} nodes", what, n, graph.node_count()));
    }
  }
  for (const uint32_t e : edges) {
    if (e >= graph.edge_count()) {
      return internal(fmt::format("{} names edge {} but the graph has {} edges", what, e, graph.edge_count()));
    }
  }
  return common::Ok{};
}

}  // namespace ostrane
