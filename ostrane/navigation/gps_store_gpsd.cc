// The gpsd client of the GPS store: one connection at a time (each connect
// within 5 s), a buffered line reader with a per-line idle timeout, and the
// reconnecting task.
#include "ostrane/navigation/gps_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/env.h"
#include "common/log.h"
#include "ostrane/base/host_port.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

using asio::ip::tcp;

// Sent once per connection; nothing else is ever sent.
constexpr std::string_view watch_command = "?WATCH={\"enable\":true,\"json\":true}\n";
static_assert(watch_command.size() == 35);

constexpr int backoff_cap_s = 30;
// A receiver host that drops packets would hold a plain connect for the
// kernel's two minutes of retries, outside the back-off.
constexpr int connect_limit_s = 5;

enum class LineStatus { line, end_of_stream, timed_out, failed };

struct LineOutcome {
  LineStatus status;
  std::string error;  // for failed
};

// Lines from a TCP socket through an 8 KiB buffer. A line is handed out
// without its line feed; at end of stream an unterminated rest still counts
// as a line, and only the read after it reports the end.
class GpsdLineReader {
 public:
  explicit GpsdLineReader(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

  // Empties `line` and reads the next line into it within `timeout`,
  // counted from this call. A line longer than gpsd_max_line_bytes or not
  // valid UTF-8 fails the read.
  asio::awaitable<LineOutcome> read_line(std::string& line, std::chrono::steady_clock::duration timeout) {
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (begin_ < end_) {
        const char* first = buffer_.data() + begin_;
        const auto* feed = static_cast<const char*>(std::memchr(first, '\n', end_ - begin_));
        const size_t take = feed != nullptr ? static_cast<size_t>(feed - first) : end_ - begin_;
        if (line.size() + take > gpsd_max_line_bytes) {
          co_return LineOutcome{LineStatus::failed,
                                fmt::format("gpsd line longer than {} bytes", gpsd_max_line_bytes)};
        }
        line.append(first, take);
        begin_ += take;
        if (feed != nullptr) {
          ++begin_;
          co_return checked(line);
        }
      }
      if (eof_) co_return line.empty() ? LineOutcome{LineStatus::end_of_stream, {}} : checked(line);

      timer_.expires_at(deadline);
      namespace ex = asio::experimental;
      auto [order, read_ec, n, timer_ec] =
          co_await ex::make_parallel_group(socket_.async_read_some(asio::buffer(buffer_), ex::deferred),
                                           timer_.async_wait(ex::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1) {
        // The timer came first: it expired, or the task was aborted.
        if (!timer_ec) co_return LineOutcome{LineStatus::timed_out, {}};
        co_return LineOutcome{LineStatus::failed, timer_ec.message()};
      }
      if (read_ec == asio::error::eof) {
        eof_ = true;
      } else if (read_ec) {
        co_return LineOutcome{LineStatus::failed, read_ec.message()};
      } else {
        begin_ = 0;
        end_ = n;
      }
    }
  }

 private:
  static LineOutcome checked(const std::string& line) {
    if (!common::is_valid_utf8(line)) return {LineStatus::failed, "stream did not contain valid UTF-8"};
    return {LineStatus::line, {}};
  }

  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::array<char, 8192> buffer_{};
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
};

// Connects to the addresses in turn, each within `limit`; the first that
// accepts is used. The error is that of the last attempt ("Connection timed
// out" when the limit passed).
asio::awaitable<common::Result<tcp::socket>> connect_any(const std::vector<HostPortAddress>& addresses,
                                                         std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  std::error_code last;
  for (const HostPortAddress& address : addresses) {
    const tcp::endpoint endpoint(address.address, address.port);
    tcp::socket socket(executor);
    last = open_cloexec(socket, endpoint.protocol());
    if (last) continue;
    asio::steady_timer timer(executor, limit);
    namespace ex = asio::experimental;
    auto [order, connect_ec, timer_ec] =
        co_await ex::make_parallel_group(socket.async_connect(endpoint, ex::deferred), timer.async_wait(ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 || !connect_ec) {
      // Connected (or refused) first, or connected just as the limit passed
      // on a busy machine: the connect's own outcome counts.
      last = connect_ec;
    } else {
      // The timer came first: it expired, or the task was aborted.
      last = timer_ec ? timer_ec : std::make_error_code(std::errc::timed_out);
    }
    if (!last) co_return std::move(socket);
  }
  co_return common::Error(last.message());
}

// Sends the watch command, then reads reports into `store` until the end
// of the stream (success) or an error, the idle timeout included.
asio::awaitable<common::Result<void>> read_reports(tcp::socket& socket, const std::string& host, GpsStore& store,
                                                   GpsdSecond second) {
  const int64_t idle_timeout_s = gpsd_read_idle_timeout().count();
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(watch_command), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Error(ec.message());

  GpsdSkyState sky;
  GpsdLineReader reader(socket);
  std::string line;
  while (true) {
    const LineOutcome outcome = co_await reader.read_line(line, idle_timeout_s * second);
    switch (outcome.status) {
      case LineStatus::line:
        if (const auto fix = handle_gpsd_line(line, sky, common::unix_now_ms())) store.replace(*fix);
        break;
      case LineStatus::end_of_stream:
        co_return common::Ok{};
      case LineStatus::timed_out:
        LOG_WARN(gps_store_log_target, "gpsd idle timeout; closing connection (USB GPS hot-plug recovery)",
                 {{"timeout_secs", idle_timeout_s}, {"host", host}});
        co_return common::Error("gpsd read idle timeout (device unplugged or gpsd stalled?)");
      case LineStatus::failed:
        co_return common::Error(outcome.error);
    }
  }
}

asio::awaitable<void> listen(std::shared_ptr<GpsStore> store, std::string host, GpsdSecond second) {
  int backoff_s = 1;
  while (true) {
    const common::Result<void> result = co_await connect_and_read(host, store, second);
    if (result.ok()) {
      LOG_INFO(gps_store_log_target, "GPS store gpsd connection ended; reconnecting");
      backoff_s = 1;
      co_await runtime::sleep_for(second);
    } else {
      LOG_WARN(gps_store_log_target, fmt::format("GPS store gpsd error; retrying in {}s", backoff_s),
               {{"e", result.error().what()}, {"host", host}});
      co_await runtime::sleep_for(backoff_s * second);
    }
    // Doubled after the wait: a clean close waits 1 s and the first failure
    // after it waits 2 s.
    backoff_s = std::max(1, std::min(2 * backoff_s, backoff_cap_s));
  }
}

}  // namespace

asio::awaitable<common::Result<void>> connect_and_read(std::string host, std::shared_ptr<GpsStore> store,
                                                       GpsdSecond second) {
  const auto addresses = co_await resolve_host_port(host);
  if (!addresses.ok()) co_return addresses.error();
  auto connected = co_await connect_any(*addresses, connect_limit_s * second);
  if (!connected.ok()) co_return connected.error();
  auto read = co_await read_reports(connected.value(), host, *store, second);
  co_return read;
}

asio::awaitable<void> run_gps_store_listener(std::shared_ptr<GpsStore> store) {
  co_await listen(std::move(store), gps_store_host(), std::chrono::seconds(1));
}

asio::awaitable<void> test_run_gps_store_listener(std::shared_ptr<GpsStore> store, std::string host,
                                                  GpsdSecond second) {
  co_await listen(std::move(store), std::move(host), second);
}

}  // namespace ostrane
