#include "ostrane/app/startup.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/console.h"
#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "ostrane/admin/admin_service.h"
#include "ostrane/app/console_log.h"
#include "ostrane/app/ping_service.h"
#include "ostrane/app/services.h"
#include "ostrane/app/startup_graph.h"
#include "ostrane/base/state_dir.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/navigation/car_navigation_orchestrator_service.h"
#include "ostrane/navigation/gps_service.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/navigation_orchestrator.h"
#include "ostrane/navigation/navigation_service.h"
#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/routing/routing_service.h"
#include "ostrane/routing/runtime_state.h"
#include "ostrane/routing/search_service.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/telemetry/telemetry_log_service.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/tiles/tile_service.h"
#include "ostrane/vehicle/bridge_executor.h"
#include "ostrane/vehicle/esp32_command_service.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/pack_calibration.h"
#include "ostrane/vehicle/trip_meters_persistence_service.h"
#include "ostrane/vehicle/vehicle_telemetry_service.h"

namespace ostrane {
namespace {

// Step 21: build the gRPC server, register the services in their order
// (those made by earlier steps arrive in `services`), bind the listener and
// serve until serving ends.
asio::awaitable<common::Result<void>> serve_services(runtime::Runtime& runtime, const StartupValues& values,
                                                     ServiceSet services) {
  services.ping = std::make_shared<const PingServiceImpl>();
  auto server = dispatch::start_server(values.bind_address.to_string(), build_method_table(services),
                                       runtime.executor());
  if (!server.ok()) co_return std::move(server).error();
  // Serving does not end by itself; the wait holds a blocking-pool thread.
  co_await runtime::run_blocking([&server] { server.value()->wait(); });
  co_return common::Ok{};
}

// Step 6: the runtime state (place-search runtime, navigation state). The
// state directory (navigation state, trip meters) first loses the temporary
// files of writes a power cut interrupted.
RuntimeState create_runtime_state(const std::shared_ptr<routing::GraphManager>& graph_manager) {
  if (const size_t removed = common::remove_temporary_siblings(state_dir()); removed > 0) {
    LOG_INFO("ostrane", "Removed temporary files of interrupted writes", {{"dir", state_dir()}, {"count", removed}});
  }
  // Destinations and trips are personal: a directory an earlier version
  // left open is closed (the working directory, named by "", is not ours).
  if (!state_dir().empty() && std::filesystem::is_directory(state_dir())) common::make_private_directory(state_dir());
  TripMetersPersistenceServiceImpl::prepare_state_file();
  return RuntimeState::create(graph_manager, load_navigation_state());
}

// Step 7: the GPS store and its gpsd reader, started whatever the GPS
// service will use.
std::shared_ptr<GpsStore> start_gps_store(runtime::Runtime& runtime) {
  auto gps_store = std::make_shared<GpsStore>();
  runtime::spawn(runtime.executor(), [gps_store]() { return run_gps_store_listener(gps_store); });
  LOG_INFO("ostrane", "GPS store background reader started", {{"host", gps_store_host()}});
  return gps_store;
}

// Step 10: the vehicle UDP ingest into `vehicle_slot`, unless switched off.
void start_vehicle_ingest(runtime::Runtime& runtime, const std::shared_ptr<Esp32SnapshotSlot>& vehicle_slot) {
  if (esp32_udp_enabled()) {
    runtime::spawn(runtime.executor(), [vehicle_slot]() -> asio::awaitable<void> {
      const common::Error failure = co_await run_esp32_udp_listener(vehicle_slot);
      LOG_ERROR("ostrane", fmt::format("ESP32 UDP listener failed: {}", failure.what()));
    });
    LOG_INFO("ostrane", "ESP32 UDP ingest enabled", {{"bind", esp32_udp_bind()}});
  } else {
    LOG_INFO("ostrane",
             "ESP32 UDP ingest disabled (ESP32_UDP_ENABLED=false / 0 / no / off; default is enabled when the "
             "variable is unset)");
  }
}

// Step 11: the pack calibration and the vehicle telemetry service. Returns
// the one executor for every exchange with the vehicle bridge.
std::shared_ptr<BridgeExecutor> create_vehicle_telemetry_service(const std::shared_ptr<Esp32SnapshotSlot>& vehicle_slot,
                                                                 ServiceSet& services) {
  const auto pack_calibration = std::make_shared<SharedPackCalibration>();
  auto bridge = std::make_shared<BridgeExecutor>();
  services.vehicle_telemetry =
      std::make_shared<const VehicleTelemetryServiceImpl>(vehicle_slot, pack_calibration, esp32_stale_ms(), bridge);
  return bridge;
}

// Step 12: the telemetry logger, its recorder and its service. A logger
// that cannot be created ends the process here with status 1 and its own
// line.
void start_telemetry(runtime::Runtime& runtime, const std::shared_ptr<Esp32SnapshotSlot>& vehicle_slot,
                     const std::shared_ptr<GpsStore>& gps_store, ServiceSet& services) {
  TelemetryLoggerOptions telemetry_options;
  telemetry_options.dir = telemetry_dir();
  auto telemetry = TelemetryLogger::create(vehicle_slot, gps_store, telemetry_options);
  if (!telemetry.ok()) {
    // The whole chain: "create telemetry dir" alone would not say why.
    LOG_ERROR("ostrane", "Failed to initialise telemetry logger: " + telemetry.error().chain_text());
    common::process::exit_process(1);
  }
  TelemetryLogger::spawn_recorder(telemetry.value(), runtime.executor());
  LOG_INFO("ostrane", "Telemetry logger started", {{"dir", telemetry_options.dir}});
  services.telemetry_log = std::make_shared<const TelemetryLogServiceImpl>(telemetry.value());
}

// Step 15: the service objects over copies of the runtime state. Returns
// the route sink, which joins here with the orchestrator.
std::shared_ptr<const OrchestratorRouteSink> create_request_services(
    const RuntimeState& runtime_state, const std::shared_ptr<routing::GraphManager>& graph_manager,
    const std::shared_ptr<BridgeExecutor>& bridge, ServiceSet& services) {
  services.navigation = std::make_shared<const NavigationServiceImpl>(runtime_state);
  services.search = std::make_shared<const SearchServiceImpl>(runtime_state);
  services.navigation_session = std::make_shared<const NavigationSessionServiceImpl>(runtime_state);
  // The route sink and the registered service are two objects; the
  // registered one holds a copy of the sink's runtime state.
  std::shared_ptr<const OrchestratorRouteSink> route_sink =
      std::make_shared<const RoutingRuntimeServiceImpl>(runtime_state);
  services.routing_runtime =
      std::make_shared<const RoutingRuntimeServiceImpl>(static_cast<const RoutingRuntimeServiceImpl&>(*route_sink));
  services.routing = std::make_shared<const RoutingServiceImpl>(graph_manager);
  services.esp32_command = std::make_shared<const Esp32CommandServiceImpl>(bridge);
  services.trip_meters = std::make_shared<const TripMetersPersistenceServiceImpl>();
  return route_sink;
}

// Steps 17 to 19: the graph source (none in edge-only mode), the
// configuration directory (also in edge-only mode), then the start-up graph
// and the charger overlay when it loaded. True when a graph loaded.
asio::awaitable<bool> load_configured_graph(routing::GraphManager& graph_manager, const Args& args) {
  const std::optional<std::string> graph_source = choose_graph_source(args);
  if (args.config_dir) co_await apply_config_dir(graph_manager, *args.config_dir);
  if (!graph_source) co_return false;
  const bool loaded = co_await load_startup_graph(graph_manager, *graph_source);
  co_return loaded;
}

}  // namespace

void install_logging(const ServiceLogBuffer& buffer) {
  common::log::set_filter(common::env_var("OSTRANE_LOG").value_or(""));
  install_console_log(console_colour_from_env());
  common::log::add_sink([layer = ServiceLogLayer(buffer)](const common::log::Event& event) { layer.on_event(event); });
  install_library_log_bridges();
}

std::optional<std::string> choose_tile_upstream(const Args& args) {
  if (args.tile_server_url) return args.tile_server_url;
  return common::env_var("TILE_SERVER_URL");
}

std::vector<std::string> banner_lines(const StartupValues& values) {
  return {
      fmt::format("Ostrane starting on {}", values.bind_address.to_string()),
      values.tile_upstream ? fmt::format("Tile Server URL: {}", common::mask_url_password(*values.tile_upstream))
                           : std::string("Tile Server URL: disabled (no upstream configured)"),
      values.graph_loaded ? std::string("Fast routing: ENABLED (binary graph loaded)")
                          : std::string("Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)"),
      "Listening on all interfaces - accessible from network",
  };
}

unsigned choose_worker_count(const Args& args) {
  if (args.worker_threads) return *args.worker_threads;
  const unsigned fallback = runtime::default_worker_count();
  const std::optional<std::string> text = common::env_var("OSTRANE_WORKER_THREADS");
  if (!text) return fallback;
  if (const std::optional<unsigned> count = parse_worker_count(*text)) return *count;
  LOG_WARN("ostrane",
           fmt::format("OSTRANE_WORKER_THREADS is not a whole number from 1 to {}; using the default",
                       runtime::max_worker_count),
           {{"value", *text}, {"workers", uint64_t(fallback)}});
  return fallback;
}

StartupPrelude prepare_startup(ProcessArgs process_args) {
  StartupPrelude prelude;
  // Steps 1 and 2: the service log buffer, then logging into it.
  prelude.log_buffer = std::make_unique<const ServiceLogBuffer>(service_log_capacity);
  install_logging(*prelude.log_buffer);
  // Step 3: the command line (help and usage errors end the process here).
  prelude.args = Args::parse(process_args.argc, process_args.argv);
  prelude.worker_count = choose_worker_count(prelude.args);
  return prelude;
}

asio::awaitable<common::Result<void>> run_startup(runtime::Runtime& runtime, StartupPrelude prelude) {
  const ServiceLogBuffer& log_buffer = *prelude.log_buffer;
  LOG_INFO("ostrane", "Runtime started", {{"workers", uint64_t(runtime.worker_count())}});
  StartupValues values;
  values.args = std::move(prelude.args);

  // Step 4: the bind address; nothing else exists yet when it fails.
  auto bind_address = parse_bind_address(values.args.bind_address);
  if (!bind_address.ok()) co_return std::move(bind_address).error();
  values.bind_address = *bind_address;

  // The service objects, filled in by the steps that make them.
  ServiceSet services;
  // Step 5: the one graph manager, empty.
  const auto graph_manager = std::make_shared<routing::GraphManager>();
  const RuntimeState runtime_state = create_runtime_state(graph_manager);
  const std::shared_ptr<GpsStore> gps_store = start_gps_store(runtime);
  // Step 8: the GPS service, which prints the source of its streams.
  services.gps = std::make_shared<const GpsServiceImpl>(graph_manager, gps_store);
  // Step 9: the vehicle snapshot slot, empty.
  const auto vehicle_slot = std::make_shared<Esp32SnapshotSlot>();
  start_vehicle_ingest(runtime, vehicle_slot);

  const std::shared_ptr<BridgeExecutor> bridge = create_vehicle_telemetry_service(vehicle_slot, services);
  start_telemetry(runtime, vehicle_slot, gps_store, services);

  // Step 13: the tile upstream and the tile proxy, which creates the cache
  // directory (a failure ends start-up).
  values.tile_upstream = choose_tile_upstream(values.args);
  auto tile = co_await runtime::run_blocking([&values] { return TileServiceImpl::create(values.tile_upstream); });
  if (!tile.ok()) co_return std::move(tile).error();
  services.tile = std::move(tile.value());

  // Step 14: the admin service, which creates its data directory and store.
  auto admin = co_await runtime::run_blocking(
      [&graph_manager, &log_buffer] { return admin::AdminServiceImpl::create(graph_manager, log_buffer); });
  if (!admin.ok()) {
    co_return common::Error::from_text("Failed to initialize admin service: " + admin.error().what());
  }
  services.admin = std::move(admin.value());

  const std::shared_ptr<const OrchestratorRouteSink> route_sink =
      create_request_services(runtime_state, graph_manager, bridge, services);
  // Step 16: the navigation orchestrator over the route sink; its loops
  // start only with head-unit output on and both destinations set.
  const NavOrchestrator orchestrator =
      NavOrchestrator::create(route_sink, runtime_state, gps_store, vehicle_slot, runtime.executor());
  orchestrator.spawn_loops();
  services.car_navigation = std::make_shared<const CarNavigationOrchestratorServiceImpl>(orchestrator);

  values.graph_loaded = co_await load_configured_graph(*graph_manager, values.args);

  // Step 20: the banner, before the listener is bound.
  for (const std::string& line : banner_lines(values)) common::console::print_stdout(line);

  // Step 21.
  common::Result<void> served = co_await serve_services(runtime, values, std::move(services));
  co_return served;
}

}  // namespace ostrane
