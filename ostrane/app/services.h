// The service objects the server registers, and the method table they fill
// in the server's registration order:
//
//   navigation.PingService, navigation.NavigationService,
//   navigation.GpsService, navigation.VehicleTelemetryService,
//   navigation.TileService, routing.RoutingService, routing.SearchService,
//   routing.NavigationSessionService, routing.RoutingRuntimeService,
//   routing.CarNavigationOrchestratorService, admin.AdminService,
//   navigation.Esp32CommandService, navigation.TripMetersPersistenceService,
//   navigation.TelemetryLogService.
//
// A service whose handler object is absent registers nothing, so its
// methods get the unknown-method answer.
//
// A new service adds its handle here and one line in build_method_table;
// the transport (dispatch/) names no service.
//
// Ownership: the set holds shared handles; the table's rows keep their own.
#pragma once

#include <memory>

#include "ostrane/dispatch/method_table.h"

namespace ostrane {

class CarNavigationOrchestratorServiceImpl;
class Esp32CommandServiceImpl;
class GpsServiceImpl;
class NavigationServiceImpl;
class NavigationSessionServiceImpl;
class PingServiceImpl;
class RoutingRuntimeServiceImpl;
class RoutingServiceImpl;
class SearchServiceImpl;
class TelemetryLogServiceImpl;
class TileServiceImpl;
class TripMetersPersistenceServiceImpl;
class VehicleTelemetryServiceImpl;
namespace admin {
class AdminServiceImpl;
}

// In registration order.
struct ServiceSet {
  std::shared_ptr<const PingServiceImpl> ping;
  std::shared_ptr<const NavigationServiceImpl> navigation;
  std::shared_ptr<const GpsServiceImpl> gps;
  std::shared_ptr<const VehicleTelemetryServiceImpl> vehicle_telemetry;
  std::shared_ptr<const TileServiceImpl> tile;
  std::shared_ptr<const RoutingServiceImpl> routing;
  std::shared_ptr<const SearchServiceImpl> search;
  std::shared_ptr<const NavigationSessionServiceImpl> navigation_session;
  std::shared_ptr<const RoutingRuntimeServiceImpl> routing_runtime;
  std::shared_ptr<const CarNavigationOrchestratorServiceImpl> car_navigation;
  std::shared_ptr<const admin::AdminServiceImpl> admin;
  std::shared_ptr<const Esp32CommandServiceImpl> esp32_command;
  std::shared_ptr<const TripMetersPersistenceServiceImpl> trip_meters;
  std::shared_ptr<const TelemetryLogServiceImpl> telemetry_log;
};

// The rows of every service of `services`, in registration order.
dispatch::MethodTable build_method_table(const ServiceSet& services);

}  // namespace ostrane
