// The latest GPS fix of the process and the gpsd reader that keeps it.
//
// One background task, the gpsd reader, connects to gpsd over TCP, sends
// the watch command once and turns every "TPV" report into a GpsFix that
// replaces the store's content; "SKY" reports only fill in the satellite
// count and accuracy of later fixes on the same connection. The store is
// read by the GPS stream, the orchestrator loops and the telemetry
// recorder; none of them talks to gpsd.
//
// Surprises: every TPV report replaces the whole fix, valid or not, so a
// reader must test `valid`; `unix_ms` is this server's clock when the line
// was handled, not gpsd's time. The store keeps its last fix while gpsd is
// away. The reader never ends: failures are logged (target
// "ostrane::gps_store") and retried with a back-off of 1, 2, 4, 8, 16, 30,
// 30, ... seconds that only a clean close by gpsd brings back to 1 s. A
// connect must succeed within 5 s, and a line must arrive within the idle
// timeout of the previous one and be at most 1 MiB long.
//
// Thread safety: GpsStore may be read and written from any thread; its lock
// is held only to copy one fix, never across a suspension. The reader task
// owns its connection state alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace ostrane {

inline constexpr const char* gps_store_log_target = "ostrane::gps_store";

// The longest gpsd line accepted, without its line feed; a longer one is a
// read error, so a peer that never ends a line cannot grow memory.
inline constexpr size_t gpsd_max_line_bytes = size_t{1} << 20;

struct GpsFix {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  int64_t unix_ms = 0;     // system clock when the report was handled
  float altitude_m = 0.0f;
  float speed_kmh = 0.0f;
  float heading_deg = 0.0f;
  float accuracy_m = 0.0f;  // horizontal estimate
  uint32_t satellites = 0;  // used in the fix
  bool valid = false;       // a 2D or 3D fix with a position

  bool operator==(const GpsFix&) const = default;
};

// Shared as std::shared_ptr<GpsStore>; every holder sees the one fix.
class GpsStore {
 public:
  GpsStore() = default;
  GpsStore(const GpsStore&) = delete;
  GpsStore& operator=(const GpsStore&) = delete;

  // A copy of the latest fix; none before the first TPV report.
  std::optional<GpsFix> latest() const;
  // Replaces the content (the gpsd reader is the only writer).
  void replace(const GpsFix& fix);

 private:
  mutable std::shared_mutex mu_;
  std::optional<GpsFix> fix_;  // guarded by mu_
};

// GPSD_HOST exactly as set (untrimmed, empty allowed), else "localhost:2947".
std::string gps_store_host();

// GPSD_READ_TIMEOUT_SECS as an unsigned decimal number of seconds with an
// optional "+" (no blanks, no "-"); 30 when unset or not such a number or
// too large for 64 bits; then clamped to 5..300.
std::chrono::seconds gpsd_read_idle_timeout();

// What one connection remembers from SKY reports; fresh per connection.
struct GpsdSkyState {
  uint32_t satellites = 0;
  float accuracy_m = 5.0f;
};

// Handles one received gpsd line: trims it, skips blank and non-JSON lines
// and classes other than "SKY" and "TPV", updates `sky` from a SKY report
// and returns the fix a TPV report gives, stamped `now_unix_ms`.
std::optional<GpsFix> handle_gpsd_line(std::string_view line, GpsdSkyState& sky, int64_t now_unix_ms);

// The length of one "second" of the reader's back-off, connect limit and
// idle timeout.
// The server uses real seconds; tests shorten it so that a back-off
// sequence runs in a moment while the log lines keep their numbers.
using GpsdSecond = std::chrono::steady_clock::duration;

// Runs one gpsd connection to `host`: resolve, connect, watch command, then
// lines into `store` until gpsd closes the connection (success) or
// something fails (the error).
asio::awaitable<common::Result<void>> connect_and_read(std::string host, std::shared_ptr<GpsStore> store,
                                                       GpsdSecond second = std::chrono::seconds(1));

// The body of the gpsd reader task: reads the address with
// gps_store_host() and runs connections to it forever.
asio::awaitable<void> run_gps_store_listener(std::shared_ptr<GpsStore> store);

// run_gps_store_listener with a given address and a short "second".
asio::awaitable<void> test_run_gps_store_listener(std::shared_ptr<GpsStore> store, std::string host,
                                                  GpsdSecond second);

}  // namespace ostrane
