/*
 * Answers the map and graph calls of the routing service: loading a graph, finding the nearest
 * routable node, and listing road segments, charging stations and partition overlays. Each of
 * these passes the request to the shared graph manager and converts the returned values to
 * protobuf messages through the small helpers at the top. The methods that would need a
 * database-backed graph touch nothing and return a fixed refusal. The registration at the end
 * binds every method name to its handler and lets the refusals start inline.
 */
#include "ostrane/routing/routing_service.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/number_text.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/graph_source.h"
#include "ostrane/routing/map_queries.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

constexpr std::string_view log_target = "ostrane::routing::routing_service";

// In metres; replaces a requested radius that is absent, 0, negative or NaN.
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

// All refusals share FAILED_PRECONDITION, so clients can tell them apart only by the text, which
// names an alternative where there is one.
grpc::Status refused(std::string_view text) {
  return status_of(common::ErrorKind::failed_precondition, std::string(text));
}

// A radius that is not greater than 0 (NaN included) searches the default;
// the graph manager clamps the rest.
double search_radius_m(double requested) { return requested > 0 ? requested : default_search_radius_m; }

// The most road segments a reply carries at a zoom level.
size_t road_segment_limit(int32_t zoom_level) {
  // The thresholds are tested from the closest zoom outward, so their order matters: zoom 14 fails
  // the first and gets 18,000, while 9 and below, negative values included, get 5,000.
  if (zoom_level >= 15) return 30'000;
  if (zoom_level >= 12) return 18'000;
  if (zoom_level >= 10) return 10'000;
  return 5'000;
}

