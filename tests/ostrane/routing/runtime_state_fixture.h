// A runtime state for in-process handler tests: an empty graph manager, no
// place-search runtime, no plans, no destination, zero metrics and no
// planning hook. Unlike RuntimeState::create it reads no environment and
// no state file.
#pragma once

#include <memory>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/runtime_state.h"

namespace ostrane::test_support {

inline RuntimeState empty_runtime_state() {
  RuntimeState s;
  s.graph_manager = std::make_shared<routing::GraphManager>();
  s.search_runtime = std::make_shared<SearchRuntimeSlot>();
  s.session_plans = std::make_shared<SessionPlans>();
  s.destination = std::make_shared<Destination>();
  s.metrics = std::make_shared<RequestMetrics>();
  s.planning_hook = std::make_shared<PlanningHookSlot>();
  return s;
}

}  // namespace ostrane::test_support
