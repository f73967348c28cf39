// routing.CarNavigationOrchestratorService: starts and cancels the car
// navigation of the navigation orchestrator (navigation_orchestrator.h).
//
// Both methods always answer with a reply; refusals travel in its fields.
// Neither waits for planning: a start only stores the navigation and
// spawns its planning job, whose failures land in the navigation state.
//
// Thread safety: the service holds only the orchestrator handle; any number
// of calls at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/navigation/navigation_orchestrator.h"
#include "proto/routing.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class CarNavigationOrchestratorServiceImpl final {
 public:
  explicit CarNavigationOrchestratorServiceImpl(NavOrchestrator orchestrator) : orchestrator_(std::move(orchestrator)) {}

  // Accepted with "Navigation job started" and the job id, or refused with
  // "At least 2 waypoints required" and job id 0.
  asio::awaitable<common::Result<::routing::StartCarNavigationResponse, grpc::Status>> start_car_navigation(
      ::routing::StartCarNavigationRequest request) const;

  // "Cancelled", or "Session id mismatch" with success false.
  asio::awaitable<common::Result<::routing::CancelCarNavigationResponse, grpc::Status>> cancel_car_navigation(
      ::routing::CancelCarNavigationRequest request) const;

  // Adds the rows of routing.CarNavigationOrchestratorService to `table`.
  static void register_rows(std::shared_ptr<const CarNavigationOrchestratorServiceImpl> service,
                            dispatch::MethodTable& table);

 private:
  const NavOrchestrator orchestrator_;
};

}  // namespace ostrane
