// The pieces of a route reply that CalculateEvRoute and CalculateRouteV2
// both send: a charging stop, and the status of a plan whose node lists
// cannot be read. A field added to a charging stop is filled here alone.
//
// Thread safety: free functions.
#pragma once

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

}  // namespace ostrane::routing
