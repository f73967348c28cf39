// Request values that the route methods of routing.RoutingRuntimeService and
// routing.RoutingService read alike: the profile name a route is planned
// with, the per-request toll choices and the search step budget.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "proto/routing.pb.h"
#include "velmora-routing/config.h"

namespace ostrane::routing {

// The name of the route-overview profile that only CalculateRouteV2 takes
// as it is.
inline constexpr std::string_view coarse_preview_profile = "coarse-preview";

// The profile to plan with: `name` trimmed of white space (Unicode), blank
// meaning "ev-default"; with `allow_coarse_preview` the exact name
// "coarse-preview" passes as it is. A name starting "car-" (case-sensitive)
// is refused with INVALID_ARGUMENT; whether the engine knows any other name
// is the graph manager's concern.
common::Result<std::string, grpc::Status> resolve_ev_profile(std::string_view name, bool allow_coarse_preview);

// The request's toll choices by country: each code trimmed and upper-cased,
// empty codes skipped, a later entry for a code replacing an earlier one.
// None when no entry remains.
std::optional<velmora_routing::FlagByName> toll_override_map(
    const google::protobuf::RepeatedPtrField<::routing::TollCountryOverride>& overrides);

// `max_steps` when it is above 0, otherwise `default_steps`.
inline uint64_t step_budget(int32_t max_steps, uint64_t default_steps) {
  return max_steps > 0 ? uint64_t(max_steps) : default_steps;
}

}  // namespace ostrane::routing
