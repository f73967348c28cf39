#include "ostrane/routing/routing_service.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/map_queries.h"
#include "ostrane/startup_graph.h"

namespace ostrane {
namespace {

constexpr std::string_view log_target = "ostrane::routing::routing_service";

constexpr double default_search_radius_m = 100.0;

// The methods that belong to the interface but are not offered, with the
// text that points the client elsewhere.
constexpr std::string_view load_area_refusal =
    "LoadArea (PostgreSQL graph) is not available on this ostrane; load a binary graph via LoadGraphFile, "
    "ROUTING_MANIFEST, or --graph-file";
constexpr std::string_view find_nodes_by_node_refusal =
    "FindNodesByNode is not available without a DB-loaded routable graph; use coordinate-based routing on the "
    "binary graph";
constexpr std::string_view ensure_nodes_loaded_refusal =
    "EnsureNodesLoaded is not available without PostgreSQL; routing uses the loaded binary graph only";
constexpr std::string_view find_nodes_by_address_refusal =
    "FindNodesByAddress is not available without OSM/PostGIS; use SearchLocations or another geocoding source";
constexpr std::string_view calculate_route_refusal =
    "CalculateRoute (node-id / PostgreSQL graph) is not available; use CalculateRouteByCoordinates or "
    "CalculateRouteV2";

grpc::Status refused(std::string_view text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(text));
}

// A radius that is not greater than 0 (NaN included) searches the default;
// the graph manager clamps the rest.
double search_radius_m(double requested) { return requested > 0 ? requested : default_search_radius_m; }

::routing::RoutableNode to_routable_node(const routing::RoutableNode& node) {
  ::routing::RoutableNode out;
  out.set_node_id(node.osm_id);
  out.set_latitude(node.lat);
  out.set_longitude(node.lon);
  out.set_distance_m(node.distance_m);
  out.set_name(node.name);
  return out;
}

}  // namespace

asio::awaitable<common::Result<::routing::LoadAreaResponse, grpc::Status>> RoutingServiceImpl::load_area(
    ::routing::LoadAreaRequest) const {
  co_return refused(load_area_refusal);
}

