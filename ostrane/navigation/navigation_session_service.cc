/*
 * Keeps one route plan per session id in a map that lives in the shared runtime state. A set
 * request is checked and converted to its stored form before the map's lock is taken, so the lock
 * covers only the map operation. Set and clear then write the state file once the lock's scope has
 * closed, while get copies what it needs under the lock and builds its response afterwards. The
 * two store helpers outside the class do no locking themselves, so the caller holds the lock
 * across them.
 */
#include "ostrane/navigation/navigation_session_service.h"

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/navigation/nav_persistence.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

// Stored in place of an empty profile, so GetRoutePlan returns this name to a client that sent
// none.
constexpr const char* default_profile = "ev-default";

void fill_waypoint(const Waypoint& w, ::routing::RouteWaypoint& out) {
  out.set_latitude(w.latitude);
  out.set_longitude(w.longitude);
  out.set_label(w.label);
}

// The plan as sent; no coordinate, label or profile is checked.
SessionRoutePlan to_session_plan(const ::routing::RoutePlan& plan) {
  SessionRoutePlan out;
  // An unset protobuf submessage reads as its default instance, so a missing start would become a
  // point at (0, 0); set_route_plan refuses such a plan first.
  out.start = to_waypoint(plan.start());
  out.end = to_waypoint(plan.end());
  out.waypoints.reserve(size_t(plan.waypoints_size()));
  for (const auto& w : plan.waypoints()) out.waypoints.push_back(to_waypoint(w));
  // Only an empty profile takes the default; one of blanks stays as sent.
  out.profile = plan.profile().empty() ? default_profile : plan.profile();
  out.ev_mode = plan.ev_mode();
  return out;
}

// Coordinates come first, so a point with both a bad coordinate and a bad label is refused for the
// coordinate. The label is checked under a name such as "start.label".
limits::Check check_waypoint(std::string_view field, const ::routing::RouteWaypoint& w) {
  if (auto finite = limits::check_finite(field, w.latitude(), w.longitude()); !finite) return finite;
  return limits::check_text(std::string(field) + ".label", w.label(), limits::max_label_bytes);
}

// The limits of a plan to be stored: it goes into the navigation state file,
// whose reader must take it back after a restart.
limits::Check check_plan(const ::routing::RoutePlan& plan) {
  using namespace limits;
  if (auto c = check_text("session_id", plan.session_id(), max_session_id_bytes); !c) return c;
  if (auto c = check_text("profile", plan.profile(), max_text_bytes); !c) return c;
  // Counted before the loop below, which therefore never walks more than max_plan_waypoints
  // points.
  if (auto c = check_count("waypoints", size_t(plan.waypoints_size()), max_plan_waypoints); !c) return c;
  if (auto c = check_waypoint("start", plan.start()); !c) return c;
  if (auto c = check_waypoint("end", plan.end()); !c) return c;
  for (const ::routing::RouteWaypoint& w : plan.waypoints()) {
    // Each intermediate point is checked under the same field name, without its index.
    if (auto c = check_waypoint("waypoints", w); !c) return c;
  }
  return common::Ok{};
}

}  // namespace

// Presence is lost here: an unset message gives zeros and an empty label, so a caller that cares
// tests has_start() or has_end() beforehand.
Waypoint to_waypoint(const ::routing::RouteWaypoint& w) { return Waypoint{w.latitude(), w.longitude(), w.label()}; }

limits::Check check_plan_room(const std::map<std::string, SessionRoutePlan>& plans, const std::string& key) {
  // Replacing a plan adds no entry, so a known session can still change its plan when the store is
  // full.
  if (plans.contains(key)) return common::Ok{};
  // Checks the size after the insert: with 3 plans stored and a new key, the count tested is 4.
  return limits::check_count("stored plans", plans.size() + 1, limits::max_stored_plans);
}

limits::Check store_session_plan(std::map<std::string, SessionRoutePlan>& plans, const std::string& key,
                                 SessionRoutePlan plan) {
  if (limits::Check room = check_plan_room(plans, key); !room) return room;
  // Overwrites the whole value of an existing key, where emplace would keep the old plan.
  plans.insert_or_assign(key, std::move(plan));
  return common::Ok{};
}

