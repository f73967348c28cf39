// The pieces of a route reply that CalculateEvRoute and CalculateRouteV2
// both send: a charging stop, and the status of a plan whose node lists
// cannot be read. A field added to a charging stop is filled here alone.
// And what any route reply takes at most, which the route handlers ask
// room for (dispatch/call_stop.h) once their search is done.
//
// Thread safety: free functions.
#pragma once

#include <cstddef>

#include <grpcpp/support/status.h>

#include "ostrane/routing/ev_route_assembly.h"
#include "proto/routing.pb.h"

namespace ostrane::routing {

// Every field of `out` from `stop` (a station not in the list leaves the
// position at 0).
void fill_charge_stop(const RouteChargeStop& stop, ::routing::EvChargeStop& out);

// FAILED_PRECONDITION "No mapped graph loaded" for a plan that needs the
// mapped graph and has none; INTERNAL "EV route result does not match the
// loaded graph" for an index outside its graph.
grpc::Status walk_failure_status(WalkFailure failure);

// The most bytes a route reply of `points` points takes, with `items`
// legs and charging stops: per point two packed doubles, a node id and a
// highway code (31 bytes at most), 4 KiB per item, 64 KiB of texts and
// totals. A route's points have no bound of their own but the graph's (a
// leg is at most its nodes), so the handler learns them from its search.
constexpr size_t route_reply_bound_bytes(size_t points, size_t items) {
  return points * 31 + items * (size_t{4} << 10) + (size_t{64} << 10);
}

}  // namespace ostrane::routing