asio::awaitable<common::Result<::routing::LoadGraphFileResponse, grpc::Status>> RoutingServiceImpl::load_graph_file(
    ::routing::LoadGraphFileRequest request) const {
  const std::string& path = request.graph_file_path();
  LOG_INFO(log_target, "LoadGraphFile request: " + path);
  // Not a conditional expression: g++ 12 destroys the result of a co_await
  // inside `?:` twice.
  common::Result<routing::GraphSize> loaded = routing::GraphSize{};
  if (is_manifest_path(path)) {
    loaded = co_await graph_manager_->load_mapped_graph_from_manifest(path);
  } else {
    loaded = co_await graph_manager_->load_mapped_graph(path);
  }
  if (!loaded) {
    LOG_ERROR(log_target, "LoadGraphFile failed: " + loaded.error().what());
    co_return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to load graph file: " + loaded.error().what());
  }
  auto stations = co_await graph_manager_->load_charging_stations();
  if (stations) {
    LOG_INFO(log_target, fmt::format("Loaded {} charging stations for EV routing", *stations));
  } else {
    LOG_WARN(log_target,
             fmt::format("Could not load charging stations: {} (EV routing may be limited)", stations.error().what()));
  }
  ::routing::LoadGraphFileResponse response;
  response.set_success(true);
  response.set_message(fmt::format("Graph loaded: {} nodes, {} edges", loaded->node_count, loaded->edge_count));
  response.set_node_count(loaded->node_count);
  response.set_edge_count(loaded->edge_count);
  co_return response;
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> RoutingServiceImpl::find_nodes_by_address(
    ::routing::FindNodesByAddressRequest) const {
  co_return refused(find_nodes_by_address_refusal);
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> RoutingServiceImpl::find_nodes_by_node(
    ::routing::FindNodesByNodeRequest) const {
  co_return refused(find_nodes_by_node_refusal);
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>>
RoutingServiceImpl::find_nodes_by_coordinates(::routing::FindNodesByCoordinatesRequest request) const {
  // max_results is not read: the reply holds the one nearest node at most.
  auto found = co_await graph_manager_->find_nearest_routable_by_coordinates(
      request.latitude(), request.longitude(), search_radius_m(request.max_distance_m()));
  if (!found) {
    const std::string& text = found.error().what();
    const auto code = text.find("No binary graph loaded") != std::string::npos
                          ? grpc::StatusCode::FAILED_PRECONDITION
                          : grpc::StatusCode::INTERNAL;
    co_return grpc::Status(code, text);
  }
  ::routing::FindNodesResponse response;
  for (const routing::RoutableNode& node : *found) *response.add_nodes() = to_routable_node(node);
  co_return response;
}

asio::awaitable<common::Result<::routing::CalculateRouteResponse, grpc::Status>> RoutingServiceImpl::calculate_route(
    ::routing::CalculateRouteRequest) const {
  co_return refused(calculate_route_refusal);
}

asio::awaitable<common::Result<::routing::EnsureNodesLoadedResponse, grpc::Status>>
RoutingServiceImpl::ensure_nodes_loaded(::routing::EnsureNodesLoadedRequest) const {
  co_return refused(ensure_nodes_loaded_refusal);
}

void RoutingServiceImpl::register_rows(std::shared_ptr<const RoutingServiceImpl> service,
                                       dispatch::MethodTable& table) {
  // The refusals answer without waiting on anything.
  table.add_unary<::routing::LoadAreaRequest, ::routing::LoadAreaResponse>(
      "/routing.RoutingService/LoadArea",
      [service](::routing::LoadAreaRequest request) { return service->load_area(std::move(request)); },
      dispatch::HandlerStart::inline_first);
  table.add_unary<::routing::LoadGraphFileRequest, ::routing::LoadGraphFileResponse>(
      "/routing.RoutingService/LoadGraphFile",
      [service](::routing::LoadGraphFileRequest request) { return service->load_graph_file(std::move(request)); });
  table.add_unary<::routing::FindNodesByAddressRequest, ::routing::FindNodesResponse>(
      "/routing.RoutingService/FindNodesByAddress",
      [service](::routing::FindNodesByAddressRequest request) {
        return service->find_nodes_by_address(std::move(request));
      },
      dispatch::HandlerStart::inline_first);
  table.add_unary<::routing::FindNodesByNodeRequest, ::routing::FindNodesResponse>(
      "/routing.RoutingService/FindNodesByNode",
      [service](::routing::FindNodesByNodeRequest request) { return service->find_nodes_by_node(std::move(request)); },
      dispatch::HandlerStart::inline_first);
  table.add_unary<::routing::FindNodesByCoordinatesRequest, ::routing::FindNodesResponse>(
      "/routing.RoutingService/FindNodesByCoordinates",
      [service](::routing::FindNodesByCoordinatesRequest request) {
        return service->find_nodes_by_coordinates(std::move(request));
      });
  table.add_unary<::routing::CalculateRouteRequest, ::routing::CalculateRouteResponse>(
      "/routing.RoutingService/CalculateRoute",
      [service](::routing::CalculateRouteRequest request) { return service->calculate_route(std::move(request)); },
      dispatch::HandlerStart::inline_first);
  // CalculateRouteByCoordinates and CalculateEvRoute join here with their
  // handlers.
  table.add_unary<::routing::EnsureNodesLoadedRequest, ::routing::EnsureNodesLoadedResponse>(
      "/routing.RoutingService/EnsureNodesLoaded",
      [service](::routing::EnsureNodesLoadedRequest request) {
        return service->ensure_nodes_loaded(std::move(request));
      },
      dispatch::HandlerStart::inline_first);
  // GetRoadSegments, GetChargingStationsInBox and
  // GetRoutingFinePartitionOverlays join here with their handlers.
}

}  // namespace ostrane
