/*
 * Turns the set of service handles into the one method table that the gRPC server dispatches from.
 * Each handle present is passed to its class's static register_rows, which appends that service's
 * rows. Start-up calls this as it starts the server, once its earlier steps have filled the set,
 * so a handle set later would not reach the table.
 */
#include "ostrane/app/services.h"

#include "ostrane/admin/admin_service.h"
#include "ostrane/app/ping_service.h"
#include "ostrane/navigation/car_navigation_orchestrator_service.h"
#include "ostrane/navigation/gps_service.h"
#include "ostrane/navigation/navigation_service.h"
#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/routing/routing_service.h"
#include "ostrane/routing/search_service.h"
#include "ostrane/telemetry/telemetry_log_service.h"
#include "ostrane/tiles/tile_service.h"
#include "ostrane/vehicle/esp32_command_service.h"
#include "ostrane/vehicle/trip_meters_persistence_service.h"
#include "ostrane/vehicle/vehicle_telemetry_service.h"

namespace ostrane {

dispatch::MethodTable build_method_table(const ServiceSet& services) {
  dispatch::MethodTable table;
  // The null test must come before registration: the ping row captures the handle and dereferences
  // it only when a call arrives, so an empty handle would register without complaint and fail at
  // the first request. The captured copy also keeps the service alive after the set is gone.
  if (services.ping) PingServiceImpl::register_rows(services.ping, table);
  if (services.navigation) NavigationServiceImpl::register_rows(services.navigation, table);
  if (services.gps) GpsServiceImpl::register_rows(services.gps, table);
  if (services.vehicle_telemetry) VehicleTelemetryServiceImpl::register_rows(services.vehicle_telemetry, table);
  if (services.tile) TileServiceImpl::register_rows(services.tile, table);
  if (services.routing) RoutingServiceImpl::register_rows(services.routing, table);
  if (services.search) SearchServiceImpl::register_rows(services.search, table);
  if (services.navigation_session) {
    NavigationSessionServiceImpl::register_rows(services.navigation_session, table);
  }
  // In start-up this handle is a separate object from the route sink the orchestrator uses, made
  // as a copy of it.
  if (services.routing_runtime) RoutingRuntimeServiceImpl::register_rows(services.routing_runtime, table);
  if (services.car_navigation) {
    CarNavigationOrchestratorServiceImpl::register_rows(services.car_navigation, table);
  }
  if (services.admin) admin::AdminServiceImpl::register_rows(services.admin, table);
  if (services.esp32_command) Esp32CommandServiceImpl::register_rows(services.esp32_command, table);
  if (services.trip_meters) TripMetersPersistenceServiceImpl::register_rows(services.trip_meters, table);
  if (services.telemetry_log) TelemetryLogServiceImpl::register_rows(services.telemetry_log, table);
  return table;
}

}  // namespace ostrane
