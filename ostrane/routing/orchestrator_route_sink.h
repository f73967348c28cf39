// The route planner as the navigation orchestrator sees it: one operation
// that runs the CalculateRouteV2 handler in-process on a request the
// orchestrator built, completing with the reply or with the handler's status
// unchanged (no log line, no time limit, no retry of its own). The
// orchestrator sets `stop` once the plan's result can no longer be used (a
// cancel, a newer start): the handler then ends early with a status.
//
// At start-up the sink is a second RoutingRuntimeServiceImpl with its own
// copy of the runtime state; tests put a scripted sink in its place.
//
// Thread safety: implementations take any number of calls at once.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/call_stop.h"
#include "proto/routing.pb.h"

namespace ostrane {

class OrchestratorRouteSink {
 public:
  virtual ~OrchestratorRouteSink() = default;

  virtual asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request request, dispatch::CallStop stop) const = 0;
};

}  // namespace ostrane
