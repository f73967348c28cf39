/*
 * Copies an assembled charging stop field by field into its protobuf message and turns the reason
 * a planned segment could not be walked into the gRPC status that ends the call.
 */
#include "ostrane/routing/route_reply.h"

#include <string>

#include "common/error.h"
#include "ostrane/base/service_status.h"

namespace ostrane::routing {

void fill_charge_stop(const RouteChargeStop& stop, ::routing::EvChargeStop& out) {
  out.set_station_id(stop.station_id);
  out.set_name(stop.name);
  out.set_latitude(stop.latitude);
  out.set_longitude(stop.longitude);
  out.set_power_kw(stop.power_kw);
  out.set_energy_added_kwh(stop.energy_added_kwh);
  out.set_charge_minutes(stop.charge_minutes);
  out.set_charge_to_kwh(stop.charge_to_kwh);
  out.set_arrival_soc_percent(stop.arrival_soc_pct);
  out.set_departure_soc_percent(stop.departure_soc_pct);
}

grpc::Status walk_failure_status(WalkFailure failure) {
  // Only a missing graph is reported as a precondition the client can meet; every other failure
  // falls through to INTERNAL.
  if (failure == WalkFailure::no_graph) {
    return status_of(common::ErrorKind::failed_precondition, "No mapped graph loaded");
  }
  return status_of(common::ErrorKind::internal, "EV route result does not match the loaded graph");
}

}  // namespace ostrane::routing
