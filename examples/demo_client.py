#!/usr/bin/python3
"""Calls a running ostrane server the way an application would.

Plans a route and an EV route with a charging stop across the demo town,
asks the admin service for its health and reads a few GPS updates. The
Python stubs are generated from the project's proto/ into a temporary
directory at every run, so they always match the server's schema.

Needs Debian's python3-grpcio and python3-grpc-tools (scripts/install-deps.sh
installs both). Usage:

    examples/demo_client.py [HOST:PORT]      (default 127.0.0.1:50051)

The server must run on the demo town (scripts/run-server.sh without a graph
of its own); GPS updates come without gpsd when it was started with
USE_GPSD=false. Exits with status 1 when a call does not give what it should.
"""

import os
import sys
import tempfile

import grpc
from grpc_tools import protoc

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto")

# Two corners of the demo town (a 40 x 40 street grid south-west at
# 47.30 N 8.50 E, streets about 150 m apart).
TOWN_SOUTH_WEST = (47.3001, 8.5001)
TOWN_NORTH_EAST = (47.3525, 8.5770)
# The demo vehicle's battery is 75 kWh. Leaving with 8 kWh (about 11 %)
# and keeping at least 6 kWh, the 11.6 km across town needs a stop.
EV_START_KWH = 8.0
EV_MIN_KWH = 6.0
EV_TARGET_KWH = 60.0


def generate_stubs(out_dir):
    """Writes routing_pb2.py, navigation_pb2_grpc.py, ... into out_dir."""
    names = [n for n in sorted(os.listdir(PROTO_DIR)) if n.endswith(".proto")]
    status = protoc.main(["protoc", "-I" + PROTO_DIR, "--python_out=" + out_dir,
                          "--grpc_python_out=" + out_dir] + names)
    if status != 0:
        sys.exit("protoc failed on " + PROTO_DIR)
    sys.path.insert(0, out_dir)


def check(ok, text):
    print(text)
    if not ok:
        sys.exit("unexpected answer")


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:50051"
    with tempfile.TemporaryDirectory() as stubs:
        generate_stubs(stubs)
        import admin_pb2
        import admin_pb2_grpc
        import navigation_pb2
        import navigation_pb2_grpc
        import routing_pb2
        import routing_pb2_grpc

        # Plaintext HTTP/2: the server has no TLS.
        with grpc.insecure_channel(address) as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
            routing = routing_pb2_grpc.RoutingServiceStub(channel)
            ends = [routing_pb2.LatLon(latitude=lat, longitude=lon)
                    for lat, lon in (TOWN_SOUTH_WEST, TOWN_NORTH_EAST)]

            route = routing.CalculateRouteByCoordinates(
                routing_pb2.CalculateRouteByCoordinatesRequest(waypoints=ends), timeout=30)
            check(route.success,
                  "route: %s (%.0f m, %d points)" % (route.message, route.distance_m,
                                                      len(route.coordinates) // 2))

            ev = routing.CalculateEvRoute(routing_pb2.CalculateEvRouteRequest(
                waypoints=ends,
                ev_params=routing_pb2.EvParams(initial_charge_kwh=EV_START_KWH,
                                               min_charge_kwh=EV_MIN_KWH,
                                               charge_target_kwh=EV_TARGET_KWH)), timeout=30)
            check(ev.success and ev.charge_stop_count > 0, "EV route: " + ev.message)
            for leg in ev.legs:
                if leg.HasField("charge_stop"):
                    stop = leg.charge_stop
                    print("  charging stop at %s (station %d, %.0f kW): %.1f kWh added in %.1f min" % (
                        stop.name, stop.station_id, stop.power_kw, stop.energy_added_kwh,
                        stop.charge_minutes))

            health = admin_pb2_grpc.AdminServiceStub(channel).GetHealth(
                admin_pb2.GetHealthRequest(), timeout=10)
            check(health.healthy and health.graph_loaded,
                  "health: %s, version %s, %d charging stations" % (
                      health.message, health.version, health.charging_station_count))

            gps = navigation_pb2_grpc.GpsServiceStub(channel).StreamGps(
                navigation_pb2.StreamGpsRequest(update_interval_seconds=0.2), timeout=30)
            count = 0
            for update in gps:
                count += 1
                print("gps: %.5f, %.5f at %.1f km/h" % (
                    update.position.latitude, update.position.longitude, update.speed_kmh))
                if count == 3:
                    gps.cancel()
                    break
            check(count == 3, "gps: %d updates" % count)


if __name__ == "__main__":
    main()
