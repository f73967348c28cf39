// The service schema as compiled, and the method table against it: every
// method of the fourteen services is either served by a row of the right
// shape or listed below as not served yet.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "ostrane/admin/admin_service.h"
#include "ostrane/app/ping_service.h"
#include "ostrane/app/services.h"
#include "ostrane/navigation/car_navigation_orchestrator_service.h"
#include "ostrane/navigation/gps_service.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/navigation/navigation_orchestrator.h"
#include "ostrane/navigation/navigation_service.h"
#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/routing/routing_service.h"
#include "ostrane/routing/runtime_state.h"
#include "ostrane/routing/search_service.h"
#include "ostrane/telemetry/telemetry_log_service.h"
#include "ostrane/tiles/tile_service.h"
#include "ostrane/vehicle/esp32_command_service.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/pack_calibration.h"
#include "ostrane/vehicle/trip_meters_persistence_service.h"
#include "ostrane/vehicle/vehicle_telemetry_service.h"
#include "proto/admin.pb.h"
#include "proto/navigation.pb.h"
#include "proto/routing.pb.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

// The registration order of the server.
const std::vector<std::string> registration_order = {
    "navigation.PingService",
    "navigation.NavigationService",
    "navigation.GpsService",
    "navigation.VehicleTelemetryService",
    "navigation.TileService",
    "routing.RoutingService",
    "routing.SearchService",
    "routing.NavigationSessionService",
    "routing.RoutingRuntimeService",
    "routing.CarNavigationOrchestratorService",
    "admin.AdminService",
    "navigation.Esp32CommandService",
    "navigation.TripMetersPersistenceService",
    "navigation.TelemetryLogService",
};

// Methods the server does not serve yet: each answers as an unknown method.
// Remove a method here when its service registers its row.
const std::map<std::string, std::vector<std::string>> not_yet_served = {
};

// Looks the three files up in the pool of descriptors linked into this binary. A file that is not
// found is reported as a failure and left out, so callers may use each returned pointer without a
// null check. The pool owns the descriptors and keeps them for the life of the process.
std::vector<const FileDescriptor*> schema_files() {
  std::vector<const FileDescriptor*> files;
  for (const char* name : {"proto/routing.proto", "proto/navigation.proto", "proto/admin.proto"}) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    if (file) files.push_back(file);
  }
  return files;
}

// Keys are built as "/package.Service/Method", for example "/navigation.GpsService/StreamGps". The
// method table is searched with the same spelling, so both sides of the comparison depend on this
// format. The map sorts by path, which means its order says nothing about registration order.
std::map<std::string, const MethodDescriptor*> schema_methods() {
  std::map<std::string, const MethodDescriptor*> methods;
  for (const FileDescriptor* file : schema_files()) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const MethodDescriptor* method = file->service(s)->method(m);
        methods["/" + method->service()->full_name() + "/" + method->name()] = method;
      }
    }
  }
  return methods;
}

