/*
 * Talks to the bridge over one blocking TCP socket, sending a command byte with an optional
 * argument and reading back a reply. Connecting splits the address, resolves names on a detached
 * thread and shares one deadline between lookup and connect, with an optional cancel token.
 * Replies carry no length, so reading ends when the peer closes, the receive timeout passes or the
 * size cap is reached. Commands either check a one-byte acknowledgement or decode a record.
 * Replies carry no tag that ties them to a command, so exchanges on one client must not overlap.
 */
#include "esp32can-client/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/net.h"
#include "common/number_text.h"

namespace esp32can_client {
namespace {

using Clock = std::chrono::steady_clock;

// The first byte of a frame. 0x03 and 0x05 are answered with a bare record, 0x0D with an ACK byte
// and then a record, and the others with a single ACK or NAK byte.
constexpr uint8_t cmd_full_state = 0x03;
constexpr uint8_t cmd_energy_state = 0x05;
constexpr uint8_t cmd_reset_trip = 0x06;
constexpr uint8_t cmd_set_time = 0x0A;
constexpr uint8_t cmd_reset_power_peaks = 0x0B;
constexpr uint8_t cmd_start_https_ota = 0x0C;
constexpr uint8_t cmd_preflight_https_ota = 0x0D;

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
Esp32CanClientError last_os_error() { return Esp32CanClientError::io_from_errno(errno); }

// A port as an unsigned parser reads it: an optional "+", decimal digits,
// at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  const std::optional<uint64_t> value = common::parse_u64(text);
  // The range check comes before the narrowing cast, which would turn 65536 into port 0.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// Lookups whose threads have not returned yet.
std::atomic<int> lookups_under_way{0};

// The first IPv4 or IPv6 address of `list`, its port left as the list has it.
std::optional<sockaddr_storage> first_address(const addrinfo* list) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The length check ensures that the copied address holds the whole structure its family
    // promises, since later code casts the storage by family.
    if ((ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ||
        (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6))) {
      sockaddr_storage storage{};
      std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
      return storage;
    }
  }
  return std::nullopt;
}

// What getaddrinfo answered for a host: its result code (with errno for
// EAI_SYSTEM) and the first usable address.
struct LookupAnswer {
  int rc = 0;
  int os_errno = 0;
  // Empty while rc is 0 means that no usable address was found; resolve_first treats that apart
  // from a failed lookup.
  std::optional<sockaddr_storage> first;
};

// An IPv4 or IPv6 address written out; no address for anything else (a
// name, or a literal with a scope, which the lookup reads).
LookupAnswer literal_address(const std::string& host) {
  // Zeroed because inet_pton fills in only the address bytes; the port stays 0 until resolve_first
  // sets it.
  sockaddr_storage storage{};
  LookupAnswer answer;
  if (::inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
    storage.ss_family = AF_INET;
    answer.first = storage;
  } else if (::inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
    answer.first = storage;
  }
  return answer;
}

// Blocks for as long as getaddrinfo takes and cannot be interrupted, which is why look_up_within
// runs it on another thread.
LookupAnswer look_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  LookupAnswer answer;
  answer.rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Saved at once, before freeaddrinfo or other calls can change it; it has meaning only when rc
  // is EAI_SYSTEM.
  answer.os_errno = errno;
  if (answer.rc == 0) {
    // The address is copied out, because the list is freed on the next line.
    answer.first = first_address(list);
    ::freeaddrinfo(list);
  }
  return answer;
}

Esp32CanClientError lookup_failed(std::string_view why) {
  return Esp32CanClientError::io("failed to lookup address information: " + std::string(why));
}

// One lookup on its own thread, shared with the caller, who may leave
// before the answer comes.
struct PendingLookup {
  // The counter starts at 0 and nothing here reads it back, so after the single write the
  // descriptor stays readable.
  const common::FileDescriptor done{::eventfd(0, EFD_CLOEXEC)};  // readable once answered
  std::mutex mu;
  std::optional<LookupAnswer> answer;  // guarded by mu
};

