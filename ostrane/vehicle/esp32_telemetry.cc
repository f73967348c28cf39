#include "ostrane/vehicle/esp32_telemetry.h"

#include <fmt/format.h>

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/clock.h"
#include "common/env.h"
#include "common/log.h"
#include "common/setting.h"
#include "esp32can-client/udp.h"
#include "ostrane/base/host_port.h"

namespace ostrane {
namespace {

constexpr std::string_view log_target = "ostrane::esp32_telemetry";

constexpr std::array<unsigned short, esp32_udp_port_count> udp_ports = {5555, 5556, 5557, 5558};
constexpr std::array<std::string_view, esp32_udp_port_count> merged_labels = {
    "ESP32 UDP (fast)", "ESP32 UDP (slow)", "ESP32 UDP (energy)", "ESP32 UDP (thermal)"};
constexpr std::array<std::string_view, esp32_udp_port_count> failure_texts = {
    "ESP32 UDP decode failed on :5555", "ESP32 UDP decode failed on :5556", "ESP32 UDP decode failed on :5557",
    "ESP32 UDP decode failed on :5558"};

using asio::ip::udp;

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// "127.0.0.1:40000", "[::1]:40000", "[fe80::1%2]:40000".
std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v4()) return fmt::format("{}:{}", ep.address().to_v4().to_string(), ep.port());
  const asio::ip::address_v6 v6 = ep.address().to_v6();
  const asio::ip::address_v6 bare(v6.to_bytes());
  if (v6.scope_id() == 0) return fmt::format("[{}]:{}", bare.to_string(), ep.port());
  return fmt::format("[{}%{}]:{}", bare.to_string(), v6.scope_id(), ep.port());
}

// `["a:5555", "a:5556", ...]`.
std::string address_list_text(const std::array<std::string, esp32_udp_port_count>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::quote_escaped(addresses[i]);
  }
  return out + "]";
}

// A socket bound to the first resolved address of `address` that binds.
asio::awaitable<common::Result<udp::socket>> bind_socket(const asio::any_io_executor& ex, const std::string& address) {
  auto resolved = co_await resolve_host_port(address);
  if (!resolved.ok()) co_return std::move(resolved).error();
  std::error_code last;
  for (const HostPortAddress& candidate : resolved.value()) {
    const udp::endpoint endpoint(candidate.address, candidate.port);
    udp::socket socket(ex);
    last = open_cloexec(socket, endpoint.protocol());
    if (last) continue;
    socket.bind(endpoint, last);
    if (!last) co_return std::move(socket);
  }
  co_return common::Error(os_error_text(last));
}

// The ingest's own io_context and the one thread that runs it. At 1,000
// datagrams a second the receives are the server's most frequent event; on
// the shared runtime each completion also woke a second worker to take
// over the socket poller (asio hands it on whenever more work is queued),
// so a datagram cost two thread wake-ups and a hand-off. Alone on a
// one-thread io_context a datagram costs one wake-up. The four receive
// loops run on this one thread, so the merge state is only ever touched by
// one of them at a time.
//
// The listener's frame is owned by the receive task while it waits, so it
// lives on this context even if the runtime that started it goes away;
// when the listener ends (a bind or receive failure) the destructor stops
// the context and joins the thread.
class IngestThread {
 public:
  IngestThread() : context_(std::make_shared<asio::io_context>(1)), work_(asio::make_work_guard(*context_)) {
    thread_ = std::thread([context = context_] { context->run(); });
    ::pthread_setname_np(thread_.native_handle(), "vehicle-ingest");
  }
  IngestThread(const IngestThread&) = delete;
  IngestThread& operator=(const IngestThread&) = delete;
  ~IngestThread() {
    work_.reset();
    context_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  asio::any_io_executor executor() const { return context_->get_executor(); }

 private:
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// What the four receive loops share, on the ingest thread only.
struct IngestState {
  std::shared_ptr<Esp32SnapshotSlot> slot;
  esp32can_client::Esp32TelemetryMerge merge;
};

// Merges one datagram received on socket `index`: the snapshot to publish,
// or nullopt (after the WARN line) when it did not merge.
std::optional<Esp32Snapshot> take_datagram(IngestState& state, size_t index, std::span<const uint8_t> datagram,
                                           const udp::endpoint& sender) {
  if (!state.merge.ingest(datagram).ok()) {
    LOG_WARN(log_target, failure_texts[index], {{"src", endpoint_text(sender)}, {"len", uint64_t(datagram.size())}});
    return std::nullopt;
  }
  return Esp32Snapshot{state.merge.vehicle, common::unix_now_ms(), state.merge.energy};
}

// Receives on socket `index` until a receive fails; returns the failure's
// text (a plain string: co_spawn needs a default-constructible result).
asio::awaitable<std::string> receive_loop(udp::socket& socket, size_t index, IngestState& state) {
  std::vector<uint8_t> buffer(esp32_udp_buffer_bytes);  // reused for every datagram
  udp::endpoint sender;
  for (;;) {
    auto [ec, length] = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return os_error_text(ec);
    // Copied out of the merge before the lock is awaited: another loop may
    // merge its datagram meanwhile.
    auto snapshot = take_datagram(state, index, std::span<const uint8_t>(buffer.data(), length), sender);
    if (!snapshot) continue;
    co_await state.slot->replace(std::move(*snapshot));
    LOG_TRACE(log_target, merged_labels[index], {{"src", endpoint_text(sender)}});
  }
}

// Runs the four loops until the first fails; the others are then cancelled.
asio::awaitable<std::string> receive_all(std::vector<udp::socket>& sockets, IngestState& state) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (receive_loop(sockets[0], 0, state) || receive_loop(sockets[1], 1, state) ||
                         receive_loop(sockets[2], 2, state) || receive_loop(sockets[3], 3, state));
  co_return std::visit([](std::string& text) { return std::move(text); }, first);
}

}  // namespace