asio::awaitable<common::Result<::routing::SetRoutePlanResponse, grpc::Status>>
NavigationSessionServiceImpl::set_route_plan(::routing::SetRoutePlanRequest request) const {
  if (!request.has_plan()) co_return invalid_argument("plan is required");
  // Refers into `request`, which the coroutine frame owns, so it stays valid across the co_awaits
  // below.
  const ::routing::RoutePlan& plan = request.plan();
  if (velmora_routing::trim_white_space(plan.session_id()).empty()) {
    co_return invalid_argument("session_id is required");
  }
  // Presence decides, not value: a start sent explicitly at (0, 0) is accepted.
  if (!plan.has_start() || !plan.has_end()) co_return invalid_argument("start and end are required");
  OSTRANE_CHECK_LIMIT(check_plan(plan));
  SessionRoutePlan stored = to_session_plan(plan);
  {
    // The guard ends with this block, so other calls are not held up by the file write that
    // follows.
    auto guard = co_await state_.session_plans->mu.lock();
    // Keyed by the id as sent, blanks included; replaces any cached route too.
    OSTRANE_CHECK_LIMIT(store_session_plan(state_.session_plans->plans, plan.session_id(), std::move(stored)));
  }
  co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  ::routing::SetRoutePlanResponse response;
  response.set_success(true);
  response.set_message("Route plan stored");
  co_return response;
}

asio::awaitable<common::Result<::routing::GetRoutePlanResponse, grpc::Status>>
NavigationSessionServiceImpl::get_route_plan(::routing::GetRoutePlanRequest request) const {
  // A copy, because another call may replace or erase the map entry as soon as the lock is
  // released.
  std::optional<SessionRoutePlan> found;
  {
    auto guard = co_await state_.session_plans->mu.lock();
    // The id is not checked here; a blank one is looked up like any other.
    const auto it = state_.session_plans->plans.find(request.session_id());
    if (it != state_.session_plans->plans.end()) {
      const SessionRoutePlan& plan = it->second;
      // Everything but the cached route, which may be long and is never sent.
      found = SessionRoutePlan{plan.start, plan.end, plan.waypoints, plan.profile, plan.ev_mode, std::nullopt};
    }
  }
  ::routing::GetRoutePlanResponse response;
  // An unknown session is a normal answer with `plan` left unset, not an error status.
  if (!found) co_return response;
  response.set_found(true);
  ::routing::RoutePlan* plan = response.mutable_plan();
  plan->set_session_id(std::move(*request.mutable_session_id()));
  // mutable_start() would create the submessage, so it is called only when a start is stored;
  // otherwise has_start() stays false for the client.
  if (found->start) fill_waypoint(*found->start, *plan->mutable_start());
  if (found->end) fill_waypoint(*found->end, *plan->mutable_end());
  for (const Waypoint& w : found->waypoints) fill_waypoint(w, *plan->add_waypoints());
  plan->set_profile(std::move(found->profile));
  // Always true here: the stored flag is kept only for the state file.
  plan->set_ev_mode(true);
  co_return response;
}

asio::awaitable<common::Result<::routing::ClearRoutePlanResponse, grpc::Status>>
NavigationSessionServiceImpl::clear_route_plan(::routing::ClearRoutePlanRequest request) const {
  bool removed = false;
  {
    auto guard = co_await state_.session_plans->mu.lock();
    // For a map, erase by key returns 1 or 0, which tells whether the session had a plan.
    removed = state_.session_plans->plans.erase(request.session_id()) > 0;
  }
  // Written even when nothing was removed.
  co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  ::routing::ClearRoutePlanResponse response;
  // Clearing an unknown session still ends with an OK status; only this flag and the message
  // differ.
  response.set_success(removed);
  response.set_message(removed ? "Route plan cleared" : "Route plan not found");
  co_return response;
}

void NavigationSessionServiceImpl::register_rows(std::shared_ptr<const NavigationSessionServiceImpl> service,
                                                 dispatch::MethodTable& table) {
  // Each handler holds its own shared_ptr copy, which keeps the service alive as long as the table
  // keeps the handler. The coroutine it starts refers to the service only through `this`, so the
  // handler must outlive its running calls.
  table.add_unary<::routing::SetRoutePlanRequest, ::routing::SetRoutePlanResponse>(
      "/routing.NavigationSessionService/SetRoutePlan",
      [service](::routing::SetRoutePlanRequest request) { return service->set_route_plan(std::move(request)); });
  table.add_unary<::routing::GetRoutePlanRequest, ::routing::GetRoutePlanResponse>(
      "/routing.NavigationSessionService/GetRoutePlan",
      [service](::routing::GetRoutePlanRequest request) { return service->get_route_plan(std::move(request)); });
  table.add_unary<::routing::ClearRoutePlanRequest, ::routing::ClearRoutePlanResponse>(
      "/routing.NavigationSessionService/ClearRoutePlan",
      [service](::routing::ClearRoutePlanRequest request) { return service->clear_route_plan(std::move(request)); });
}

}  // namespace ostrane