// The tests read the rows of this table and dispatch no call through it, so the services get the
// barest dependencies that let them be built. They do not share state as a running server's would:
// the GPS service, the orchestrator and the telemetry logger each get a GpsStore of their own, so
// a position stored through one would not be seen by another. Failures are reported with EXPECT
// because the fatal ASSERT macros need a function that returns void.
dispatch::MethodTable production_table() {
  ServiceSet services;
  services.ping = std::make_shared<const PingServiceImpl>();
  auto tile_cache = TileCache::open("");
  EXPECT_TRUE(tile_cache.ok());
  services.tile = std::make_shared<const TileServiceImpl>(std::move(tile_cache.value()), std::nullopt);
  const RuntimeState state = RuntimeState::create(nullptr);
  services.navigation = std::make_shared<const NavigationServiceImpl>(state);
  services.gps =
      std::make_shared<const GpsServiceImpl>(std::make_shared<routing::GraphManager>(), std::make_shared<GpsStore>());
  services.navigation_session = std::make_shared<const NavigationSessionServiceImpl>(state);
  services.search = std::make_shared<const SearchServiceImpl>(state);
  // Has to be set before car_navigation below, which hands this same pointer to the orchestrator.
  // With the order reversed the orchestrator would be given a pointer that is still unset.
  services.routing_runtime = std::make_shared<const RoutingRuntimeServiceImpl>(state);
  // Static because the executor passed to the orchestrator refers to this context, and the
  // services can live on in the returned table after this function ends. Nothing here runs the
  // context, so work posted to it stays queued.
  static asio::io_context orchestrator_context;
  services.car_navigation = std::make_shared<const CarNavigationOrchestratorServiceImpl>(NavOrchestrator::create(
      services.routing_runtime, state, std::make_shared<GpsStore>(), std::make_shared<Esp32SnapshotSlot>(),
      orchestrator_context.get_executor()));
  services.routing = std::make_shared<const RoutingServiceImpl>(std::make_shared<routing::GraphManager>());
  services.vehicle_telemetry = std::make_shared<const VehicleTelemetryServiceImpl>(
      std::make_shared<Esp32SnapshotSlot>(), std::make_shared<SharedPackCalibration>(), 2000);
  // Static so that the directory still exists while the returned table is in use. The environment
  // variable set from it stays in force for the rest of the process and is seen by later tests
  // too.
  static ostrane_test::TempDir admin_dir;
  ::setenv("ADMIN_DATA_DIR", admin_dir.path().c_str(), 1);
  auto admin = admin::AdminServiceImpl::create(std::make_shared<routing::GraphManager>(), ServiceLogBuffer(100));
  EXPECT_TRUE(admin.ok());
  if (admin.ok()) services.admin = admin.value();
  services.esp32_command = std::make_shared<const Esp32CommandServiceImpl>();
  services.trip_meters = std::make_shared<const TripMetersPersistenceServiceImpl>();
  // Static for the same reason as the admin directory: a local TempDir would end with this
  // function, while the telemetry service made from its path may live on in the table.
  static ostrane_test::TempDir telemetry_dir;
  TelemetryLoggerOptions telemetry_options;
  telemetry_options.dir = telemetry_dir.path();
  auto telemetry = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(),
                                           telemetry_options);
  EXPECT_TRUE(telemetry.ok());
  if (telemetry.ok()) services.telemetry_log = std::make_shared<const TelemetryLogServiceImpl>(telemetry.value());
  return build_method_table(services);
}

// Pins the size of the schema, so adding or removing a service, a method or a stream means
// changing the numbers and names here as well as the .proto file.
TEST(SchemaTest, FourteenServicesWithFiftySevenMethodsThreeStreaming) {
  std::set<std::string> services;
  std::set<std::string> streaming;
  for (const auto& [path, method] : schema_methods()) {
    services.insert(method->service()->full_name());
    EXPECT_FALSE(method->client_streaming()) << path;
    if (method->server_streaming()) streaming.insert(path);
  }
  // Comparing whole sets catches a service missing from either side. Order is lost in a set, so
  // the sequence of registration_order is checked in the next test instead.
  EXPECT_EQ(services, std::set<std::string>(registration_order.begin(), registration_order.end()));
  EXPECT_EQ(schema_methods().size(), 57u);
  EXPECT_EQ(streaming, (std::set<std::string>{"/navigation.GpsService/StreamGps",
                                              "/navigation.VehicleTelemetryService/StreamVehicleTelemetry",
                                              "/navigation.TelemetryLogService/StreamSessionData"}));
}

