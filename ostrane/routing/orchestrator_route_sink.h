// The route planner as the navigation orchestrator sees it: one operation
// that runs the CalculateRouteV2 handler in-process on a request the
// orchestrator built, completing with the reply or with the handler's status
// unchanged (no log line, no time limit, no retry of its own).
//
// At start-up the sink is a second RoutingRuntimeServiceImpl with its own
// copy of the runtime state; tests put a scripted sink in its place.
//
// Thread safety: implementations take any number of calls at once.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "proto/routing.pb.h"

namespace ostrane {

class OrchestratorRouteSink {
 public:
  virtual ~OrchestratorRouteSink() = default;

  virtual asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request) const = 0;
};

}  // namespace ostrane
