// routing.RoutingService: the methods that work on the shared road graph.
//
// LoadGraphFile replaces the active graph at run time, from a graph file or,
// when the path's extension is exactly "json", from a routing manifest, and
// then reloads the charger overlay. FindNodesByCoordinates answers the
// nearest routable node (at most one) after switching the process-wide
// active graph to the partition under the point. LoadArea, FindNodesByNode,
// EnsureNodesLoaded, FindNodesByAddress and CalculateRoute belong to the
// interface but are not offered: they always answer FAILED_PRECONDITION with
// a text naming the method to use instead. The map layers (road segments of
// a box, charging stations of a box, partition outlines) only read: they
// never switch the active graph, though road segments may bring a partition
// graph into the cache. CalculateRouteByCoordinates plans a route through
// the waypoints and leaves the active graph where the planning put it;
// CalculateEvRoute plans an EV route with charging stops from the first to
// the last waypoint and restores the label afterwards; with a configuration
// directory it first replaces the vehicle of the whole process.
//
// Thread safety: the service holds only the graph-manager handle; any number
// of calls at once, interleaving at the manager's locks (the last load wins).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/call_stop.h"
#include "proto/routing.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}
namespace routing {
class GraphManager;
}

class RoutingServiceImpl final {
 public:
  explicit RoutingServiceImpl(std::shared_ptr<routing::GraphManager> graph_manager)
      : graph_manager_(std::move(graph_manager)) {}

  // Always FAILED_PRECONDITION.
  asio::awaitable<common::Result<::routing::LoadAreaResponse, grpc::Status>> load_area(
      ::routing::LoadAreaRequest request) const;
  // Loads the named graph file or routing manifest, then the charger overlay
  // (whose failure is only logged). INTERNAL "Failed to load graph file: "
  // and the load's error; the active graph then stays.
  asio::awaitable<common::Result<::routing::LoadGraphFileResponse, grpc::Status>> load_graph_file(
      ::routing::LoadGraphFileRequest request) const;
  // Always FAILED_PRECONDITION.
  asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> find_nodes_by_address(
      ::routing::FindNodesByAddressRequest request) const;
  // Always FAILED_PRECONDITION.
  asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> find_nodes_by_node(
      ::routing::FindNodesByNodeRequest request) const;
  // The nearest routable node within the radius (no node: an empty list).
  // FAILED_PRECONDITION "No binary graph loaded. Call LoadGraphFile first."
  // without a graph; INTERNAL with the error's text when the partition
  // switch fails.
  asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> find_nodes_by_coordinates(
      ::routing::FindNodesByCoordinatesRequest request) const;
  // Always FAILED_PRECONDITION.
  asio::awaitable<common::Result<::routing::CalculateRouteResponse, grpc::Status>> calculate_route(
      ::routing::CalculateRouteRequest request) const;
  // The route through every waypoint under the profile (a car profile is
  // refused). INVALID_ARGUMENT "At least 2 waypoints required"; INTERNAL
  // "Failed to calculate route: <cause>".
  // (Body in routing_service_routes.cc.)
  // Both route methods stop their searches once `stop` is set.
  asio::awaitable<common::Result<::routing::CalculateRouteByCoordinatesResponse, grpc::Status>>
  calculate_route_by_coordinates(::routing::CalculateRouteByCoordinatesRequest request,
                                 dispatch::CallStop stop = {}) const;
  // An EV route with charging stops from the first to the last waypoint.
  // INVALID_ARGUMENT "At least 2 waypoints required (start and end)";
  // INTERNAL "Failed to calculate EV route: <cause>"; FAILED_PRECONDITION
  // "No mapped graph loaded" when the plan names no graph for its nodes.
  // (Body in routing_service_routes.cc.)
  asio::awaitable<common::Result<::routing::CalculateEvRouteResponse, grpc::Status>> calculate_ev_route(
      ::routing::CalculateEvRouteRequest request, dispatch::CallStop stop = {}) const;
  // Always FAILED_PRECONDITION.
  asio::awaitable<common::Result<::routing::EnsureNodesLoadedResponse, grpc::Status>> ensure_nodes_loaded(
      ::routing::EnsureNodesLoadedRequest request) const;
  // The road segments of the box from the partition graph under it, with
  // their energy for the configured vehicle, at most 5,000 to 30,000 by
  // zoom level. Never a status: a failure (no routing manifest, a graph
  // that does not open) is a WARN line and an empty list.
  asio::awaitable<common::Result<::routing::GetRoadSegmentsResponse, grpc::Status>> get_road_segments(
      ::routing::GetRoadSegmentsRequest request) const;
  // The charging stations in the box (bounds included) in id order, at most
  // `max_results` (800 when not above 0, 5,000 at the most).
  asio::awaitable<common::Result<::routing::GetChargingStationsInBoxResponse, grpc::Status>>
  get_charging_stations_in_box(::routing::GetChargingStationsInBoxRequest request) const;
  // Every partition of the routing manifest with its cache and active
  // state; empty without a manifest.
  asio::awaitable<common::Result<::routing::GetRoutingFinePartitionOverlaysResponse, grpc::Status>>
  get_routing_fine_partition_overlays(::routing::GetRoutingFinePartitionOverlaysRequest request) const;

  // Adds the rows of routing.RoutingService to `table`, in the service's
  // method order.
  static void register_rows(std::shared_ptr<const RoutingServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<routing::GraphManager> graph_manager_;
};

}  // namespace ostrane
