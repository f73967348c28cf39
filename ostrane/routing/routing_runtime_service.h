// routing.RoutingRuntimeService: the drive-time estimate along a chain of
// OpenStreetMap node ids (the graph manager's drive-time model), answered
// in the reply itself: every failure is success false with its text, never
// a status.
//
// The process holds two objects of this class, the registered service and
// the navigation orchestrator's route sink; neither keeps state between
// calls.
//
// Thread safety: the service holds only runtime-state handles; any number
// of calls at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/orchestrator_route_sink.h"
#include "ostrane/runtime_state.h"
#include "proto/routing.pb.h"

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
  // session's stored plan.
  asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> calculate_route_v2(
      ::routing::CalculateRouteV2Request request) const;

  // The route sink: calculate_route_v2 in-process, its status unchanged.
  asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request) const override;

  // Adds the rows of routing.RoutingRuntimeService to `table`.
  static void register_rows(std::shared_ptr<const RoutingRuntimeServiceImpl> service, dispatch::MethodTable& table);

 private:
  const RuntimeState state_;
};

}  // namespace ostrane
