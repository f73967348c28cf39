/*
 * Serves the calls that set, read and clear the one navigation destination that all callers share.
 * Each handler touches `state_.destination` only under its `mu`, and builds its reply after
 * letting the lock go. Setting and clearing also persist the navigation state between those two
 * steps, so a success reply goes out only once that await has finished.
 */
#include "ostrane/navigation/navigation_service.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/console.h"
#include "common/number_text.h"
#include "common/text.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/navigation/nav_persistence.h"

namespace ostrane {

asio::awaitable<common::Result<::navigation::SetDestinationResponse, grpc::Status>>
NavigationServiceImpl::set_destination(::navigation::SetDestinationRequest request) const {
  // Presence is tested on its own because an absent message reads as (0, 0), which is also a real
  // point.
  if (!request.has_destination()) co_return invalid_argument("Destination point is required");
  const double latitude = request.destination().latitude();
  const double longitude = request.destination().longitude();
  OSTRANE_CHECK_LIMIT(limits::check_finite("destination", latitude, longitude));
  OSTRANE_CHECK_LIMIT(limits::check_text("name", request.name(), limits::max_label_bytes));
  // Moved out of the request, so `request.name()` must not be read from here on. The state takes a
  // copy, as the reply still needs the text.
  std::string name = std::move(*request.mutable_name());
  {
    auto guard = co_await state_.destination->mu.lock();
    state_.destination->state = DestinationState{true, latitude, longitude, name};
    // Printed under the lock, so the lines come out in the order of the changes.
    common::console::print_stdout(fmt::format("Destination set: {} ({}, {})", common::escape_controls(name),
                                              common::shortest_fixed_text(latitude),
                                              common::shortest_fixed_text(longitude)));
  }
  // The lock is already released here, so another call may change the destination meanwhile; the
  // reply still describes this request, as it uses the local `name`.
  co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  ::navigation::SetDestinationResponse response;
  response.set_success(true);
  response.set_message("Destination set to: " + name);
  co_return response;
}

asio::awaitable<common::Result<::navigation::GetDestinationResponse, grpc::Status>>
NavigationServiceImpl::get_destination(::navigation::GetDestinationRequest) const {
  DestinationState destination;
  {
    // One copy under the lock keeps the flag, coordinates and name from the same change.
    auto guard = co_await state_.destination->mu.lock();
    destination = state_.destination->state;
  }
  ::navigation::GetDestinationResponse response;
  // With nothing set the reply stays at its defaults: flag false, no point, empty name.
  if (destination.is_set) {
    response.set_destination_is_set(true);
    // Present even at (0, 0), where the point's fields are all defaults.
    ::navigation::Point* point = response.mutable_destination();
    point->set_latitude(destination.latitude);
    point->set_longitude(destination.longitude);
    response.set_name(std::move(destination.name));
  }
  co_return response;
}

asio::awaitable<common::Result<::navigation::ClearDestinationResponse, grpc::Status>>
NavigationServiceImpl::clear_destination(::navigation::ClearDestinationRequest) const {
  {
    auto guard = co_await state_.destination->mu.lock();
    // The old coordinates stay in the state, so readers must test `is_set` before using them.
    // Clearing an unset destination succeeds as well.
    state_.destination->state.is_set = false;
    state_.destination->state.name.clear();
    common::console::print_stdout("Destination cleared");
  }
  co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  ::navigation::ClearDestinationResponse response;
  response.set_success(true);
  response.set_message("Destination cleared");
  co_return response;
}

// Each row's lambda holds its own reference to the service, which keeps the object behind the
// handler coroutines alive for as long as the row exists.
void NavigationServiceImpl::register_rows(std::shared_ptr<const NavigationServiceImpl> service,
                                          dispatch::MethodTable& table) {
  table.add_unary<::navigation::SetDestinationRequest, ::navigation::SetDestinationResponse>(
      "/navigation.NavigationService/SetDestination",
      [service](::navigation::SetDestinationRequest request) { return service->set_destination(std::move(request)); });
  table.add_unary<::navigation::GetDestinationRequest, ::navigation::GetDestinationResponse>(
      "/navigation.NavigationService/GetDestination",
      [service](::navigation::GetDestinationRequest request) { return service->get_destination(std::move(request)); });
  table.add_unary<::navigation::ClearDestinationRequest, ::navigation::ClearDestinationResponse>(
      "/navigation.NavigationService/ClearDestination", [service](::navigation::ClearDestinationRequest request) {
        return service->clear_destination(std::move(request));
      });
}

}  // namespace ostrane
