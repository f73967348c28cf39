// Searches on a merged corridor graph.
#include "ostrane/routing/merged_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/search_lower_bound.h"

namespace ostrane::routing {
namespace {

constexpr double merged_snap_radius_m = 12000.0;
constexpr double bearing_weight = 6.0;
constexpr double unreached = std::numeric_limits<double>::max();
constexpr uint32_t no_parent = std::numeric_limits<uint32_t>::max();
constexpr int64_t no_prev = std::numeric_limits<int64_t>::min();

// The cost of an edge, or none when the profile forbids it.
std::optional<double> edge_cost(const velmora_routing::RoutingProfile& profile, const MergedEdge& e) {
  const float c = profile.compute_cost(e);
  if (!std::isfinite(c) || c >= std::numeric_limits<float>::max()) return std::nullopt;
  return double(c);
}

class Heuristic {
 public:
  Heuristic(const std::vector<MergedNode>& nodes, uint32_t target, const velmora_routing::RoutingProfile& profile)
      : nodes_(nodes), bound_(profile, nodes[target].lat, nodes[target].lon) {}
  double operator()(uint32_t n) const { return bound_(nodes_[n].lat, nodes_[n].lon); }

 private:
  const std::vector<MergedNode>& nodes_;
  velmora_routing::search_rules::LowerBound bound_;
};

struct Leg {
  std::vector<uint32_t> path;
  double cost = 0;
  uint64_t steps = 0;
};

struct TurnKey {
  int64_t prev = no_prev;
  uint32_t node = 0;
  bool operator==(const TurnKey&) const = default;
};
struct TurnKeyHash {
  size_t operator()(const TurnKey& k) const {
    uint64_t h = uint64_t(k.prev) * 0x9E3779B97F4A7C15ull ^ (uint64_t(k.node) + 0x632BE59BD9B4E019ull);
    return size_t(h ^ (h >> 31));
  }
};

std::optional<Leg> turn_aware_leg(const MergedCorridorGraph& graph, uint32_t start, uint32_t goal,
                                  std::optional<int64_t> approach, const velmora_routing::RoutingProfile& profile,
                                  uint64_t max_steps) {
  const Heuristic h(graph.nodes, goal, profile);
  struct Entry {
    TurnKey key;
    double f;
  };
  // Smallest f first; on equal f the larger node, then the larger previous id.
  auto later = [](const Entry& a, const Entry& b) {
    if (a.f != b.f) return a.f > b.f;
    if (a.key.node != b.key.node) return a.key.node < b.key.node;
    return a.key.prev < b.key.prev;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  std::unordered_map<TurnKey, double, TurnKeyHash> cost;
  std::unordered_map<TurnKey, TurnKey, TurnKeyHash> parent;
  std::unordered_set<TurnKey, TurnKeyHash> closed;

  const TurnKey start_key{approach.value_or(no_prev), start};
  cost[start_key] = 0;
  queue.push({start_key, h(start)});
  uint64_t settled = 0;
  std::optional<TurnKey> reached;
  while (!queue.empty()) {
    const Entry top = queue.top();
    queue.pop();
    if (settled >= max_steps) return std::nullopt;
    const auto recorded = cost.find(top.key);
    if (recorded == cost.end() || !std::isfinite(recorded->second)) continue;
    const double g = recorded->second;
    if (!(std::abs(g + h(top.key.node) - top.f) <= 0.001)) continue;
    if (!closed.insert(top.key).second) continue;
    ++settled;
    if (top.key.node == goal) {
      reached = top.key;
      break;
    }
    const int64_t via = graph.nodes[top.key.node].osm_id;
    for (const MergedEdge& e : graph.out_edges[top.key.node]) {
      const std::optional<double> c = edge_cost(profile, e);
      if (!c) continue;
      const uint32_t w = e.target;
      if (graph.is_turn_banned(top.key.prev, via, graph.nodes[w].osm_id)) continue;
      const TurnKey next{via, w};
      const double t = g + *c;
      const auto it = cost.try_emplace(next, unreached).first;
      if (t < it->second) {
        it->second = t;
        parent[next] = top.key;
        queue.push({next, t + h(w)});
      }
    }
  }
  if (!reached) return std::nullopt;
  Leg leg;
  leg.cost = cost[*reached];
  leg.steps = settled;
  TurnKey cur = *reached;
  leg.path.push_back(cur.node);
  while (!(cur == start_key)) {
    const auto p = parent.find(cur);
    if (p == parent.end()) return std::nullopt;
    cur = p->second;
    leg.path.push_back(cur.node);
  }
  std::reverse(leg.path.begin(), leg.path.end());
  return leg;
}

std::optional<Leg> bidirectional_leg(const MergedCorridorGraph& graph, uint32_t start, uint32_t goal,
                                     const velmora_routing::RoutingProfile& profile, uint64_t max_steps) {
  if (max_steps == 0) return std::nullopt;
  const size_t n = graph.nodes.size();
  const Heuristic to_goal(graph.nodes, goal, profile);
  const Heuristic to_start(graph.nodes, start, profile);
  std::vector<double> cost_f(n, unreached), cost_b(n, unreached);
  std::vector<uint32_t> parent_f(n, no_parent), parent_b(n, no_parent);
  std::vector<uint8_t> closed_f(n, 0), closed_b(n, 0);
  using Item = std::pair<double, uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_f, queue_b;

  cost_f[start] = 0;
  queue_f.push({to_goal(start), start});
  cost_b[goal] = 0;
  queue_b.push({to_start(goal), goal});
  double best = unreached;
  std::optional<uint32_t> meeting;
  uint64_t pops = 0;

  // One step of either side; `mine`/`theirs` are that side's and the other side's arrays.
  auto step = [&](auto& queue, std::vector<double>& cost, std::vector<uint32_t>& parent, std::vector<uint8_t>& closed,
                  const std::vector<double>& other_cost, const std::vector<uint8_t>& other_closed,
                  const std::vector<std::vector<MergedEdge>>& edges, const Heuristic& h) {
    const uint32_t u = queue.top().second;
    queue.pop();
    ++pops;
    if (closed[u]) return;
    closed[u] = 1;
    if (other_closed[u] && cost[u] + other_cost[u] < best) {
      best = cost[u] + other_cost[u];
      meeting = u;
    }
    for (const MergedEdge& e : edges[u]) {
      const std::optional<double> c = edge_cost(profile, e);
      if (!c) continue;
      const uint32_t v = e.target;
      const double t = cost[u] + *c;
      if (t < cost[v]) {
        cost[v] = t;
        parent[v] = u;
        queue.push({t + h(v), v});
        if (other_closed[v] && t + other_cost[v] < best) {
          best = t + other_cost[v];
          meeting = v;
        }
      }
    }
  };

  while (pops < max_steps) {
    const double top_f = queue_f.empty() ? unreached : queue_f.top().first;
    const double top_b = queue_b.empty() ? unreached : queue_b.top().first;
    if (top_f >= best && top_b >= best) break;
    if (!queue_f.empty() && top_f <= top_b) {
      step(queue_f, cost_f, parent_f, closed_f, cost_b, closed_b, graph.out_edges, to_goal);
    } else if (!queue_b.empty()) {
      step(queue_b, cost_b, parent_b, closed_b, cost_f, closed_f, graph.in_edges, to_start);
    } else {
      break;
    }
  }
  if (!meeting || !std::isfinite(best) || best >= unreached) return std::nullopt;

  Leg leg;
  leg.cost = best;
  leg.steps = pops;
  std::vector<uint32_t> path;
  uint32_t cur = *meeting;
  path.push_back(cur);
  while (cur != start) {
    if (parent_f[cur] == no_parent) return std::nullopt;
    cur = parent_f[cur];
    path.push_back(cur);
  }
  std::reverse(path.begin(), path.end());
  cur = *meeting;
  while (cur != goal && parent_b[cur] != no_parent) {
    cur = parent_b[cur];
    path.push_back(cur);
  }
  if (path.back() != goal) path.push_back(goal);
  for (const uint32_t node : path) {
    if (leg.path.empty() || leg.path.back() != node) leg.path.push_back(node);
  }
  return leg;
}

bool is_candidate(const MergedCorridorGraph& graph, uint32_t n) {
  return !graph.out_edges[n].empty() || graph.in_degree[n] != 0;
}

common::Result<std::pair<uint32_t, double>> snap(const MergedCorridorGraph& graph, const std::vector<LatLon>& waypoints,
                                                 size_t i) {
  const LatLon& p = waypoints[i];
  const velmora_routing::HaversineFrom from(p.lat, p.lon);
  std::optional<uint32_t> best;
  double best_score = 0, best_distance = 0;
  double waypoint_bearing = 0;
  if (i > 0) {
    waypoint_bearing = velmora_routing::initial_bearing_deg(waypoints[i - 1].lat, waypoints[i - 1].lon, p.lat, p.lon);
  }
  for (uint32_t n = 0; n < graph.nodes.size(); ++n) {
    if (!is_candidate(graph, n)) continue;
    const double lat = double(graph.nodes[n].lat), lon = double(graph.nodes[n].lon);
    const double d = from.distance_m(lat, lon);
    if (!(d <= merged_snap_radius_m)) continue;
    double score = d;
    if (i > 0) {
      const double node_bearing = velmora_routing::initial_bearing_deg(waypoints[i - 1].lat, waypoints[i - 1].lon, lat, lon);
      double delta = std::fmod(std::abs(waypoint_bearing - node_bearing), 360.0);
      if (delta > 180) delta = 360 - delta;
      score = d + bearing_weight * delta;
    }
    if (!best || score < best_score) {
      best = n;
      best_score = score;
      best_distance = d;
    }
  }
  if (!best) {
    return common::Error("No merged routable node within 12km of waypoint " + std::to_string(i) + " " +
                         position_text(p));
  }
  return std::pair{*best, best_distance};
}

}  // namespace

double merged_heuristic(const std::vector<MergedNode>& nodes, uint32_t from, uint32_t to,
                        const velmora_routing::RoutingProfile& profile) {
  return Heuristic(nodes, to, profile)(from);
}

common::Result<MergedGraphRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                                 const std::vector<LatLon>& waypoints,
                                                                 const velmora_routing::RoutingProfile& profile,
                                                                 uint64_t max_steps) {
  std::vector<uint32_t> snapped;
  for (size_t i = 0; i < waypoints.size(); ++i) {
    common::Result<std::pair<uint32_t, double>> s = snap(graph, waypoints, i);
    if (!s) return std::move(s).error();
    snapped.push_back(s->first);
    LOG_INFO(graph_log_target, fmt::format("  [merged] Waypoint {} {} -> node {} (snap {:.0f}m){}", i,
                                           position_text(waypoints[i]), graph.nodes[s->first].osm_id, s->second,
                                           i == 0 ? "" : " (corridor-aligned)"));
  }
  if (snapped.size() < 2) return MergedGraphRoute{};

  std::vector<uint32_t> joined;
  double cost = 0;
  size_t explored = 0;
  std::optional<int64_t> approach;
  for (size_t k = 0; k + 1 < snapped.size(); ++k) {
    std::optional<Leg> leg;
    if (graph.turn_bans.empty()) {
      if (snapped[k] == snapped[k + 1]) {
        leg = Leg{{snapped[k]}, 0, 0};
      } else {
        leg = bidirectional_leg(graph, snapped[k], snapped[k + 1], profile, max_steps);
      }
    } else {
      leg = turn_aware_leg(graph, snapped[k], snapped[k + 1], approach, profile, max_steps);
    }
    if (!leg) {
      return common::Error("No merged route found between waypoints " + std::to_string(k) + " and " +
                           std::to_string(k + 1));
    }
    approach = leg->path.size() >= 2 ? std::optional(graph.nodes[leg->path[leg->path.size() - 2]].osm_id)
                                     : std::nullopt;
    if (joined.empty()) {
      joined = leg->path;
    } else if (!leg->path.empty()) {
      joined.insert(joined.end(), leg->path.begin() + 1, leg->path.end());
    }
    cost += leg->cost;
    explored += size_t(leg->steps);
  }

  MergedGraphRoute route;
  route.cost = cost;
  route.explored = explored;
  route.path = joined;
  for (size_t k = 0; k < joined.size(); ++k) {
    const MergedNode& node = graph.nodes[joined[k]];
    route.node_ids.push_back(node.osm_id);
    route.coords.emplace_back(double(node.lat), double(node.lon));
    if (k + 1 == joined.size()) break;
    for (const MergedEdge& e : graph.out_edges[joined[k]]) {
      if (e.target != joined[k + 1]) continue;
      add_path_edge(route, e);
      break;
    }
  }
  return route;
}

}  // namespace ostrane::routing