asio::awaitable<std::optional<Esp32Snapshot>> Esp32SnapshotSlot::read() {
  auto guard = co_await lock_.read();
  std::optional<Esp32Snapshot> copy = snapshot_;
  guard.unlock();
  co_return copy;
}

asio::awaitable<void> Esp32SnapshotSlot::replace(Esp32Snapshot&& snapshot) {
  auto guard = co_await lock_.write();
  snapshot_ = std::move(snapshot);
}

bool esp32_udp_enabled() {
  const auto value = common::env_var("ESP32_UDP_ENABLED");
  if (!value) return true;
  std::string lower = *value;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

std::string esp32_udp_bind() {
  return common::env_var("ESP32_UDP_BIND").value_or(std::string(default_esp32_udp_bind));
}

std::array<std::string, esp32_udp_port_count> esp32_udp_bind_hosts_for(std::string_view bind) {
  const size_t colon = bind.rfind(':');
  const std::string host = colon == std::string_view::npos ? std::string("0.0.0.0") : std::string(bind.substr(0, colon));
  std::array<std::string, esp32_udp_port_count> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = fmt::format("{}:{}", host, udp_ports[i]);
  return out;
}

std::array<std::string, esp32_udp_port_count> esp32_udp_bind_hosts() { return esp32_udp_bind_hosts_for(esp32_udp_bind()); }

int64_t esp32_stale_ms() {
  return common::int_setting("ESP32_STALE_MS", common::env_var("ESP32_STALE_MS"), default_esp32_stale_ms,
                             {[](int64_t v) { return v >= 1; }, "a whole number of at least 1"});
}

asio::awaitable<common::Error> run_esp32_udp_listener(std::shared_ptr<Esp32SnapshotSlot> slot) {
  const auto addresses = esp32_udp_bind_hosts();
  // Declared before the sockets: they close first, then the thread ends.
  const IngestThread thread;
  std::vector<udp::socket> sockets;
  sockets.reserve(addresses.size());
  for (const std::string& address : addresses) {
    auto socket = co_await bind_socket(thread.executor(), address);
    if (!socket.ok()) co_return std::move(socket).error();  // the sockets bound so far close here
    sockets.push_back(std::move(socket).value());
  }
  LOG_INFO(log_target, "ESP32 UDP ingest (multi-port)", {{"listen", address_list_text(addresses)}});

  IngestState state{std::move(slot), {}};
  // The failure passes through a named local: g++ 12 may destroy the
  // operand of a co_await inside a co_return expression twice.
  std::string failure = co_await asio::co_spawn(thread.executor(), receive_all(sockets, state), asio::use_awaitable);
  co_return common::Error(std::move(failure));
}

}  // namespace ostrane
