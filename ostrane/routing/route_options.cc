/*
 * Normalises request text before planning: both functions trim first, so blank input counts as
 * absent and becomes a default profile or a skipped country.
 */
#include "ostrane/routing/route_options.h"

#include "ostrane/base/service_status.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

common::Result<std::string, grpc::Status> resolve_ev_profile(std::string_view name, bool allow_coarse_preview) {
  const std::string_view trimmed = velmora_routing::trim_white_space(name);
  if (trimmed.empty()) return std::string("ev-default");
  if (allow_coarse_preview && trimmed == coarse_preview_profile) return std::string(trimmed);
  // Runs on the trimmed name, so leading spaces don't get a car profile past the refusal.
  if (trimmed.starts_with("car-")) {
    return invalid_argument("Car profiles are disabled. Use ev-default or ev-efficient.");
  }
  return std::string(trimmed);
}

std::optional<velmora_routing::FlagByName> toll_override_map(
    const google::protobuf::RepeatedPtrField<::routing::TollCountryOverride>& overrides) {
  velmora_routing::FlagByName map;
  for (const ::routing::TollCountryOverride& o : overrides) {
    // Normalising before the insert makes " de" and "DE" one key, so the later entry's choice
    // holds.
    const std::string code = velmora_routing::upper_case_full(std::string(velmora_routing::trim_white_space(o.country_code())));
    if (code.empty()) continue;
    map.insert_or_assign(code, o.avoid_tolls());
  }
  if (map.empty()) return std::nullopt;
  return map;
}

}  // namespace ostrane::routing