// Checks in both directions: each schema method needs a row unless it is listed as unserved, and
// each row needs a schema method. With not_yet_served empty, a single method without a row fails
// the test.
TEST(SchemaTest, EveryMethodIsServedByAMatchingRowOrKnowinglyNotYet) {
  const dispatch::MethodTable table = production_table();
  const auto methods = schema_methods();
  // Flattens the per-service lists into full paths, in the spelling that schema_methods uses for
  // its keys, so one lookup decides which rule a method falls under.
  std::set<std::string> unserved;
  for (const auto& [service, names] : not_yet_served) {
    for (const auto& name : names) unserved.insert("/" + service + "/" + name);
  }
  for (const auto& [path, method] : methods) {
    const dispatch::MethodRow* row = table.find(path);
    if (unserved.count(path)) {
      EXPECT_EQ(row, nullptr) << path << " is served now: remove it from not_yet_served";
      continue;
    }
    // Fatal, unlike the checks around it, because the next lines dereference row.
    ASSERT_NE(row, nullptr) << path << " has no row and is not listed as not yet served";
    // Descriptors are compared by address. That works because a generated message type has one
    // descriptor in the generated pool, the pool schema_methods reads from. A row wired to another
    // message with identical fields therefore still fails.
    EXPECT_EQ(row->request_prototype->GetDescriptor(), method->input_type()) << path;
    EXPECT_EQ(row->reply_type, method->output_type()) << path;
    // Compares two booleans, so any kind other than server_streaming counts as not streaming.
    // Client streaming needs no case here, since the test above rejects it for the whole schema.
    EXPECT_EQ(row->kind == dispatch::MethodKind::server_streaming, method->server_streaming()) << path;
  }
  // Catches stale or misspelled entries in not_yet_served, which would otherwise excuse nothing
  // and go unnoticed.
  for (const auto& path : unserved) EXPECT_TRUE(methods.count(path)) << path << " is not in the schema";

  // Rows come service by service, in registration order.
  size_t last = 0;
  for (const auto& row : table.rows()) {
    // Fatal because methods.at() on the next line would throw for an unknown path.
    ASSERT_TRUE(methods.count(row->path)) << row->path << " is not in the schema";
    const std::string service = methods.at(row->path)->service()->full_name();
    size_t index = std::find(registration_order.begin(), registration_order.end(), service) -
                   registration_order.begin();
    // Equal indexes are allowed, since the rows of one service follow each other. Rows with
    // indexes 0, 0, 1 pass, while 0, 1, 0 fails at the third row because a service was left and
    // entered again. A service skipped altogether is not noticed here but by the loop over the
    // methods above.
    EXPECT_GE(index, last) << row->path;
    last = index;
  }
}

// Field shapes that the wire contract depends on, counted over every
// message of the three packages.
TEST(SchemaTest, PresencePackingAndRenamedField) {
  std::set<std::string> with_presence;
  std::set<std::string> packed;
  for (const FileDescriptor* file : schema_files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* message = file->message_type(i);
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* field = message->field(f);
        if (field->is_map()) continue;
        // A singular message field can tell "not set" from "set but empty", which a plain proto3
        // number cannot. Repeated message fields are left out because an empty list and an absent
        // one look the same.
        if (!field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          with_presence.insert(field->full_name());
        }
        // Packed fields send their numbers as one length-prefixed block rather than one tag per
        // element. is_packed() gives the effective setting, so fields packed by default are
        // counted without a written option.
        if (field->is_packed()) packed.insert(field->full_name());
      }
    }
  }
  // Full names are unique, so the size of the set is the number of fields. A new singular message
  // field in one of the counted messages raises it, and the number must then be changed along with
  // the schema.
  EXPECT_EQ(with_presence.size(), 21u);
  EXPECT_TRUE(with_presence.count("routing.RoutePlan.start"));
  EXPECT_TRUE(with_presence.count("navigation.TlmSessionSummaryResponse.session"));
  EXPECT_EQ(packed.size(), 15u);
  EXPECT_TRUE(packed.count("routing.EstimateRouteTimesV2Request.route_node_ids"));
  EXPECT_TRUE(packed.count("navigation.CellDataResponse.cell_capacities"));
  // Field 1 of GetDestinationResponse keeps its number and type under its new name.
  const auto* field = ::navigation::GetDestinationResponse::descriptor()->FindFieldByNumber(1);
  EXPECT_EQ(field->name(), "destination_is_set");
  // The binary encoding carries a field's number and wire type but not its name, so a rename
  // leaves old peers working while a new number or type would not. With number 1 and type bool,
  // true is sent as 08 01, as the encoding test below confirms.
  EXPECT_EQ(field->type(), FieldDescriptor::TYPE_BOOL);
}

