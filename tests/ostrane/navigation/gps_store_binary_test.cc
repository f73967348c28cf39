// The gpsd reader as the real server runs it: the log lines of its standard
// output against a scripted gpsd, in real seconds.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/fake_gpsd.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::FakeGpsd;
using ostrane_test::FakeGpsdConnection;
using ostrane_test::scaled;
using testing::ServerProcess;

constexpr std::string_view watch = "?WATCH={\"enable\":true,\"json\":true}\n";

struct LogLine {
  double unix_s;     // the line's own time stamp
  std::string text;  // "LEVEL target: message fields"
};

// The log lines of `out` (plain lines such as the banner left out).
std::vector<LogLine> log_lines(const std::string& out) {
  std::vector<LogLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    tm t{};
    double seconds = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%lfZ %n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &seconds, &used) < 6 ||
        used == 0) {
      continue;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    lines.push_back({static_cast<double>(timegm(&t)) + seconds, line.substr(static_cast<size_t>(used))});
  }
  return lines;
}

std::vector<LogLine> gps_lines(const std::string& out) {
  std::vector<LogLine> lines;
  for (LogLine& l : log_lines(out)) {
    if (l.text.find("ostrane::gps_store: ") != std::string::npos) lines.push_back(std::move(l));
  }
  return lines;
}

// Starts the server against `gpsd_host`; skips the test when this build
// does not start the gpsd reader.
std::unique_ptr<ServerProcess> start_server(const std::string& gpsd_host,
                                            std::map<std::string, std::string> env = {}) {
  env["GPSD_HOST"] = gpsd_host;
  env["OSTRANE_LOG"] = "ostrane=info";
  return std::make_unique<ServerProcess>(env);
}

// Waits until the server's output has `count` GPS store lines (the limit is
// scaled).
std::vector<LogLine> wait_for_gps_lines(ServerProcess& server, size_t count, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  std::vector<LogLine> lines;
  while (std::chrono::steady_clock::now() < end) {
    lines = gps_lines(server.stdout_text());
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return lines;
}

// True when the server logged the reader's start line; it comes before
// the banner, so the banner ends the wait.
bool reader_started(ServerProcess& server, const std::string& gpsd_host) {
  const std::string want = "INFO ostrane: GPS store background reader started host=" + gpsd_host;
  if (!server.wait_for_output("Listening on all interfaces")) return false;
  for (const LogLine& l : log_lines(server.stdout_text())) {
    if (l.text == want) return true;
  }
  return false;
}

#define SKIP_UNLESS_READER_STARTED(server, host) \
  if (!reader_started(server, host)) GTEST_SKIP() << "this build does not start the gpsd reader"

TEST(GpsStoreBinaryTest, WatchCommandCleanCloseAndReset) {
  std::mutex mu;
  std::vector<std::string> watch_received;  // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> closing_at;  // guarded by mu
  FakeGpsd gpsd([&](FakeGpsdConnection& c, int index) {
    // One more byte would show a longer command.
    std::string got = c.read(watch.size());
    got += c.read(1, 100ms);
    {
      std::lock_guard lock(mu);
      watch_received.push_back(got);
    }
    if (index == 0) {
      c.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":52.5,\"lon\":13.25}\r\n");
      std::lock_guard lock(mu);
      closing_at = std::chrono::steady_clock::now();
      return;  // clean close, after the time is noted
    }
    if (index == 1) c.send("\xff\n");  // not UTF-8: a read error
    c.wait_for_close(30s);
  });
  auto server = start_server(gpsd.host());
  SKIP_UNLESS_READER_STARTED(*server, gpsd.host());

  const auto lines = wait_for_gps_lines(*server, 2, 15s);
  ASSERT_EQ(lines.size(), 2u) << server->stdout_text();
  EXPECT_EQ(lines[0].text, "INFO ostrane::gps_store: GPS store gpsd connection ended; reconnecting");
  // Back to 1 s, doubled after the wait: the next failure says 2 s.
  EXPECT_EQ(lines[1].text, "WARN ostrane::gps_store: GPS store gpsd error; retrying in 2s "
                           "e=stream did not contain valid UTF-8 host=" + gpsd.host());
  const auto accepted = gpsd.accepted();
  ASSERT_GE(accepted.size(), 2u);
  std::lock_guard lock(mu);
  ASSERT_TRUE(closing_at.has_value());
  EXPECT_GE(accepted[1] - *closing_at, 1s);
  EXPECT_EQ(watch_received[0], watch);
  EXPECT_EQ(watch_received[1], watch);
}