// Looks `host` up on a thread of its own and waits for the answer until
// `deadline`, or until `cancel` (may be null) is cancelled.
TcpResult<LookupAnswer> look_up_within(const std::string& host, Clock::time_point deadline,
                                       const ConnectCancel* cancel) {
  // The slot is taken first and tested afterwards, so two callers cannot both claim the last one.
  // fetch_add returns the old count: a caller that sees the limit already reached gives its slot
  // back and fails.
  if (lookups_under_way.fetch_add(1) >= max_lookups_under_way) {
    lookups_under_way.fetch_sub(1);
    return lookup_failed("too many lookups under way");
  }
  // Shared ownership keeps the event and the mutex alive for the thread when the caller has left
  // at its deadline. The host is captured by copy for the same reason.
  auto pending = std::make_shared<PendingLookup>();
  if (!pending->done.valid()) {
    lookups_under_way.fetch_sub(1);
    return last_os_error();
  }
  try {
    std::thread([pending, host] {
      LookupAnswer answer = look_up(host);
      {
        // The answer is stored before the event is written, so a waiter woken by the event finds
        // it.
        std::lock_guard lock(pending->mu);
        pending->answer = answer;
      }
      const uint64_t one = 1;
      (void)!::write(pending->done.get(), &one, sizeof one);
      // The slot is freed when the lookup returns, not when the caller gives up, so abandoned
      // lookups still count toward the limit.
      lookups_under_way.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never started, so its own decrement will not run and the slot is returned here.
    lookups_under_way.fetch_sub(1);
    return Esp32CanClientError::io_from_errno(e.code().value());
  }
  for (;;) {
    // Checked at the top of each round, so a cancellation wins over an answer that arrives at the
    // same time.
    if (cancel != nullptr && cancel->cancelled()) return Esp32CanClientError::io_from_errno(ECANCELED);
    // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and report a
    // timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return lookup_failed("no answer in time");
    // poll() skips a negative descriptor: without a token only the answer
    // and the deadline end the wait.
    pollfd p[2] = {{pending->done.get(), POLLIN, 0}, {cancel != nullptr ? cancel->wait_handle() : -1, POLLIN, 0}};
    // A timeout, an EINTR or a wake-up from the cancel handle goes round the loop again, where the
    // flag and the time left are worked out afresh from the fixed deadline.
    const int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return last_os_error();
    if (ready > 0 && p[0].revents != 0) {
      std::lock_guard lock(pending->mu);
      if (pending->answer) return *pending->answer;
    }
  }
}

// The first address `address` resolves to, with its port. A literal
// ("192.0.2.1:5570", "[::1]:5570") resolves without a lookup; anything else
// is split at its last colon into a host name, looked up until `deadline`,
// and a port.
TcpResult<sockaddr_storage> resolve_first(std::string_view address, Clock::time_point deadline,
                                          const ConnectCancel* cancel) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:5570" gives "[::1]" and "5570".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Esp32CanClientError::io("invalid socket address");
  const std::optional<uint16_t> port = parse_port(address.substr(colon + 1));
  if (!port) return Esp32CanClientError::io("invalid port value");
  std::string host(address.substr(0, colon));
  // inet_pton does not accept the brackets, so they are removed before the literal is tried.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The host is passed on as a C string, which would end at the NUL and look up a shortened name.
  if (host.find('\0') != std::string::npos) return lookup_failed("host name contains a NUL byte");
  // This result always holds a value, so reading first is valid here. After the lookup it may hold
  // an error instead, hence the ok() check before the next access.
  TcpResult<LookupAnswer> answer = literal_address(host);
  if (!answer->first) answer = look_up_within(host, deadline, cancel);
  if (!answer.ok()) return std::move(answer).error();
  if (answer->rc != 0) {
    return lookup_failed(answer->rc == EAI_SYSTEM ? std::system_category().message(answer->os_errno)
                                                  : std::string(::gai_strerror(answer->rc)));
  }
  // The lookup succeeded but listed no IPv4 or IPv6 address that first_address could take.
  if (!answer->first) return Esp32CanClientError::protocol("invalid TCP target address");
  sockaddr_storage storage = *answer->first;
  if (storage.ss_family == AF_INET) {
    // Ports are stored in network byte order: 5570 is 0x15C2 and is laid out as the bytes 15 C2.
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(*port);
  }
  return storage;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A zero
// duration gives a zero timeval, which the socket timeout options take to mean no timeout.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// The timeout applies to each single recv or send call, not to a whole exchange.
TcpResult<void> set_timeout(int fd, int option, const timeval& tv) {
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_os_error();
  return common::Ok{};
}

// The reply must be exactly one byte; a longer one is a protocol error even if it begins with the
// ACK byte.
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

// Builds a two-byte little-endian length followed by the URL bytes: a 300-byte URL (0x012C) starts
// with 2C 01. The prefix comparison is case-sensitive. Two bytes can express at most 65535, so
// max_ota_url_bytes must not go above that.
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

// Non-blocking, so the write in cancel() cannot stall the cancelling thread.
ConnectCancel::ConnectCancel() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ConnectCancel::cancel() {
  // The flag is set before the event is signalled, because a waiter woken by the event looks at
  // the flag to decide whether to stop.
  cancelled_.store(true);
  const uint64_t one = 1;
  if (event_.valid()) (void)!::write(event_.get(), &one, sizeof one);
}

TcpResult<Esp32CanTcpClient> Esp32CanTcpClient::connect(std::string_view address, const TcpTimeouts& timeouts,
                                                        const ConnectCancel* cancel) {
  // One deadline covers both phases: with a 5 s limit, a lookup that takes 2 s leaves about 3 s
  // for the connection itself.
  const Clock::time_point deadline = Clock::now() + timeouts.connect;
  TcpResult<sockaddr_storage> target = resolve_first(address, deadline, cancel);
  if (!target.ok()) return std::move(target).error();
  // A literal address skips the lookup and the cancel checks inside it, so the token is tested
  // here as well.
  if (cancel != nullptr && cancel->cancelled()) return Esp32CanClientError::io_from_errno(ECANCELED);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Esp32CanClientError::io_from_errno(ETIMEDOUT);
  const sockaddr_storage& storage = target.value();
  const socklen_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Close-on-exec from the start: admin jobs must not inherit the socket.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_os_error();
  Esp32CanTcpClient client{common::FileDescriptor(fd), timeouts};  // closes the socket on every early return
  // The result is an errno value, with 0 for success, and not a return code that leaves the reason
  // in errno.
  if (const int error = common::connect_within(fd, reinterpret_cast<const sockaddr*>(&storage), length, left,
                                               cancel != nullptr ? cancel->wait_handle() : -1);
      error != 0) {
    return Esp32CanClientError::io_from_errno(error);
  }
  // This receive timeout stays on the socket and governs the acknowledged commands;
  // exchange_with_timeout replaces it only for the length of one exchange.
  if (auto set = set_timeout(fd, SO_RCVTIMEO, to_timeval(timeouts.after_connect_read)); !set.ok()) {
    return std::move(set).error();
  }
  if (auto set = set_timeout(fd, SO_SNDTIMEO, to_timeval(write_timeout)); !set.ok()) return std::move(set).error();
  return client;
}

// Shuts down both directions, which wakes a thread blocked in recv or send. The descriptor stays
// open, so its number cannot be reused under that thread. The woken reader sees the end of the
// stream.
void Esp32CanTcpClient::interrupt() const { ::shutdown(fd_.get(), SHUT_RDWR); }

// send may accept only part of the data, so the loop advances by what was taken. A send timeout
// comes back as an I/O error, and part of the frame may already have gone out by then.
TcpResult<void> Esp32CanTcpClient::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a bridge that has gone is an error, never SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Without this check a send that makes no progress would loop forever.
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

// With no length to go by, silence marks the end of a reply: if 318 bytes arrive and the bridge
// keeps the connection open, a second recv waits out the receive timeout before they are returned.
// Closing and timing out are errors only when nothing has arrived. A reply cut short is returned
// like a whole one, so the callers' decoding has to detect it.
TcpResult<std::vector<uint8_t>> Esp32CanTcpClient::read_response_blob() {
  std::vector<uint8_t> reply;
  for (;;) {
    // Limits the next read so that the reply never grows past max_reply_bytes; what lies beyond
    // stays unread in the socket.
    const size_t room = max_reply_bytes - reply.size();
    if (room == 0) return reply;
    const size_t want = room < reply_read_bytes ? room : reply_read_bytes;
    const size_t old_size = reply.size();
    // The buffer is grown for recv to write into and then trimmed to the bytes received.
    reply.resize(old_size + want);
    const ssize_t n = ::recv(fd_.get(), reply.data() + old_size, want, 0);
    if (n > 0) {
      reply.resize(old_size + static_cast<size_t>(n));
      continue;
    }
    // Drops the unfilled tail first; otherwise the reply would never look empty and would end in
    // zero bytes that were not received.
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
    // Other errors discard the bytes collected so far.
    return Esp32CanClientError::io_from_errno(err);
  }
}

TcpResult<void> Esp32CanTcpClient::acknowledged(uint8_t command, const std::vector<uint8_t>& argument) {
  if (auto sent = send_frame(command, argument); !sent.ok()) return sent;
  TcpResult<std::vector<uint8_t>> reply = read_response_blob();
  if (!reply.ok()) return std::move(reply).error();
  return evaluate_ack(reply.value());
}

// Runs one exchange under its own receive timeout and then puts the previous one back, whether the
// send or the read failed or not. The restore's result is ignored, so it cannot replace the reply.
TcpResult<std::vector<uint8_t>> Esp32CanTcpClient::exchange_with_timeout(uint8_t command,
                                                                         const std::vector<uint8_t>& argument,
                                                                         std::chrono::milliseconds timeout) {
  timeval previous{};
  socklen_t length = sizeof previous;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &previous, &length) != 0) return last_os_error();
  if (auto set = set_timeout(fd_.get(), SO_RCVTIMEO, to_timeval(timeout)); !set.ok()) return std::move(set).error();
  // Only a starting value; both branches below overwrite it.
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
  // Lowest byte first: 1000 (0x03E8) is sent as E8 03 followed by six zero bytes.
  for (size_t i = 0; i < argument.size(); ++i) argument[i] = static_cast<uint8_t>(unix_ms >> (8 * i));
  return acknowledged(cmd_set_time, argument);
}

TcpResult<void> Esp32CanTcpClient::reset_power_peaks() { return acknowledged(cmd_reset_power_peaks, {}); }

TcpResult<void> Esp32CanTcpClient::start_https_ota(std::string_view url) {
  // The URL is checked before anything is sent, so a rejected one leaves the connection untouched.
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
  // Indexing is valid because read_response_blob reports an empty reply as an error.
  if (bytes[0] == nak_byte) return Esp32CanClientError::nak();
  if (bytes[0] != ack_byte) return Esp32CanClientError::protocol("unexpected preflight response prefix");
  // Skips the ACK byte. An ACK with nothing behind it fails in the decoder as end of input.
  return decode_reply<OtaUrlPreflightResult>(std::span<const uint8_t>(bytes).subspan(1));
}

}  // namespace esp32can_client
