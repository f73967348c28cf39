// What the routing parts' and handlers' source files share (not for other
// modules).
#pragma once

#include "common/error.h"
#include "velmora-routing/router.h"

namespace ostrane::routing {

// The target of every log event of the graph manager.
inline constexpr const char* graph_log_target = "ostrane::routing::graph";

// The error a route gives once its caller's stop flag is set: the one its
// searches give when they see the flag.
inline common::Error stopped_error() { return common::Error(velmora_routing::RouteFindError::stopped().text()); }

}  // namespace ostrane::routing
