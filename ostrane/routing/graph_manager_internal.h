// What the routing parts' and handlers' source files share (not for other
// modules).
#pragma once

namespace ostrane::routing {

// The target of every log event of the graph manager.
inline constexpr const char* graph_log_target = "ostrane::routing::graph";

}  // namespace ostrane::routing
