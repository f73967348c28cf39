#include "esp32can-client/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/net.h"
#include "common/number_text.h"

namespace esp32can_client {
namespace {

constexpr uint8_t cmd_full_state = 0x03;
constexpr uint8_t cmd_energy_state = 0x05;
constexpr uint8_t cmd_reset_trip = 0x06;
constexpr uint8_t cmd_set_time = 0x0A;
constexpr uint8_t cmd_reset_power_peaks = 0x0B;
constexpr uint8_t cmd_start_https_ota = 0x0C;
constexpr uint8_t cmd_preflight_https_ota = 0x0D;

Esp32CanClientError last_os_error() { return Esp32CanClientError::io_from_errno(errno); }

// A port as an unsigned parser reads it: an optional "+", decimal digits,
// at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  const std::optional<uint64_t> value = common::parse_u64(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// The first address `address` resolves to. A literal ("192.0.2.1:5570",
// "[::1]:5570") resolves without a lookup; anything else is split at its
// last colon into a host name and a port.
TcpResult<sockaddr_storage> resolve_first(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Esp32CanClientError::io("invalid socket address");
  const std::optional<uint16_t> port = parse_port(address.substr(colon + 1));
  if (!port) return Esp32CanClientError::io("invalid port value");
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('\0') != std::string::npos) {
    return Esp32CanClientError::io("failed to lookup address information: host name contains a NUL byte");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Esp32CanClientError::io("failed to lookup address information: " + why);
  }
  std::optional<sockaddr_storage> first;
  for (const addrinfo* ai = list; ai != nullptr && !first; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ||
        (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6))) {
      sockaddr_storage storage{};
      std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
      if (ai->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(*port);
      } else {
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(*port);
      }
      first = storage;
    }
  }
  ::freeaddrinfo(list);
  if (!first) return Esp32CanClientError::protocol("invalid TCP target address");
  return *first;
}

timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

TcpResult<void> set_timeout(int fd, int option, const timeval& tv) {
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_os_error();
  return common::Ok{};
}

TcpResult<void> evaluate_ack(const std::vector<uint8_t>& reply) {
  if (reply.size() != 1) return Esp32CanClientError::protocol("expected 1-byte ACK/NAK");
  if (reply[0] == ack_byte) return common::Ok{};
  if (reply[0] == nak_byte) return Esp32CanClientError::nak();
  return Esp32CanClientError::protocol("unexpected ACK/NAK value");
}

// The whole reply decoded as one record; bytes behind it are ignored.
template <class R>
TcpResult<R> decode_reply(std::span<const uint8_t> reply) {
  ReadCursor cursor(reply);
  DecodeResult<R> record = R::decode(cursor);
  if (!record.ok()) return std::move(record).error();
  return std::move(record).value();
}

}  // namespace

TcpResult<std::vector<uint8_t>> ota_url_argument(std::string_view url) {
  if (!url.starts_with(ota_url_prefix)) return Esp32CanClientError::protocol("OTA URL must start with https://");
  if (url.size() > max_ota_url_bytes) return Esp32CanClientError::protocol("OTA URL exceeds max length");
  std::vector<uint8_t> argument;
  argument.reserve(2 + url.size());
  argument.push_back(static_cast<uint8_t>(url.size() & 0xFF));
  argument.push_back(static_cast<uint8_t>(url.size() >> 8));
  argument.insert(argument.end(), url.begin(), url.end());
  return argument;
}

TcpResult<Esp32CanTcpClient> Esp32CanTcpClient::connect(std::string_view address, const TcpTimeouts& timeouts) {
  TcpResult<sockaddr_storage> target = resolve_first(address);
  if (!target.ok()) return std::move(target).error();
  const sockaddr_storage& storage = target.value();
  const socklen_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Close-on-exec from the start: admin jobs must not inherit the socket.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  Esp32CanTcpClient client{common::FileDescriptor(fd), timeouts};  // closes the socket on every early return
  if (const int error = common::connect_within(fd, reinterpret_cast<const sockaddr*>(&storage), length,
                                               timeouts.connect);
      error != 0) {
    return Esp32CanClientError::io_from_errno(error);
  }
  if (auto set = set_timeout(fd, SO_RCVTIMEO, to_timeval(timeouts.after_connect_read)); !set.ok()) {
    return std::move(set).error();
  }
  if (auto set = set_timeout(fd, SO_SNDTIMEO, to_timeval(write_timeout)); !set.ok()) return std::move(set).error();
  return client;
}

void Esp32CanTcpClient::interrupt() const { ::shutdown(fd_.get(), SHUT_RDWR); }

TcpResult<void> Esp32CanTcpClient::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a bridge that has gone is an error, never SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return Esp32CanClientError::io_from_errno(EPIPE);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return common::Ok{};
}

