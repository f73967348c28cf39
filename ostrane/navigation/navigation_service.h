// navigation.NavigationService: the one destination of the car, a point and
// a name, which clients set, read and clear.
//
// The destination lives in the shared runtime state; every change is
// written to the navigation state file (nav_persistence.h) after the lock is
// released, so it survives a restart. A failed write never reaches the
// client. SetDestination and ClearDestination print one plain line each on
// standard output, with the client's name escaped there only.
//
// Thread safety: the service holds only the runtime-state handles; any
// number of calls at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/routing/runtime_state.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class NavigationServiceImpl final {
 public:
  explicit NavigationServiceImpl(RuntimeState state) : state_(std::move(state)) {}

  // Stores the point and the name as sent (no range check, no trimming);
  // INVALID_ARGUMENT "Destination point is required" without a point.
  asio::awaitable<common::Result<::navigation::SetDestinationResponse, grpc::Status>> set_destination(
      ::navigation::SetDestinationRequest request) const;

  // The point (present whenever one is set, also at (0, 0)) and its name.
  asio::awaitable<common::Result<::navigation::GetDestinationResponse, grpc::Status>> get_destination(
      ::navigation::GetDestinationRequest request) const;

  // Unsets the destination and empties its name; succeeds when none is set.
  asio::awaitable<common::Result<::navigation::ClearDestinationResponse, grpc::Status>> clear_destination(
      ::navigation::ClearDestinationRequest request) const;

  // Adds the rows of navigation.NavigationService to `table`.
  static void register_rows(std::shared_ptr<const NavigationServiceImpl> service, dispatch::MethodTable& table);

 private:
  const RuntimeState state_;
};

}  // namespace ostrane
