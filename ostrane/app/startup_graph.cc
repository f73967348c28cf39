/*
 * Picks the start-up graph source, applies the configuration directory and loads the graph with
 * its charging stations. Start-up chooses the source first, applies the configuration even when
 * there is no source, and loads last. Failures end as printed lines, and only the flag from the
 * load travels on, to the banner.
 */
#include "ostrane/app/startup_graph.h"

#include <fmt/format.h>

#include "common/console.h"
#include "common/env.h"
#include "common/log.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/graph_source.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/config.h"

namespace ostrane {

bool ostrane_edge_only() {
  const auto value = common::env_var("OSTRANE_EDGE_ONLY");
  if (!value) return false;
  const std::string_view v = velmora_routing::trim_white_space(*value);
  // The comparison is exact after trimming: " on " matches, while "On" and "True" do not and leave
  // edge-only mode off.
  for (const std::string_view yes : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
    if (v == yes) return true;
  }
  return false;
}

std::optional<std::string> choose_graph_source(const Args& args) {
  if (ostrane_edge_only()) {
    LOG_INFO("ostrane", "OSTRANE_EDGE_ONLY set \u2014 skipping startup graph load (no map stack on this process)");
    return std::nullopt;
  }
  // The first source set wins and there is no fallback: with both variables set,
  // ROUTING_GRAPH_FILE is ignored even if loading the manifest fails later.
  if (args.graph_file) return args.graph_file;
  if (auto manifest = common::env_var("ROUTING_MANIFEST")) return manifest;
  return common::env_var("ROUTING_GRAPH_FILE");
}

asio::awaitable<void> apply_config_dir(routing::GraphManager& manager, const std::string& config_dir) {
  auto config = velmora_routing::Config::load_from_dir(config_dir);
  // Returning here, before either setter runs, leaves the manager's existing settings untouched.
  if (!config) {
    common::console::print_stderr(
        fmt::format("Warning: Could not load config from '{}': {}", config_dir, config.error().what()));
    co_return;
  }
  co_await manager.set_ev_config(config->vehicle);
  co_await manager.set_toll_avoidance_overrides(config->route.avoid_tolls);
  common::console::print_stdout(fmt::format("EV config loaded from {}", config_dir));
}

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the coroutine completes.
asio::awaitable<bool> load_startup_graph(routing::GraphManager& manager, const std::string& source) {
  common::console::print_stdout(fmt::format("Loading binary graph input: {}", source));
  common::Result<routing::GraphSize> loaded = co_await routing::load_graph_source(manager, source);
  if (!loaded) {
    common::console::print_stderr(
        fmt::format("Warning: Failed to load graph file '{}': {}", source, loaded.error().what()));
    common::console::print_stderr("Fast routing will not be available. Use LoadGraphFile RPC to load later.");
    co_return false;
  }
  auto stations = co_await manager.load_charging_stations();
  if (stations) {
    common::console::print_stdout(fmt::format("Loaded {} charging stations for EV routing", *stations));
  } else {
    common::console::print_stdout(fmt::format("Note: Could not load charging stations: {} (EV routing may be limited)",
                                              stations.error().what()));
  }
  // Still true when the charging stations failed to load, since the result speaks for the graph
  // alone.
  co_return true;
}

}  // namespace ostrane
