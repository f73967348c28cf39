// routing.NavigationSessionService: one stored route plan per navigation
// session (start, end, intermediate waypoints, profile name, EV flag),
// which clients set, read and clear.
//
// Plans live in the shared runtime state, keyed by the session id exactly as
// sent (SetRoutePlan refuses an id that is blank once Unicode white space is
// trimmed, but stores the untrimmed id). Every set and clear is written to
// the navigation state file (nav_persistence.h) after the lock is released;
// a failed write never reaches the client. GetRoutePlan always reports the
// EV flag as true: the stored flag reaches only the state file.
//
// Thread safety: the service holds only the runtime-state handles; any
// number of calls at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/routing/runtime_state.h"
#include "proto/routing.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

// A plan point as the client sent it; nothing is checked.
Waypoint to_waypoint(const ::routing::RouteWaypoint& w);

// Every path that stores a session plan (SetRoutePlan, the plan a started
// navigation leaves) goes through these, so the state file never holds more
// than limits::max_stored_plans plans and stays inside what its reader
// takes back. INVALID_ARGUMENT "stored plans: ..." when `key` names no
// stored plan and the store is full. REQUIRES: the plans' lock held.
limits::Check check_plan_room(const std::map<std::string, SessionRoutePlan>& plans, const std::string& key);
// Stores `plan` under `key` (replacing a cached route too) when
// check_plan_room allows it; changes nothing otherwise.
limits::Check store_session_plan(std::map<std::string, SessionRoutePlan>& plans, const std::string& key,
                                 SessionRoutePlan plan);

class NavigationSessionServiceImpl final {
 public:
  explicit NavigationSessionServiceImpl(RuntimeState state) : state_(std::move(state)) {}

  // Stores the plan under its session id, replacing the session's plan;
  // INVALID_ARGUMENT "plan is required", "session_id is required" or
  // "start and end are required", checked in this order. An empty profile
  // becomes "ev-default".
  asio::awaitable<common::Result<::routing::SetRoutePlanResponse, grpc::Status>> set_route_plan(
      ::routing::SetRoutePlanRequest request) const;

  // The session's plan with the requested id echoed; found false without one.
  asio::awaitable<common::Result<::routing::GetRoutePlanResponse, grpc::Status>> get_route_plan(
      ::routing::GetRoutePlanRequest request) const;

  // Removes the session's plan; success false "Route plan not found" when
  // there was none (the state file is written either way).
  asio::awaitable<common::Result<::routing::ClearRoutePlanResponse, grpc::Status>> clear_route_plan(
      ::routing::ClearRoutePlanRequest request) const;

  // Adds the rows of routing.NavigationSessionService to `table`.
  static void register_rows(std::shared_ptr<const NavigationSessionServiceImpl> service,
                            dispatch::MethodTable& table);

 private:
  const RuntimeState state_;
};

}  // namespace ostrane