// Compares exact bytes. A tag byte is the field number times 8 plus the wire type: 0x0a is field 1
// with a length (8 + 2), 0x25 is field 4 as a 32-bit value (32 + 5).
TEST(SchemaTest, WireEncodingOfTheEdgeCases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  ::routing::CalculateRouteByCoordinatesRequest at_origin;
  at_origin.add_waypoints();
  ::navigation::GetDestinationResponse destination;
  destination.set_destination_is_set(true);
  // Called for its side effect: it marks the nested message as present without setting any
  // coordinate. Without this call the trailing 12 00 would be missing from the expected bytes.
  destination.mutable_destination();
  ::routing::GetChargingStationsInBoxRequest minus_one;
  // A negative int32 is sign-extended to 64 bits before encoding. At 7 bits per byte that takes
  // ten bytes, eleven with the tag.
  minus_one.set_max_results(-1);
  ::routing::CalculateRouteV2Request token;
  // Bit 63 is the sole bit set. Nine bytes of 0x80 carry the 63 zero bits below it, and the tenth
  // byte, 0x01, carries the bit itself.
  token.set_planning_progress_token(uint64_t{1} << 63);
  ::navigation::TlmRecord record;
  record.set_altitude_m(1.0f);
  ::navigation::TlmStorageStatsResponse stats;
  // Equals 180 * 2^30, too large for 32 bits. The last two varint bytes, d0 05, give 0x50 * 2^28 +
  // 5 * 2^35, which is the same number.
  stats.set_budget_bytes(193273528320ull);
  ::routing::EnsureNodesLoadedRequest nodes;
  nodes.add_node_ids(1);
  nodes.add_node_ids(300);
  // Lengths are passed to std::string explicitly because many of the expected values contain zero
  // bytes, which would end a plain C string early. In the last case 03 is the byte length of the
  // packed block, not the element count: 1 takes one byte and 300 takes two, ac 02 (44 + 2 * 128).
  for (const Case& c : std::vector<Case>{
           {"nested message at (0, 0) is present and empty", at_origin.SerializeAsString(), std::string("\x0a\x00", 2)},
           {"destination set at (0, 0)", destination.SerializeAsString(), std::string("\x08\x01\x12\x00", 4)},
           {"no route plan encodes to nothing", ::routing::GetRoutePlanResponse().SerializeAsString(), ""},
           {"int32 -1 takes ten bytes", minus_one.SerializeAsString(),
            std::string("\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
           {"uint64 token of 2^63", token.SerializeAsString(),
            std::string("\x50\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11)},
           {"TlmRecord altitude is a 32-bit float", record.SerializeAsString(), std::string("\x25\x00\x00\x80\x3f", 5)},
           {"storage budget", stats.SerializeAsString(), std::string("\x20\x80\x80\x80\x80\xd0\x05", 7)},
           {"numeric repeated fields are packed", nodes.SerializeAsString(), std::string("\x0a\x03\x01\xac\x02", 5)},
       }) {
    EXPECT_EQ(c.bytes, c.want) << c.name;
  }
  // A packed field sent unpacked decodes to the same list.
  ::routing::EnsureNodesLoadedRequest unpacked;
  // Here the tag 08 (field 1, varint) stands before each number, where the packed form has one 0a
  // tag and a length. Parsers have to accept both, so a sender that does not pack still works.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x08\x01\x08\xac\x02", 5)));
  EXPECT_EQ(unpacked.node_ids_size(), 2);
  EXPECT_EQ(unpacked.node_ids(1), 300);
  // A map key sent twice keeps its last value.
  ::admin::StartJobRequest job;
  // Each map entry is a nested message in field 3, six bytes long, with the key in its field 1 and
  // the value in its field 2. The literal is split before "a" and "b" because both are hex digits
  // and would otherwise be read as part of the \x01 escape.
  ASSERT_TRUE(job.ParseFromString(std::string("\x1a\x06\x0a\x01k\x12\x01" "a" "\x1a\x06\x0a\x01k\x12\x01" "b", 16)));
  EXPECT_EQ(job.parameters().at("k"), "b");
}

}  // namespace
}  // namespace ostrane
