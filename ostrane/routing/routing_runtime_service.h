// routing.RoutingRuntimeService: the car's EV route planner
// (CalculateRouteV2: waypoints to one route with charging stops, planned
// segment by segment by the graph manager) and the drive-time estimate
// along a chain of OpenStreetMap node ids (the graph manager's drive-time
// model), whose failures are replies with success false, never a status.
//
// A route calculation with a non-zero planning_progress_token reports its
// progress through whatever planning hook the runtime state's slot holds,
// also when a gRPC client sent it. On success it caches the route's
// coordinates in the session's stored plan (if any) and counts the request
// in the route metrics; a failure ends the call at once with its status
// and leaves the graph label of the failed segment as the planner left it.
//
// The process holds two objects of this class, the registered service and
// the navigation orchestrator's route sink; neither keeps state between
// calls.
//
// Thread safety: the service holds only runtime-state handles; any number
// of calls at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/call_stop.h"
#include "ostrane/routing/orchestrator_route_sink.h"
#include "ostrane/routing/partition_selection.h"
#include "ostrane/routing/runtime_state.h"
#include "proto/routing.pb.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/ev_routing.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class RoutingRuntimeServiceImpl final : public OrchestratorRouteSink {
 public:
  explicit RoutingRuntimeServiceImpl(RuntimeState state) : state_(std::move(state)) {}

  // Distance (metres, field 3) and drive time (seconds, field 4) along the
  // ids with the text "Drive stats along <n> nodes: <km> km, <min> min";
  // fewer than two ids: "At least 2 route_node_ids required"; the model's
  // failures carry its text. Both numbers are 0 on failure.
  asio::awaitable<common::Result<::routing::EstimateRouteTimesV2Response, grpc::Status>> estimate_route_times_v2(
      ::routing::EstimateRouteTimesV2Request request) const;

  // One EV route with charging stops over the request's waypoints or the
  // session's stored plan. INVALID_ARGUMENT for fewer than two points or a
  // car profile; INTERNAL "EV routing failed on leg <n>: <cause>" when a
  // segment cannot be planned, and when a plan's node indices do not fit
  // the graph it names; FAILED_PRECONDITION without a graph to walk.
  // Stops between segments and inside their searches once `stop` is set.
  asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> calculate_route_v2(
      ::routing::CalculateRouteV2Request request, dispatch::CallStop stop = {}) const;

  // The route sink: calculate_route_v2 in-process, its status unchanged.
  asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request, dispatch::CallStop stop) const override;

  // Adds the rows of routing.RoutingRuntimeService to `table`.
  static void register_rows(std::shared_ptr<const RoutingRuntimeServiceImpl> service, dispatch::MethodTable& table);

 private:
  // The request's waypoints, else those of the session's stored plan.
  asio::awaitable<std::vector<routing::LatLon>> route_points(const ::routing::CalculateRouteV2Request& request) const;
  // The station-list entry of each charging stop of `plan`, in order.
  asio::awaitable<std::vector<std::optional<velmora_routing::ChargingStation>>> stop_stations(
      const velmora_routing::EvRouteFastResult& plan) const;
  // Stores the route's (latitude, longitude) pairs in the session's plan
  // when there is one, within limits::max_cached_route_points over all
  // plans (past it the plan keeps no cached route).
  asio::awaitable<void> cache_route_coords(const std::string& session_id, const std::vector<double>& geometry) const;

  const RuntimeState state_;
};

}  // namespace ostrane
