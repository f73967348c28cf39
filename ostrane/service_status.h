// The one place where errors become gRPC statuses, so every handler answers
// alike: bad input is INVALID_ARGUMENT naming the field, a failure inside the
// server is INTERNAL with the outermost message of its error chain (the whole
// chain goes to the log), and an index that would be read from a graph is
// checked first (decision D7: a mismatch is INTERNAL, never a read).
//
// Thread safety: free functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace velmora_routing {
class MappedGraph;
class RouteFindError;
}  // namespace velmora_routing

namespace ostrane {

// INVALID_ARGUMENT with `message` as given (a Part's own text).
grpc::Status invalid_argument(std::string message);
// INVALID_ARGUMENT "<field>: <problem>", for checks whose text is ours.
grpc::Status invalid_argument(std::string_view field, std::string_view problem);

// INTERNAL with `prefix` followed by the outermost message of `error`; the
// debug form of the whole chain is logged at ERROR under `log_target`.
grpc::Status internal(std::string_view log_target, const common::Error& error, std::string_view prefix = "");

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

}  // namespace ostrane
