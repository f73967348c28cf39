#include "ostrane/routing/routing_runtime_service.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrane/dispatch/method_table.h"
#include "ostrane/routing/graph_manager.h"

namespace ostrane {
namespace {

::routing::EstimateRouteTimesV2Response estimate_failure(std::string text) {
  ::routing::EstimateRouteTimesV2Response response;
  response.set_success(false);
  response.set_message(std::move(text));
  return response;
}

}  // namespace

asio::awaitable<common::Result<::routing::EstimateRouteTimesV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::estimate_route_times_v2(::routing::EstimateRouteTimesV2Request request) const {
  const int id_count = request.route_node_ids_size();
  if (id_count < 2) co_return estimate_failure("At least 2 route_node_ids required");
  std::vector<int64_t> ids(request.route_node_ids().begin(), request.route_node_ids().end());
  auto stats = co_await state_.graph_manager->estimate_drive_stats_along_osm_route(std::move(ids));
  if (!stats) co_return estimate_failure(stats.error().what());
  ::routing::EstimateRouteTimesV2Response response;
  response.set_success(true);
  // fmt rounds the exact binary value, as the text must.
  response.set_message(fmt::format("Drive stats along {} nodes: {:.1f} km, {:.0f} min", id_count,
                                   stats->distance_m / 1000.0, stats->time_s / 60.0));
  response.set_distance_km(stats->distance_m);
  response.set_duration_min(stats->time_s);
  co_return response;
}

asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::calculate_route_v2(::routing::CalculateRouteV2Request /*request*/) const {
  co_return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "CalculateRouteV2 is not available yet");
}

asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::run_calculate_route_v2(::routing::CalculateRouteV2Request request) const {
  auto outcome = co_await calculate_route_v2(std::move(request));
  co_return outcome;
}

void RoutingRuntimeServiceImpl::register_rows(std::shared_ptr<const RoutingRuntimeServiceImpl> service,
                                              dispatch::MethodTable& table) {
  // CalculateRouteV2 joins before this row with its handler.
  table.add_unary<::routing::EstimateRouteTimesV2Request, ::routing::EstimateRouteTimesV2Response>(
      "/routing.RoutingRuntimeService/EstimateRouteTimesV2",
      [service](::routing::EstimateRouteTimesV2Request request) {
        return service->estimate_route_times_v2(std::move(request));
      });
}

}  // namespace ostrane
