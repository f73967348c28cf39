// The one place where errors become gRPC statuses, so every handler answers
// alike: bad input is INVALID_ARGUMENT naming the field, a failure inside the
// server is INTERNAL with the outermost message of its error chain (the whole
// chain goes to the log), and an index that would be read from a graph is
// checked first (decision D7: a mismatch is INTERNAL, never a read).
//
// Thread safety: free functions.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/runtime/blocking_pool.h"

namespace velmora_routing {
class MappedGraph;
class RouteFindError;
}  // namespace velmora_routing

namespace ostrane {

// INVALID_ARGUMENT with `message` as given (a Part's own text).
grpc::Status invalid_argument(std::string message);
// INVALID_ARGUMENT "<field>: <problem>", for checks whose text is ours.
grpc::Status invalid_argument(std::string_view field, std::string_view problem);

// FAILED_PRECONDITION, NOT_FOUND, CANCELLED and INTERNAL with `message` as
// given, for failures the handler itself detects (no error value behind
// them). `internal(message)` logs nothing.
grpc::Status failed_precondition(std::string message);
grpc::Status not_found(std::string message);
grpc::Status cancelled(std::string message);
grpc::Status internal(std::string message);

// INTERNAL with `prefix` followed by the outermost message of `error`; the
// debug form of the whole chain is logged at ERROR under `log_target`.
grpc::Status internal(std::string_view log_target, const common::Error& error, std::string_view prefix = "");

// The status of `error` by its kind (common::ErrorKind): `prefix` followed
// by the outermost message, with the kind's code (INTERNAL for `internal`).
// Logs nothing; handlers that log an internal failure's chain use
// `internal` for that kind.
grpc::Status status_of(const common::Error& error, std::string_view prefix = "");
// The status of `kind` with `message` as given, for a handler's own check.
grpc::Status status_of(common::ErrorKind kind, std::string message);

// INTERNAL with `prefix` followed by the search failure's text.
grpc::Status route_find_error(const velmora_routing::RouteFindError& error, std::string_view prefix = "");

// OK when every node index lies below the node count of `graph` and every
// edge index below its edge count; otherwise INTERNAL naming `what` and the
// first index out of range. Indices that come from a request or from another
// module pass through here before any accessor reads them.
common::Result<void, grpc::Status> require_indices(const velmora_routing::MappedGraph& graph,
                                                   std::span<const uint32_t> nodes,
                                                   std::span<const uint32_t> edges = {},
                                                   std::string_view what = "route");

// INTERNAL naming a blocking job that failed as a task (it threw, or no
// pool thread could run it): "blocking task failed: <what>".
grpc::Status failed_blocking_job(std::exception_ptr failure);

// Runs `job` on `pool` and completes with its result, or with
// failed_blocking_job when the job fails as a task. REQUIRES: `job`
// captures only references or plain values (no owning object: g++ 12 may
// destroy a temporary of a co_await operand twice), and what it refers to
// outlives the await.
template <class F>
asio::awaitable<common::Result<std::invoke_result_t<F&>, grpc::Status>> run_blocking_job(runtime::BlockingPool& pool,
                                                                                         F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> value;
  std::exception_ptr failure;
  try {
    R done = co_await runtime::run_blocking(pool, std::move(job));
    value.emplace(std::move(done));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!value) {
    common::Result<R, grpc::Status> failed = failed_blocking_job(failure);
    co_return failed;
  }
  common::Result<R, grpc::Status> out = std::move(*value);
  co_return out;
}

// run_blocking_job on the global pool.
template <class F>
asio::awaitable<common::Result<std::invoke_result_t<F&>, grpc::Status>> run_blocking_job(F job) {
  return run_blocking_job(runtime::BlockingPool::global(), std::move(job));
}

}  // namespace ostrane