TcpResult<void> Esp32CanTcpClient::send_frame(uint8_t command, const std::vector<uint8_t>& argument) {
  if (auto sent = write_all(&command, 1); !sent.ok()) return sent;
  if (argument.empty()) return common::Ok{};
  return write_all(argument.data(), argument.size());
}

TcpResult<std::vector<uint8_t>> Esp32CanTcpClient::read_response_blob() {
  std::vector<uint8_t> reply;
  for (;;) {
    const size_t room = max_reply_bytes - reply.size();
    if (room == 0) return reply;
    const size_t want = room < reply_read_bytes ? room : reply_read_bytes;
    const size_t old_size = reply.size();
    reply.resize(old_size + want);
    const ssize_t n = ::recv(fd_.get(), reply.data() + old_size, want, 0);
    if (n > 0) {
      reply.resize(old_size + static_cast<size_t>(n));
      continue;
    }
    reply.resize(old_size);
    if (n == 0) {
      if (reply.empty()) return Esp32CanClientError::protocol("empty TCP response");
      return reply;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
      if (reply.empty()) return Esp32CanClientError::timeout();
      return reply;
    }
    return Esp32CanClientError::io_from_errno(err);
  }
}

TcpResult<void> Esp32CanTcpClient::acknowledged(uint8_t command, const std::vector<uint8_t>& argument) {
  if (auto sent = send_frame(command, argument); !sent.ok()) return sent;
  TcpResult<std::vector<uint8_t>> reply = read_response_blob();
  if (!reply.ok()) return std::move(reply).error();
  return evaluate_ack(reply.value());
}

TcpResult<std::vector<uint8_t>> Esp32CanTcpClient::exchange_with_timeout(uint8_t command,
                                                                         const std::vector<uint8_t>& argument,
                                                                         std::chrono::milliseconds timeout) {
  timeval previous{};
  socklen_t length = sizeof previous;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &previous, &length) != 0) return last_os_error();
  if (auto set = set_timeout(fd_.get(), SO_RCVTIMEO, to_timeval(timeout)); !set.ok()) return std::move(set).error();
  TcpResult<std::vector<uint8_t>> reply = Esp32CanClientError::timeout();
  if (auto sent = send_frame(command, argument); !sent.ok()) {
    reply = std::move(sent).error();
  } else {
    reply = read_response_blob();
  }
  (void)set_timeout(fd_.get(), SO_RCVTIMEO, previous);
  return reply;
}

TcpResult<VehicleState> Esp32CanTcpClient::full_state() {
  TcpResult<std::vector<uint8_t>> reply = exchange_with_timeout(cmd_full_state, {}, timeouts_.record_query_read);
  if (!reply.ok()) return std::move(reply).error();
  return decode_reply<VehicleState>(reply.value());
}

TcpResult<EnergyState> Esp32CanTcpClient::get_energy() {
  TcpResult<std::vector<uint8_t>> reply = exchange_with_timeout(cmd_energy_state, {}, timeouts_.record_query_read);
  if (!reply.ok()) return std::move(reply).error();
  return decode_reply<EnergyState>(reply.value());
}

TcpResult<void> Esp32CanTcpClient::reset_trip(uint8_t slot) { return acknowledged(cmd_reset_trip, {slot}); }

TcpResult<void> Esp32CanTcpClient::set_time_ms(uint64_t unix_ms) {
  std::vector<uint8_t> argument(8);
  for (size_t i = 0; i < argument.size(); ++i) argument[i] = static_cast<uint8_t>(unix_ms >> (8 * i));
  return acknowledged(cmd_set_time, argument);
}

TcpResult<void> Esp32CanTcpClient::reset_power_peaks() { return acknowledged(cmd_reset_power_peaks, {}); }

TcpResult<void> Esp32CanTcpClient::start_https_ota(std::string_view url) {
  TcpResult<std::vector<uint8_t>> argument = ota_url_argument(url);
  if (!argument.ok()) return std::move(argument).error();
  return acknowledged(cmd_start_https_ota, argument.value());
}

TcpResult<OtaUrlPreflightResult> Esp32CanTcpClient::preflight_https_ota_url(std::string_view url) {
  TcpResult<std::vector<uint8_t>> argument = ota_url_argument(url);
  if (!argument.ok()) return std::move(argument).error();
  TcpResult<std::vector<uint8_t>> reply =
      exchange_with_timeout(cmd_preflight_https_ota, argument.value(), timeouts_.ota_preflight_read);
  if (!reply.ok()) return std::move(reply).error();
  const std::vector<uint8_t>& bytes = reply.value();
  if (bytes[0] == nak_byte) return Esp32CanClientError::nak();
  if (bytes[0] != ack_byte) return Esp32CanClientError::protocol("unexpected preflight response prefix");
  return decode_reply<OtaUrlPreflightResult>(std::span<const uint8_t>(bytes).subspan(1));
}

}  // namespace esp32can_client
