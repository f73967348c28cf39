// The vehicle bridge's command channel: a blocking TCP client that sends one
// command frame and collects the bridge's reply.
//
// A frame is the command byte followed by its argument (fixed-width,
// little-endian), written as two separate writes. A reply has no length:
// it is everything the bridge sends until it closes the connection or stays
// silent for one whole read timeout, or until `max_reply_bytes` have come
// (whatever listens at the configured address could otherwise grow the
// server's memory without bound; records decode from the front and ignore
// what follows, so the cap changes no answer a bridge gives). An
// acknowledgement is exactly one byte, 0xAA or 0xFF.
//
// Every command waits on its socket, so callers run the client on the
// blocking pool, never on a runtime worker. The socket is close-on-exec and
// writes never raise SIGPIPE: a write to a closed bridge is an `Io` error.
// A failed command leaves the connection open; bytes that arrive after a
// reply's timeout are read as the start of the next reply.
//
// Thread safety: a client is used by one thread at a time; distinct clients
// are independent. Ownership: the client owns its socket; destroying the
// client closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "esp32can-client/error.h"
#include "esp32can-client/protocol.h"

namespace esp32can_client {

inline constexpr uint16_t default_command_port = 5570;
inline constexpr std::chrono::milliseconds read_timeout_after_connect{250};
inline constexpr std::chrono::milliseconds record_query_read_timeout{5'000};
inline constexpr std::chrono::milliseconds ota_preflight_read_timeout{135'000};
inline constexpr std::chrono::milliseconds write_timeout{1'000};
inline constexpr std::chrono::milliseconds default_connect_timeout{3'000};

// How long a client waits; the defaults are the bridge's own figures.
struct TcpTimeouts {
  // For the TCP handshake: a bridge host that drops packets would
  // otherwise hold the caller for the kernel's two minutes of retries.
  std::chrono::milliseconds connect = default_connect_timeout;
  // For every reply but the records' and the preflight's: acknowledgements.
  std::chrono::milliseconds after_connect_read = read_timeout_after_connect;
  std::chrono::milliseconds record_query_read = record_query_read_timeout;
  std::chrono::milliseconds ota_preflight_read = ota_preflight_read_timeout;
};
// Largest single read while collecting a reply.
inline constexpr size_t reply_read_bytes = 1024;
// A reply ends once it holds this many bytes.
inline constexpr size_t max_reply_bytes = 1024 * 1024;
inline constexpr std::string_view ota_url_prefix = "https://";
inline constexpr size_t max_ota_url_bytes = 384;
inline constexpr uint8_t ack_byte = 0xAA;
inline constexpr uint8_t nak_byte = 0xFF;

template <class T>
using TcpResult = common::Result<T, Esp32CanClientError>;

// Host-name lookups that may be under way at once. A lookup runs on a
// thread of its own so that its caller can leave at its deadline or when
// cancelled; the lookup itself cannot be stopped and ends when the
// resolver answers. The cap keeps a resolver that never answers from
// gathering a thread per command.
inline constexpr int max_lookups_under_way = 8;

// Lets another thread end a connect under way: its name lookup or its
// handshake fails at once ("Operation canceled"), and so does every later
// connect given this token. Safe from any thread; the token must outlive
// the connects given it.
class ConnectCancel {
 public:
  ConnectCancel();
  ConnectCancel(const ConnectCancel&) = delete;
  ConnectCancel& operator=(const ConnectCancel&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once cancelled; -1 when no descriptor could be made (a
  // connect under way then ends at its deadline only).
  int wait_handle() const { return event_.get(); }

 private:
  const common::FileDescriptor event_;
  std::atomic<bool> cancelled_{false};
};

class Esp32CanTcpClient {
 public:
  // Resolves `address` ("192.0.2.1:5570", "[::1]:5570" or "host:5570"),
  // connects to the first resolved address only, the name lookup and the
  // handshake together within `timeouts.connect`, and sets the read timeout
  // to `timeouts.after_connect_read` (250 ms) and the write timeout to 1 s.
  // `cancel`, when given, ends the lookup's wait or the handshake at once.
  // Errors: Io (no address with a port, lookup or connect failure, a lookup
  // without an answer in time or beyond max_lookups_under_way, "Connection
  // timed out" when the handshake takes longer than allowed, "Operation
  // canceled", a timeout that cannot be set), Protocol "invalid TCP target
  // address" (a name resolving to nothing).
  static TcpResult<Esp32CanTcpClient> connect(std::string_view address, const TcpTimeouts& timeouts = {},
                                              const ConnectCancel* cancel = nullptr);

  // Ends a command that another thread is waiting in: its read or write
  // fails at once (the socket is shut down both ways), and so does every
  // later command. Safe from any thread while the client lives.
  void interrupt() const;

  // Command 3 under the record-query read timeout (5 s by default); the
  // reply decodes as one record (a refusal byte ends as Codec).
  TcpResult<VehicleState> full_state();
  // Command 5 under the record-query read timeout.
  TcpResult<EnergyState> get_energy();
  // Command 6 with the slot byte; acknowledged.
  TcpResult<void> reset_trip(uint8_t slot);
  // Command 10 with the time as 8 bytes little-endian; acknowledged.
  TcpResult<void> set_time_ms(uint64_t unix_ms);
  // Command 11; acknowledged.
  TcpResult<void> reset_power_peaks();
  // Command 12 with the address's length (u16 LE) and bytes, unchanged;
  // acknowledged. The address must start with "https://" and hold at most
  // 384 bytes (Protocol otherwise, nothing sent).
  TcpResult<void> start_https_ota(std::string_view url);
  // Command 13 as command 12, under the preflight read timeout (135 s by
  // default): 0xAA followed
  // by the check's result record, or 0xFF (Nak).
  TcpResult<OtaUrlPreflightResult> preflight_https_ota_url(std::string_view url);

  // Collects one reply under the read timeout in force. Errors: Protocol
  // "empty TCP response" (closed before any byte), Timeout (no byte within
  // the timeout), Io (any other read failure, EINTR included).
  TcpResult<std::vector<uint8_t>> read_response_blob();

  // The socket, for tests (close-on-exec, timeouts).
  int test_native_handle() const { return fd_.get(); }

 private:
  Esp32CanTcpClient(common::FileDescriptor fd, const TcpTimeouts& timeouts) : fd_(std::move(fd)), timeouts_(timeouts) {}

  TcpResult<void> write_all(const uint8_t* data, size_t size);
  // Writes the command byte, then the argument (if any) in a second write.
  TcpResult<void> send_frame(uint8_t command, const std::vector<uint8_t>& argument);
  // Sends the frame and evaluates the reply as an acknowledgement.
  TcpResult<void> acknowledged(uint8_t command, const std::vector<uint8_t>& argument);
  // Sends the frame and collects the reply under `timeout`, then puts the
  // previous read timeout back whatever happened (a failed restore is
  // ignored).
  TcpResult<std::vector<uint8_t>> exchange_with_timeout(uint8_t command, const std::vector<uint8_t>& argument,
                                                        std::chrono::milliseconds timeout);

  common::FileDescriptor fd_;
  TcpTimeouts timeouts_;
};

// The argument of commands 12 and 13: the address's length as u16 LE, then
// its bytes. Errors: Protocol "OTA URL must start with https://", "OTA URL
// exceeds max length".
TcpResult<std::vector<uint8_t>> ota_url_argument(std::string_view url);

}  // namespace esp32can_client
