/*
 * Answers the three navigation calls over one shared destination record and enters their handlers
 * in the method table. Setting and clearing follow the same path: change the record and print a
 * console line under its mutex, release the mutex, await the persistence call, then reply. Reading
 * copies the record under that mutex and builds its reply from the copy. The handlers can be const
 * because the record they change sits behind a pointer in the service's state.
 */
#include "ostrane/navigation_service.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/console.h"
#include "common/text.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/nav_persistence.h"
#include "ostrane/service_status.h"

namespace ostrane {
namespace {

// A coordinate of the "Destination set" line: the shortest digits that read
// back as the same double, in fixed notation ("47", "8.5", 1e21 with all its
// digits); "NaN", "inf" and "-inf" for the values that have no digits.
std::string printed_coordinate(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];  // the longest fixed form of a double has about 330 characters
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // A value that does not fit comes back as an error, not an overrun; the fallback format may use
  // an exponent.
  if (ec != std::errc()) return fmt::format("{}", value);
  // to_chars writes no terminating zero, so the string is built from the written range.
  return std::string(buffer, end);
}

}  // namespace

asio::awaitable<common::Result<::navigation::SetDestinationResponse, grpc::Status>>
NavigationServiceImpl::set_destination(::navigation::SetDestinationRequest request) const {
  // Presence is tested, not the values: an explicit point at (0, 0) passes, and a request without
  // a point is refused before anything changes.
  if (!request.has_destination()) co_return invalid_argument("Destination point is required");
  const double latitude = request.destination().latitude();
  const double longitude = request.destination().longitude();
  std::string name = std::move(*request.mutable_name());
  {
    auto guard = co_await state_.destination->mu.lock();
    // The name is copied, not moved, because the console line and the reply still need it.
    state_.destination->state = DestinationState{true, latitude, longitude, name};
    // Printed under the lock, so the lines come out in the order of the changes.
    common::console::print_stdout(fmt::format("Destination set: {} ({}, {})", common::escape_controls(name),
                                              printed_coordinate(latitude), printed_coordinate(longitude)));
  }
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
    auto guard = co_await state_.destination->mu.lock();
    // One copy under the lock keeps the coordinates and the name of a single change together, and
    // lets the reply move the name out of it.
    destination = state_.destination->state;
  }
  ::navigation::GetDestinationResponse response;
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
    // The old coordinates stay in the record, so a reader must test is_set before using them, as
    // get_destination does. Clearing when nothing is set takes the same path and also succeeds.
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

// Each handler captures its own shared_ptr, so the service lives at least as long as any handler
// registered here.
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
