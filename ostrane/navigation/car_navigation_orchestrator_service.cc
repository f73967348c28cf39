/*
 * Turns start and cancel calls into calls on the orchestrator and copies each outcome into a
 * reply. Request limits are checked before the orchestrator is reached. register_rows ties both
 * methods to their full gRPC method paths in the dispatch table.
 */
#include "ostrane/navigation/car_navigation_orchestrator_service.h"

#include <utility>

#include "ostrane/base/request_limits.h"
#include "ostrane/dispatch/method_table.h"

namespace ostrane {

asio::awaitable<common::Result<::routing::StartCarNavigationResponse, grpc::Status>>
CarNavigationOrchestratorServiceImpl::start_car_navigation(::routing::StartCarNavigationRequest request) const {
  OSTRANE_CHECK_LIMIT(limits::check_route_plan_request(request, limits::max_plan_waypoints));
  StartOutcome outcome = co_await orchestrator_.start(request);
  // Two kinds of failure part here: a status that is not OK ends the call without a reply, while a
  // refusal with an OK status goes on and shows up as success false.
  if (!outcome.status.ok()) co_return std::move(outcome.status);
  ::routing::StartCarNavigationResponse response;
  response.set_success(outcome.accepted);
  response.set_message(outcome.message);
  response.set_job_id(outcome.job_id);
  co_return response;
}

asio::awaitable<common::Result<::routing::CancelCarNavigationResponse, grpc::Status>>
CarNavigationOrchestratorServiceImpl::cancel_car_navigation(::routing::CancelCarNavigationRequest request) const {
  OSTRANE_CHECK_LIMIT(limits::check_text("session_id", request.session_id(), limits::max_session_id_bytes));
  // The request was taken by value, so it lives in this coroutine's frame and the id stays valid
  // while the cancel is suspended.
  const CancelOutcome outcome = co_await orchestrator_.cancel(request.session_id());
  ::routing::CancelCarNavigationResponse response;
  response.set_success(outcome.cancelled);
  response.set_message(outcome.message);
  co_return response;
}

void CarNavigationOrchestratorServiceImpl::register_rows(
    std::shared_ptr<const CarNavigationOrchestratorServiceImpl> service, dispatch::MethodTable& table) {
  // Each handler captures its own copy of the shared pointer, so the service lives at least as
  // long as the handlers do.
  table.add_unary<::routing::StartCarNavigationRequest, ::routing::StartCarNavigationResponse>(
      "/routing.CarNavigationOrchestratorService/StartCarNavigation",
      [service](::routing::StartCarNavigationRequest request) {
        return service->start_car_navigation(std::move(request));
      });
  table.add_unary<::routing::CancelCarNavigationRequest, ::routing::CancelCarNavigationResponse>(
      "/routing.CarNavigationOrchestratorService/CancelCarNavigation",
      [service](::routing::CancelCarNavigationRequest request) {
        return service->cancel_car_navigation(std::move(request));
      });
}

}  // namespace ostrane