TEST(GpsStoreBinaryTest, UnreachableGpsdBacksOff) {
  // Held for the test: a port freed at once would soon be another test's.
  const ostrane_test::ClosedPort refused;
  const std::string host = fmt::format("127.0.0.1:{}", refused.port());
  auto server = start_server(host);
  SKIP_UNLESS_READER_STARTED(*server, host);

  const auto lines = wait_for_gps_lines(*server, 3, 15s);
  ASSERT_EQ(lines.size(), 3u) << server->stdout_text();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].text, fmt::format("WARN ostrane::gps_store: GPS store gpsd error; retrying in {}s "
                                         "e=Connection refused host={}",
                                         1 << i, host));
  }
  // The server's own times: each wait, then a refusal that comes at once.
  const double slack_s = 0.5 * ostrane_test::time_scale();
  EXPECT_GE(lines[1].unix_s - lines[0].unix_s, 0.99);
  EXPECT_LE(lines[1].unix_s - lines[0].unix_s, 1.0 + slack_s);
  EXPECT_GE(lines[2].unix_s - lines[1].unix_s, 1.99);
  EXPECT_LE(lines[2].unix_s - lines[1].unix_s, 2.0 + slack_s);
}

TEST(GpsStoreBinaryTest, SilentGpsdTimesOutAfterTheClampedFiveSeconds) {
  // Before its last line the first connection notes the time: the reader's
  // silence starts after it reads that line, so a timeout measured from
  // here is never shorter than the reader's own (the connection's accept
  // can come late on a busy machine, after the reader's wait began).
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_line_at;  // guarded by mu
  FakeGpsd gpsd([&](FakeGpsdConnection& c, int index) {
    c.read(watch.size());
    if (index == 0) {
      {
        std::lock_guard lock(mu);
        last_line_at = std::chrono::steady_clock::now();
      }
      c.send("{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n");
    }
    c.wait_for_close(30s);  // no further line
  });
  auto server = start_server(gpsd.host(), {{"GPSD_READ_TIMEOUT_SECS", "2"}});
  SKIP_UNLESS_READER_STARTED(*server, gpsd.host());

  ASSERT_TRUE(gpsd.wait_for_connections(2, 15s)) << server->stdout_text();
  const auto accepted = gpsd.accepted();
  const auto lines = wait_for_gps_lines(*server, 2, 5s);
  ASSERT_EQ(lines.size(), 2u) << server->stdout_text();
  EXPECT_EQ(lines[0].text, "WARN ostrane::gps_store: gpsd idle timeout; closing connection (USB GPS hot-plug "
                           "recovery) timeout_secs=5 host=" + gpsd.host());
  EXPECT_EQ(lines[1].text, "WARN ostrane::gps_store: GPS store gpsd error; retrying in 1s "
                           "e=gpsd read idle timeout (device unplugged or gpsd stalled?) host=" + gpsd.host());
  // 5 s of silence, then the reconnect 1 s later.
  std::lock_guard lock(mu);
  ASSERT_TRUE(last_line_at.has_value());
  EXPECT_GE(accepted[1] - *last_line_at, 6s);
  EXPECT_LE(accepted[1] - accepted[0], 6s + scaled(1500ms));
}

}  // namespace
}  // namespace ostrane
