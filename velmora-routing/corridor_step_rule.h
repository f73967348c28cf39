// The edge rule of a corridor graph search: the shared edge rule (profile
// cost and access classes) or, for searches that leave access classes
// alone, the profile's cost by itself. Internal to the routing engine.
//
// A plain value; the profile must outlive it.
#pragma once

#include <cmath>
#include <optional>

#include "velmora-routing/search_rules.h"

namespace velmora_routing::search_rules {

class CorridorStepRule {
 public:
  // With `rule` the shared edge rule applies; without, only the profile.
  CorridorStepRule(const RoutingProfile& profile, std::optional<EdgeRule> rule)
      : profile_(profile), rule_(std::move(rule)) {}

  // The step cost of `edge` leaving `from`, or nullopt when the edge is
  // left out. Corridor searches use finite costs only, so a cost of minus
  // infinity (a damaged length) is left out too.
  std::optional<StepCost> operator()(NodeIdx from, const SearchEdge& edge) const {
    std::optional<StepCost> step;
    if (rule_) {
      step = rule_->evaluate(from, edge);
    } else if (const float cost = profile_.compute_cost(edge); cost_is_usable(cost)) {
      step = StepCost{cost, 0.0};
    }
    if (step && !std::isfinite(step->cost)) return std::nullopt;
    return step;
  }

 private:
  const RoutingProfile& profile_;
  std::optional<EdgeRule> rule_;
};

}  // namespace velmora_routing::search_rules