// Stations in a reply: `max_results` when above 0, else 800; 5,000 at the most.
size_t station_limit(int32_t max_results) { return max_results > 0 ? std::min<size_t>(max_results, 5'000) : 800; }

::routing::RoadSegment to_road_segment(routing::ArtifactRoadSegment segment) {
  ::routing::RoadSegment out;
  out.set_id(segment.id);
  // The segment was taken by value, so its text can be moved out instead of copied.
  out.set_highway(std::move(segment.highway));
  out.set_marker(segment.marker);
  // Longitude comes before latitude, start point before end point. This is the reverse of the
  // latitude-first coordinates in a CalculateRouteV2 reply, so the two can't be read by the same
  // code.
  for (const double v : {segment.start_lon, segment.start_lat, segment.end_lon, segment.end_lat}) out.add_coordinates(v);
  out.set_length_m(segment.length_m);
  out.set_energy_wh(segment.energy_wh);
  out.set_wh_per_km(segment.wh_per_km);
  out.set_elevation_start_m(segment.elevation_start_m);
  out.set_elevation_end_m(segment.elevation_end_m);
  out.set_grade_percent(segment.grade_percent);
  out.set_soc_delta_percent(segment.soc_delta_percent);
  out.set_soc_after_percent(segment.soc_after_percent);
  return out;
}

// Operator, else network, else "<source> · <id>".
std::string station_display_name(const velmora_routing::ChargingStation& station) {
  // Presence decides, not content: an operator name that is present but empty is still used.
  if (station.operator_name) return *station.operator_name;
  if (station.network) return *station.network;
  // Reached when both names are absent; the escape is a middle dot between source and id.
  return fmt::format("{} \u00b7 {}", station.source, station.id);
}

::routing::MapChargingStation to_map_station(const velmora_routing::ChargingStation& station) {
  ::routing::MapChargingStation out;
  out.set_id(station.id);
  out.set_latitude(station.lat);
  out.set_longitude(station.lon);
  out.set_name(station_display_name(station));
  // The message has no way here to say that the power is unknown: a station without a rating is
  // sent as 0 kW.
  out.set_power_kw(station.power_kw ? double(*station.power_kw) : 0.0);
  return out;
}

::routing::RoutingFinePartitionOverlay to_overlay(routing::FinePartitionOverlay overlay) {
  ::routing::RoutingFinePartitionOverlay out;
  // The id is moved out of the by-value overlay; the remaining members are plain copies.
  out.set_id(std::move(overlay.id));
  out.set_min_lon(overlay.min_lon);
  out.set_min_lat(overlay.min_lat);
  out.set_max_lon(overlay.max_lon);
  out.set_max_lat(overlay.max_lat);
  out.set_loaded(overlay.loaded);
  out.set_active(overlay.active);
  return out;
}

::routing::RoutableNode to_routable_node(const routing::RoutableNode& node) {
  ::routing::RoutableNode out;
  // Clients receive the OpenStreetMap id of the node, not a position in the loaded graph.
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
  // The request is left unnamed because nothing in it can change the answer.
  co_return refused(load_area_refusal);
}

asio::awaitable<common::Result<::routing::LoadGraphFileResponse, grpc::Status>> RoutingServiceImpl::load_graph_file(
    ::routing::LoadGraphFileRequest request) const {
  // A reference into the by-value request, which the coroutine keeps for its whole run; it
  // therefore stays valid across the awaits below.
  const std::string& path = request.graph_file_path();
  // Comes before the log line, so an overlong path is turned away before it is written to the log
  // or used to open anything.
  OSTRANE_CHECK_LIMIT(limits::check_text("graph_file_path", path, limits::max_path_bytes));
  LOG_INFO(log_target, "LoadGraphFile request: " + path);
  common::Result<routing::GraphSize> loaded = co_await routing::load_graph_source(*graph_manager_, path);
  if (!loaded) {
    LOG_ERROR(log_target, "LoadGraphFile failed: " + loaded.error().what());
    // Keeps the kind of the underlying error and puts this text in front of its message.
    co_return status_of(loaded.error(), "Failed to load graph file: ");
  }
  // Stations are loaded only once the graph is in place. A failure here is logged and no more: the
  // call still succeeds, since the graph can be used for routes without them.
  auto stations = co_await graph_manager_->load_charging_stations();
  if (stations) {
    LOG_INFO(log_target, fmt::format("Loaded {} charging stations for EV routing", *stations));
  } else {
    LOG_WARN(log_target,
             fmt::format("Could not load charging stations: {} (EV routing may be limited)", stations.error().what()));
  }
  ::routing::LoadGraphFileResponse response;
  response.set_success(true);
  // The counts come from the load that just finished and are sent twice, as text for people and as
  // fields for programs.
  response.set_message(fmt::format("Graph loaded: {} nodes, {} edges", loaded->node_count, loaded->edge_count));
  response.set_node_count(loaded->node_count);
  response.set_edge_count(loaded->edge_count);
  co_return response;
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> RoutingServiceImpl::find_nodes_by_address(
    ::routing::FindNodesByAddressRequest) const {
  // Answers at once, before any graph is consulted, so loading a graph doesn't change the result.
  co_return refused(find_nodes_by_address_refusal);
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>> RoutingServiceImpl::find_nodes_by_node(
    ::routing::FindNodesByNodeRequest) const {
  // The refusal doesn't depend on whether the node id exists.
  co_return refused(find_nodes_by_node_refusal);
}

asio::awaitable<common::Result<::routing::FindNodesResponse, grpc::Status>>
RoutingServiceImpl::find_nodes_by_coordinates(::routing::FindNodesByCoordinatesRequest request) const {
  // max_results is not read: the reply holds the one nearest node at most.
  auto found = co_await graph_manager_->find_nearest_routable_by_coordinates(
      request.latitude(), request.longitude(), search_radius_m(request.max_distance_m()));
  // FAILED_PRECONDITION without a graph, INTERNAL for a failed switch.
  if (!found) co_return status_of(found.error());
  ::routing::FindNodesResponse response;
  // When nothing lies within the radius the loop adds nothing and the client gets an empty reply
  // with status OK, not an error.
  for (const routing::RoutableNode& node : *found) *response.add_nodes() = to_routable_node(node);
  co_return response;
}

asio::awaitable<common::Result<::routing::CalculateRouteResponse, grpc::Status>> RoutingServiceImpl::calculate_route(
    ::routing::CalculateRouteRequest) const {
  // Refused for every node pair; the text names the two methods that take coordinates.
  co_return refused(calculate_route_refusal);
}

asio::awaitable<common::Result<::routing::EnsureNodesLoadedResponse, grpc::Status>>
RoutingServiceImpl::ensure_nodes_loaded(::routing::EnsureNodesLoadedRequest) const {
  // Refused rather than answered with an empty success, so a client can't mistake it for nodes
  // having been loaded.
  co_return refused(ensure_nodes_loaded_refusal);
}

asio::awaitable<common::Result<::routing::GetRoadSegmentsResponse, grpc::Status>>
RoutingServiceImpl::get_road_segments(::routing::GetRoadSegmentsRequest request) const {
  // The box is logged longitude first, in the order in which it is passed on below.
  LOG_INFO(log_target, fmt::format("GetRoadSegments request: ({}, {}) to ({}, {}), zoom={}",
                                   common::shortest_fixed_text(request.min_longitude()),
                                   common::shortest_fixed_text(request.min_latitude()),
                                   common::shortest_fixed_text(request.max_longitude()),
                                   common::shortest_fixed_text(request.max_latitude()), request.zoom_level()));
  // The zoom level acts only through the segment limit. The battery capacity and reference charge
  // go along unchecked, for the energy and charge figures of each segment.
  auto segments = co_await graph_manager_->get_artifact_road_segments(
      request.min_longitude(), request.min_latitude(), request.max_longitude(), request.max_latitude(),
      road_segment_limit(request.zoom_level()), request.battery_capacity_kwh(), request.reference_soc_percent());
  ::routing::GetRoadSegmentsResponse response;
  // Unlike the node search, a failure here isn't returned as a status: the client sees an OK reply
  // without segments, just as for an empty area, and the cause appears only in the log.
  if (!segments) {
    LOG_WARN(log_target, "GetRoadSegments failed: " + segments.error().what());
    co_return response;
  }
  // A reply may carry tens of thousands of segments, so the array is sized once instead of growing
  // as they are added.
  response.mutable_segments()->Reserve(int(segments->size()));
  // Moves the segments out, which leaves `segments` unfit for further reading; the log line below
  // therefore counts the response.
  for (routing::ArtifactRoadSegment& segment : *segments) *response.add_segments() = to_road_segment(std::move(segment));
  LOG_INFO(log_target, fmt::format("GetRoadSegments: {} segments from artifact graph", response.segments_size()));
  co_return response;
}

asio::awaitable<common::Result<::routing::GetChargingStationsInBoxResponse, grpc::Status>>
RoutingServiceImpl::get_charging_stations_in_box(::routing::GetChargingStationsInBoxRequest request) const {
  // A request for 9,000 stations is cut to 5,000, while 0 or a negative number asks for 800. There
  // is no error path: a box without stations gives an empty reply.
  const std::vector<velmora_routing::ChargingStation> stations = co_await graph_manager_->stations().charging_stations_in_bbox(
      request.min_longitude(), request.min_latitude(), request.max_longitude(), request.max_latitude(),
      station_limit(request.max_results()));
  ::routing::GetChargingStationsInBoxResponse response;
  for (const velmora_routing::ChargingStation& station : stations) *response.add_stations() = to_map_station(station);
  // Logged at debug level, where the road segment call uses info; the number is what was sent,
  // after the limit.
  LOG_DEBUG(log_target, fmt::format("GetChargingStationsInBox: bbox ({}, {})-({}, {}), {} stations",
                                    common::shortest_fixed_text(request.min_longitude()),
                                    common::shortest_fixed_text(request.min_latitude()),
                                    common::shortest_fixed_text(request.max_longitude()),
                                    common::shortest_fixed_text(request.max_latitude()), response.stations_size()));
  co_return response;
}

asio::awaitable<common::Result<::routing::GetRoutingFinePartitionOverlaysResponse, grpc::Status>>
RoutingServiceImpl::get_routing_fine_partition_overlays(::routing::GetRoutingFinePartitionOverlaysRequest) const {
  // Takes no input from the request: the overlays reflect the state of the graph slot at the
  // moment of the call.
  std::vector<routing::FinePartitionOverlay> overlays = co_await graph_manager_->slot().fine_partition_overlays();
  ::routing::GetRoutingFinePartitionOverlaysResponse response;
  // The overlays are a local list, so each can be moved from as it is converted.
  for (routing::FinePartitionOverlay& overlay : overlays) *response.add_overlays() = to_overlay(std::move(overlay));
  co_return response;
}

// Each handler holds its own shared_ptr to the service, so the object outlives the caller's
// pointer for as long as the table keeps the handlers. The names follow gRPC's
// "/package.Service/Method" form and must match the proto definition exactly, or clients won't
// reach the method.
void RoutingServiceImpl::register_rows(std::shared_ptr<const RoutingServiceImpl> service,
                                       dispatch::MethodTable& table) {
  // The refusals answer without waiting on anything.
  table.add_unary<::routing::LoadAreaRequest, ::routing::LoadAreaResponse>(
      "/routing.RoutingService/LoadArea",
      [service](::routing::LoadAreaRequest request) { return service->load_area(std::move(request)); },
      dispatch::HandlerStart::inline_first);
  // Registered without inline_first, because a load awaits the graph source and then the stations.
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
  // The search awaits the graph manager, so it keeps the default start too.
  table.add_unary<::routing::FindNodesByCoordinatesRequest, ::routing::FindNodesResponse>(
      "/routing.RoutingService/FindNodesByCoordinates",
      [service](::routing::FindNodesByCoordinatesRequest request) {
        return service->find_nodes_by_coordinates(std::move(request));
      });
  table.add_unary<::routing::CalculateRouteRequest, ::routing::CalculateRouteResponse>(
      "/routing.RoutingService/CalculateRoute",
      [service](::routing::CalculateRouteRequest request) { return service->calculate_route(std::move(request)); },
      dispatch::HandlerStart::inline_first);
  // Route searches also take a stop handle and hand it on, so that a running search can be told to
  // end.
  table.add_unary<::routing::CalculateRouteByCoordinatesRequest, ::routing::CalculateRouteByCoordinatesResponse>(
      "/routing.RoutingService/CalculateRouteByCoordinates",
      [service](::routing::CalculateRouteByCoordinatesRequest request, dispatch::CallStop stop) {
        return service->calculate_route_by_coordinates(std::move(request), std::move(stop));
      });
  // Like the search by coordinates, this passes the stop handle through to the service by move.
  table.add_unary<::routing::CalculateEvRouteRequest, ::routing::CalculateEvRouteResponse>(
      "/routing.RoutingService/CalculateEvRoute",
      [service](::routing::CalculateEvRouteRequest request, dispatch::CallStop stop) {
        return service->calculate_ev_route(std::move(request), std::move(stop));
      });
  // The last of the refusals; a method that begins to wait on something must lose its
  // inline_first.
  table.add_unary<::routing::EnsureNodesLoadedRequest, ::routing::EnsureNodesLoadedResponse>(
      "/routing.RoutingService/EnsureNodesLoaded",
      [service](::routing::EnsureNodesLoadedRequest request) {
        return service->ensure_nodes_loaded(std::move(request));
      },
      dispatch::HandlerStart::inline_first);
  // This and the two rows below take no stop handle, so once started they run to their end.
  table.add_unary<::routing::GetRoadSegmentsRequest, ::routing::GetRoadSegmentsResponse>(
      "/routing.RoutingService/GetRoadSegments",
      [service](::routing::GetRoadSegmentsRequest request) { return service->get_road_segments(std::move(request)); });
  table.add_unary<::routing::GetChargingStationsInBoxRequest, ::routing::GetChargingStationsInBoxResponse>(
      "/routing.RoutingService/GetChargingStationsInBox",
      [service](::routing::GetChargingStationsInBoxRequest request) {
        return service->get_charging_stations_in_box(std::move(request));
      });
  table.add_unary<::routing::GetRoutingFinePartitionOverlaysRequest,
                  ::routing::GetRoutingFinePartitionOverlaysResponse>(
      "/routing.RoutingService/GetRoutingFinePartitionOverlays",
      [service](::routing::GetRoutingFinePartitionOverlaysRequest request) {
        return service->get_routing_fine_partition_overlays(std::move(request));
      });
}

}  // namespace ostrane
