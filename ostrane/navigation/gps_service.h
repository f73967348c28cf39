// navigation.GpsService: GPS positions streamed to a client at the rate it
// chooses. StreamGps serves each stream from one source, chosen once when
// the service is created: the shared GpsStore that the gpsd reader fills,
// or a simulated drive (USE_GPSD set to exactly "false").
//
// Every position a stream sends is first handed to the graph manager's
// update_gps_anchor_partition, so that with a routing manifest the
// partitions around the car are in its cache. The store-fed stream ticks
// at a fixed rate, the first tick at once, ticks missed while it waited
// coming back to back; it sends only valid fixes (the same fix again on
// every tick while gpsd is silent, with its old time) and sums the
// great-circle distance between the fixes it sent. The simulated stream
// sends its first item at once from the start of the drive and then
// sleeps one period after each item. Each stream queues at most 128 items
// for a slow client. A stream ends, without a log line, when its client
// goes: the store-fed stream at its next tick, the simulated one at its
// next send.
//
// Thread safety: the service holds shared handles only; any number of
// calls at once. Each stream's task owns its own state.
//
// Ownership: the graph manager and the GPS store are shared with the
// start-up routine and their other holders; every stream task keeps them
// alive until it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/reply_stream.h"
#include "ostrane/navigation/gps_store.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}
namespace routing {
class GraphManager;
}

// Items queued per stream before its task waits for the client.
inline constexpr size_t gps_stream_queue_items = 128;

using GpsUpdateSender = runtime::Sender<dispatch::StreamItem<::navigation::GpsUpdate>>;

// Great-circle distance in km between two positions in degrees: haversine
// with asin on a sphere of radius 6371.0 km (the stream's own formula).
double gps_stream_distance_km(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg);

// Unix seconds of a fix time in Unix milliseconds, rounded towards zero.
int64_t gps_unix_seconds(int64_t unix_ms);

// The store-fed stream's task: one item per tick for a valid fix in
// `store`, until the client goes.
asio::awaitable<void> stream_gps_from_store_forever(std::chrono::nanoseconds period, std::shared_ptr<GpsStore> store,
                                                    GpsUpdateSender sender,
                                                    std::shared_ptr<routing::GraphManager> graph_manager);

// The simulated stream's task: one item of a simulated drive per period,
// until a send finds the client gone.
asio::awaitable<void> stream_mock_gps(std::chrono::nanoseconds period, GpsUpdateSender sender,
                                      std::shared_ptr<routing::GraphManager> graph_manager);

class GpsServiceImpl final {
 public:
  // Reads GPSD_HOST (only for the notice) and USE_GPSD, and prints which
  // source the streams use as one plain line.
  GpsServiceImpl(std::shared_ptr<routing::GraphManager> graph_manager, std::shared_ptr<GpsStore> store);

  // Prints the stream's start line, starts its task and answers with the
  // receiving end; never a status.
  asio::awaitable<common::Result<dispatch::StreamReceiver<::navigation::GpsUpdate>, grpc::Status>> stream_gps(
      ::navigation::StreamGpsRequest request) const;

  // Adds the rows of navigation.GpsService to `table`.
  static void register_rows(std::shared_ptr<const GpsServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<routing::GraphManager> graph_manager_;
  const std::shared_ptr<GpsStore> store_;
  const bool use_gpsd_;
};

}  // namespace ostrane
