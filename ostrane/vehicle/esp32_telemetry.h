// The vehicle snapshot slot and the vehicle UDP ingest that fills it.
//
// The vehicle bridge sends telemetry datagrams to four fixed UDP ports,
// 5555 to 5558, on the host of `ESP32_UDP_BIND`. One long-lived task,
// on a thread of its own ("vehicle-ingest": one wake-up per datagram
// instead of two runtime workers handing the poller to each other),
// receives them, merges each into one running vehicle state and energy
// record (esp32can-client/udp.h) and, after every datagram that merges,
// replaces the slot's content with a fresh copy stamped with the time read
// after the merge. The slot is the server's one source of live vehicle
// data; it is empty until the first datagram merges (or the first live
// pull stores what it fetched) and is never emptied again.
//
// The port a datagram arrives on only chooses its log label: every port
// takes every datagram kind. A bad datagram is dropped with a WARN line and
// the slot keeps its previous content. A bind or receive error ends the
// ingest for good; nothing restarts it, and the snapshot then ages until
// the telemetry updates call it stale. The sockets are bound without
// SO_REUSEADDR or SO_REUSEPORT, so a port already in use is a bind failure
// rather than a silently shared port.
//
// Thread safety: the slot may be used from any task. Readers copy the
// snapshot and release the lock before they take any other lock; writers
// hold the write lock only to replace the content. The settings readers
// read the environment at every call.
//
// Ownership: the slot is shared through std::shared_ptr by every holder;
// a snapshot copied out of it belongs to whoever copied it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "esp32can-client/protocol.h"
#include "ostrane/runtime/async_rw_lock.h"

namespace ostrane {

// The latest merged vehicle state with the latest energy record.
struct Esp32Snapshot {
  esp32can_client::VehicleState vehicle;
  int64_t received_unix_ms = 0;  // UTC, taken after the datagram merged
  esp32can_client::EnergySnapshot energy;

  friend bool operator==(const Esp32Snapshot&, const Esp32Snapshot&) = default;
};

// The vehicle snapshot slot: a read-write lock over an optional snapshot.
class Esp32SnapshotSlot {
 public:
  Esp32SnapshotSlot() = default;
  Esp32SnapshotSlot(const Esp32SnapshotSlot&) = delete;
  Esp32SnapshotSlot& operator=(const Esp32SnapshotSlot&) = delete;

  // A deep copy of the snapshot, nullopt while the slot is empty; the read
  // lock is released before this returns.
  asio::awaitable<std::optional<Esp32Snapshot>> read();
  // Replaces the content under the write lock; the later write wins.
  // `snapshot` is moved from once the lock is held. Taken by reference so
  // that the awaiting expression holds no temporary that owns memory (g++
  // 12 may destroy such a temporary twice). REQUIRES: the caller awaits
  // the call at once.
  asio::awaitable<void> replace(Esp32Snapshot&& snapshot);

 private:
  runtime::AsyncRwLock lock_;
  std::optional<Esp32Snapshot> snapshot_;  // guarded by lock_
};

inline constexpr int64_t default_esp32_stale_ms = 2000;
inline constexpr std::string_view default_esp32_udp_bind = "0.0.0.0:5555";
inline constexpr size_t esp32_udp_port_count = 4;
// Longer datagrams are cut to this many bytes by the receive.
inline constexpr size_t esp32_udp_buffer_bytes = 16 * 1024;

// `ESP32_UDP_ENABLED`: off exactly when the value, lower-cased in ASCII and
// not trimmed, is "0", "no", "off" or "false"; on for any other value, the
// empty one included, and when unset.
bool esp32_udp_enabled();

// `ESP32_UDP_BIND` as it stands (the empty text included), or
// "0.0.0.0:5555" when unset.
std::string esp32_udp_bind();

// The four socket addresses for `bind`: its host (the text before the last
// ":"; "0.0.0.0" without a ":") followed by ":5555" to ":5558". The port
// given in `bind` is ignored.
std::array<std::string, esp32_udp_port_count> esp32_udp_bind_hosts_for(std::string_view bind);
// esp32_udp_bind_hosts_for(esp32_udp_bind()).
std::array<std::string, esp32_udp_port_count> esp32_udp_bind_hosts();

// `ESP32_STALE_MS` as a signed 64-bit decimal integer (optional sign,
// digits, nothing else); unset, unparsable, overflowing or below 1 gives
// 2000.
int64_t esp32_stale_ms();

// The ingest task's body: binds the four sockets in port order (each
// address may be a name; the first resolved address that binds is used;
// a failure closes those bound so far), then receives and merges datagrams
// for ever, one at a time, into `slot`. Completes only with an error: the
// bind or receive failure ("Address already in use (os error 98)").
asio::awaitable<common::Error> run_esp32_udp_listener(std::shared_ptr<Esp32SnapshotSlot> slot);

}  // namespace ostrane
