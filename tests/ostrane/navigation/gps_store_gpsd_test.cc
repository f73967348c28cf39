// The gpsd reader against a scripted gpsd in the test. Time runs on a short
// "second" (a few milliseconds), so back-off sequences and idle timeouts
// take a moment while the log lines keep their numbers.
#include "ostrane/navigation/gps_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/fake_gpsd.h"
#include "tests/support/free_port.h"
#include "tests/support/full_listener.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::FakeGpsd;
using ostrane_test::FakeGpsdConnection;
using ostrane_test::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr std::string_view watch = "?WATCH={\"enable\":true,\"json\":true}\n";

// Records the reader's log events as "LEVEL message name=value ..." with
// the time each arrived.
class LogRecorder {
 public:
  struct Entry {
    Clock::time_point at;
    std::string text;
  };

  LogRecorder() {
    common::log::test_clear_sinks();
    common::log::set_filter("ostrane::gps_store=info");
    common::log::add_sink([this](const common::log::Event& e) {
      std::string text = fmt::format("{} {}", common::log::level_name(e.level), e.message);
      for (const auto& f : e.fields) text += fmt::format(" {}={}", f.name, common::log::format_value(f.value));
      std::lock_guard lock(mu_);
      entries_.push_back({Clock::now(), std::move(text)});
    });
  }
  ~LogRecorder() {
    common::log::test_clear_sinks();
    common::log::set_filter("");
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> texts(size_t max) const {
    std::vector<std::string> out;
    for (const Entry& e : entries()) {
      if (out.size() < max) out.push_back(e.text);
    }
    return out;
  }
  // Waits (scaled `timeout`) until `count` entries were logged.
  bool wait_for(size_t count, std::chrono::milliseconds timeout = 10s) const {
    return ostrane_test::eventually([&] { return entries().size() >= count; }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// The reader task on its own runtime, aborted and awaited when the object
// goes.
class Reader {
 public:
  Reader(std::shared_ptr<GpsStore> store, std::string host, GpsdSecond second)
      : runtime_(2),
        task_(runtime::spawn_abortable(runtime_.executor(),
                                       test_run_gps_store_listener(std::move(store), std::move(host), second))) {}
  ~Reader() {
    task_.abort();
    while (!task_.is_finished()) std::this_thread::sleep_for(1ms);
  }

 private:
  runtime::Runtime runtime_;
  runtime::TaskHandle task_;
};

using ostrane_test::eventually;
using ostrane_test::scaled;

TEST(GpsdReaderTest, WatchCommandReportsAndCleanClose) {
  std::mutex mu;
  std::vector<std::string> watch_received;  // guarded by mu
  std::atomic<int> step{0};
  const auto wait_for_step = [&step](int s) { eventually([&] { return step >= s; }); };
  FakeGpsd gpsd([&](FakeGpsdConnection& c, int index) {
    // One more byte would show a longer command.
    std::string got = c.read(watch.size());
    got += c.read(1, 100ms);
    {
      std::lock_guard lock(mu);
      watch_received.push_back(got);
    }
    if (index == 0) {
      // gpsd's greeting lines, noise, a 3D fix with a SKY before it; the
      // last report ends without a line feed before the clean close.
      c.send("{\"class\":\"VERSION\",\"release\":\"3.22\",\"proto_major\":3}\r\n");
      c.send("{\"class\":\"DEVICES\",\"devices\":[]}\r\n{\"class\":\"WATCH\",\"enable\":true,\"json\":true}\r\n");
      c.send("not json at all\r\n\r\n{\"class\":\"TPV\",\"mode\":3.0,\"lat\":1,\"lon\":2}\r\n");
      c.send(
          "{\"class\":\"SKY\",\"hdop\":1.2,\"satellites\":[{\"PRN\":1,\"used\":true},{\"PRN\":2,\"used\":false},"
          "{\"PRN\":3,\"used\":true},{\"PRN\":4,\"used\":true}]}\r\n");
      c.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":52.5,\"lon\":13.25,\"alt\":34.5,\"speed\":10,\"track\":45}");
      return;
    }
    wait_for_step(1);
    c.send("{\"class\":\"TPV\",\"mode\":2,\"lat\":2,\"lon\":3,\"epx\":3.0,\"epy\":7.5,\"satellites_used\":9}\n");
    wait_for_step(2);
    c.send("{\"class\":\"TPV\",\"mode\":3.0,\"lat\":7,\"lon\":8}\n");
    c.wait_for_close(10s);
  });

  ScopedEnv timeout_env("GPSD_READ_TIMEOUT_SECS", "300");  // 300 "seconds"
  // Long enough "seconds" that a connect ends well within its limit of 5.
  const std::chrono::milliseconds second = scaled(50ms);
  LogRecorder log;
  auto store = std::make_shared<GpsStore>();
  const int64_t before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  Reader reader(store, gpsd.host(), second);

  // The first connection ended cleanly after its last report.
  ASSERT_TRUE(gpsd.wait_for_connections(2, 10s));
  GpsFix want;
  want.latitude = 52.5;
  want.longitude = 13.25;
  want.altitude_m = 34.5f;
  want.speed_kmh = 36.0f;
  want.heading_deg = 45.0f;
  want.accuracy_m = 6.0f;
  want.satellites = 3;
  want.valid = true;
  auto got = store->latest();
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->unix_ms, before_ms);
  want.unix_ms = got->unix_ms;
  EXPECT_EQ(*got, want);
  const auto accepted = gpsd.accepted();
  EXPECT_GE(accepted[1] - accepted[0], second) << "reconnect one second after a clean close";
  EXPECT_EQ(log.texts(9), std::vector<std::string>{"INFO GPS store gpsd connection ended; reconnecting"});

  // The next connection starts without the SKY values of the previous one.
  step = 1;
  ASSERT_TRUE(eventually([&] { return store->latest()->latitude == 2.0; }));
  got = store->latest();
  EXPECT_TRUE(got->valid);
  EXPECT_EQ(got->accuracy_m, 7.5f);
  EXPECT_EQ(got->satellites, 9u);

  // Every report replaces the whole fix, valid or not.
  step = 2;
  ASSERT_TRUE(eventually([&] { return store->latest()->latitude == 7.0; }));
  got = store->latest();
  EXPECT_FALSE(got->valid);
  EXPECT_EQ(got->longitude, 8.0);
  EXPECT_EQ(got->accuracy_m, 5.0f);
  EXPECT_EQ(got->satellites, 0u);

  std::lock_guard lock(mu);
  EXPECT_EQ(watch_received, (std::vector<std::string>{std::string(watch), std::string(watch)}));
}

TEST(GpsdReaderTest, UnreachableGpsdBacksOffUpTo30Seconds) {
  const ostrane_test::ClosedPort closed;
  const std::string host = fmt::format("127.0.0.1:{}", closed.port());
  LogRecorder log;
  auto store = std::make_shared<GpsStore>();
  // Each refused connect must end before its limit of 5 "seconds" does.
  const std::chrono::milliseconds second = scaled(20ms);
  {
    Reader reader(store, host, second);
    ASSERT_TRUE(log.wait_for(8));
  }
  const auto entries = log.entries();
  const int want_s[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(entries[i].text,
              fmt::format("WARN GPS store gpsd error; retrying in {}s e=Connection refused host={}", want_s[i], host));
    if (i > 0) {
      EXPECT_GE(entries[i].at - entries[i - 1].at, want_s[i - 1] * second) << i;
    }
  }
  EXPECT_FALSE(store->latest().has_value());

  // Addresses that never reach a connection fail the same way.
  struct Case {
    const char* host;
    const char* want_e;
  };
  for (const Case& c : {Case{"no-colon", "invalid socket address"}, Case{"", "invalid socket address"},
                        Case{"127.0.0.1:99999", "invalid port value"}}) {
    LogRecorder bad_log;
    Reader reader(store, c.host, 2ms);
    ASSERT_TRUE(bad_log.wait_for(1));
    EXPECT_EQ(bad_log.entries()[0].text,
              fmt::format("WARN GPS store gpsd error; retrying in 1s e={} host={}", c.want_e, c.host));
  }
}

// A host that drops packets: each connect gives up after 5 "seconds" and
// the back-off goes on, instead of one connect holding the reader for the
// kernel's minutes of retries.
TEST(GpsdReaderTest, AConnectThatHangsEndsWithinItsLimit) {
  ostrane_test::FullListener silent_host;
  LogRecorder log;
  {
    Reader reader(std::make_shared<GpsStore>(), silent_host.address(), 20ms);
    ASSERT_TRUE(log.wait_for(2, 5s));
  }
  const auto entries = log.entries();
  EXPECT_EQ(entries[0].text, fmt::format("WARN GPS store gpsd error; retrying in 1s e=Connection timed out host={}",
                                         silent_host.address()));
  EXPECT_EQ(entries[1].text, fmt::format("WARN GPS store gpsd error; retrying in 2s e=Connection timed out host={}",
                                         silent_host.address()));
  // Between them: the 1 s back-off, then 5 s of connecting.
  EXPECT_GE(entries[1].at - entries[0].at, 6 * 20ms);
}

TEST(GpsdReaderTest, OnlyACleanCloseResetsTheBackoff) {
  FakeGpsd gpsd([](FakeGpsdConnection& c, int index) {
    c.read(watch.size());
    switch (index) {
      case 0:
      case 1:
      case 3:
        c.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":1,\"lon\":\xff}\n");  // not UTF-8
        c.wait_for_close(10s);
        return;
      case 2:
        return;  // a clean close
      case 4:
        // 2 MiB without a line feed: the reader gives up after 1 MiB.
        c.send(std::string(2 << 20, 'x'));
        c.wait_for_close(10s);
        return;
      default:
        c.wait_for_close(10s);
    }
  });
  // The idle timeout at its longest, 300 "seconds": a loaded machine may
  // take far longer than the default 30 to move the 2 MiB, and an idle
  // timeout would end that connection with another error. The "seconds"
  // are long enough that a connect ends well within its limit of 5.
  ScopedEnv timeout_env("GPSD_READ_TIMEOUT_SECS", "300");
  const std::chrono::milliseconds second = scaled(50ms);
  LogRecorder log;
  auto store = std::make_shared<GpsStore>();
  {
    Reader reader(store, gpsd.host(), second);
    ASSERT_TRUE(gpsd.wait_for_connections(6, 10s));
  }
  const std::string bad_utf8 = "e=stream did not contain valid UTF-8 host=" + gpsd.host();
  EXPECT_EQ(log.texts(5), (std::vector<std::string>{
                              "WARN GPS store gpsd error; retrying in 1s " + bad_utf8,
                              "WARN GPS store gpsd error; retrying in 2s " + bad_utf8,
                              "INFO GPS store gpsd connection ended; reconnecting",
                              "WARN GPS store gpsd error; retrying in 2s " + bad_utf8,
                              "WARN GPS store gpsd error; retrying in 4s e=gpsd line longer than 1048576 bytes host=" +
                                  gpsd.host(),
                          }));
  const auto accepted = gpsd.accepted();
  EXPECT_GE(accepted[1] - accepted[0], second);
  EXPECT_GE(accepted[2] - accepted[1], 2 * second);
  EXPECT_GE(accepted[3] - accepted[2], second);
  EXPECT_GE(accepted[4] - accepted[3], 2 * second);
  EXPECT_GE(accepted[5] - accepted[4], 4 * second);
  EXPECT_FALSE(store->latest().has_value());
}

TEST(GpsdReaderTest, IdleTimeoutAppliesToEachLine) {
  ScopedEnv timeout_env("GPSD_READ_TIMEOUT_SECS", "2");  // clamped to 5 "seconds" of 100 ms (scaled)
  const std::chrono::milliseconds second = scaled(100ms);
  std::atomic<int64_t> last_line_ns{0};
  std::atomic<int64_t> closed_ns{0};
  FakeGpsd gpsd([&](FakeGpsdConnection& c, int index) {
    c.read(watch.size());
    if (index == 0) {
      // Six lines 60 ms apart: 360 ms in all, each well within 5 "seconds"
      // of the last even on a loaded machine.
      for (int i = 1; i <= 6; ++i) {
        std::this_thread::sleep_for(60ms);
        // Taken before the send: the reader may have the line before this
        // thread runs again, so a time taken after it could be late.
        last_line_ns = Clock::now().time_since_epoch().count();
        c.send(fmt::format("{{\"class\":\"TPV\",\"mode\":3,\"lat\":{},\"lon\":1}}\n", i));
      }
      if (c.wait_for_close(10s)) closed_ns = Clock::now().time_since_epoch().count();
      return;
    }
    c.wait_for_close(10s);
  });
  LogRecorder log;
  auto store = std::make_shared<GpsStore>();
  {
    Reader reader(store, gpsd.host(), second);
    ASSERT_TRUE(gpsd.wait_for_connections(2, 10s));
  }
  EXPECT_EQ(store->latest()->latitude, 6.0);
  const auto entries = log.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "WARN gpsd idle timeout; closing connection (USB GPS hot-plug recovery) timeout_secs=5 host=" +
                                 gpsd.host());
  EXPECT_EQ(entries[1].text,
            "WARN GPS store gpsd error; retrying in 1s e=gpsd read idle timeout (device unplugged or gpsd stalled?) "
            "host=" +
                gpsd.host());
  const Clock::time_point last_line{Clock::duration(last_line_ns.load())};
  EXPECT_NE(closed_ns.load(), 0) << "the reader closed the idle connection";
  EXPECT_GE(entries[0].at - last_line, 5 * second) << "5 seconds of silence after the last line";
  // From the retry line, which the reader logs before its wait: the fake
  // server notices the close a little after the reader made it.
  EXPECT_GE(gpsd.accepted()[1] - entries[1].at, second) << "reconnect 1 second later";
}

// An NMEA sentence with its checksum (XOR of the bytes between "$" and "*").
std::string nmea(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}\r\n", body, sum);
}

// Debian's gpsd on loopback ports, reading NMEA from `source`; stopped by
// its process id.
class GpsdDaemon {
 public:
  static constexpr const char* path = "/usr/sbin/gpsd";

  GpsdDaemon(int port, const std::string& source, const std::string& control_socket) {
    const std::string port_text = std::to_string(port);
    const char* argv[] = {path, "-N", "-n", "-b", "-S", port_text.c_str(), "-F", control_socket.c_str(),
                          source.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, path, &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~GpsdDaemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  GpsdDaemon(const GpsdDaemon&) = delete;
  GpsdDaemon& operator=(const GpsdDaemon&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(GpsdReaderTest, RealGpsdFedWithNmea) {
  if (access(GpsdDaemon::path, X_OK) != 0) GTEST_SKIP() << "gpsd is not installed (Debian package gpsd)";

  // The log: three positions 0.001 degrees apart, 10 m/s (19.438 knots) on
  // a track of 45 degrees, three of four satellites used with an HDOP of
  // 1.2. Three satellites give gpsd no geometry of its own, so its TPV
  // reports carry no epx/epy and the accuracy comes from the SKY's HDOP.
  // Replayed in a loop, one second of receiver time every 100 ms.
  struct Position {
    const char* lat;
    const char* lon;
    double lat_deg;
    double lon_deg;
  };
  const Position positions[] = {{"5230.0000", "01315.0000", 52.5, 13.25},
                                {"5230.0600", "01315.0600", 52.501, 13.251},
                                {"5230.1200", "01315.1200", 52.502, 13.252}};
  FakeGpsd feeder([&positions](FakeGpsdConnection& c, int) {
    for (int t = 0; c.running(); ++t) {
      const Position& p = positions[t % 3];
      const std::string time = fmt::format("12{:02}{:02}.00", t / 60 % 60, t % 60);
      const std::string cycle =
          nmea(fmt::format("GPGGA,{},{},N,{},E,1,03,1.2,34.5,M,0.0,M,,", time, p.lat, p.lon)) +
          nmea("GPGSA,A,3,01,03,04,,,,,,,,,,2.0,1.2,1.6") +
          nmea("GPGSV,1,1,04,01,40,083,41,02,17,308,32,03,07,344,40,04,22,228,45") +
          nmea(fmt::format("GPRMC,{},A,{},N,{},E,19.438,45.0,010124,,,A", time, p.lat, p.lon));
      if (!c.send(cycle)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const int gpsd_port = ostrane_test::free_port();
  const ostrane_test::TempDir dir;
  GpsdDaemon daemon(gpsd_port, fmt::format("tcp://127.0.0.1:{}", feeder.port()), dir.file("gpsd.sock"));
  ASSERT_TRUE(daemon.started());

  auto store = std::make_shared<GpsStore>();
  {
    Reader reader(store, fmt::format("127.0.0.1:{}", gpsd_port), 200ms);
    // gpsd's record order varies: wait for a fix made after a SKY report.
    EXPECT_TRUE(eventually([&] {
      const auto f = store->latest();
      return f && f->valid && f->accuracy_m == 6.0f;
    }, 30s));
  }
  const auto fix = store->latest();
  ASSERT_TRUE(fix.has_value());
  bool known = false;
  for (const Position& p : positions) {
    known = known || (std::abs(fix->latitude - p.lat_deg) < 1e-9 && std::abs(fix->longitude - p.lon_deg) < 1e-9);
  }
  EXPECT_TRUE(known) << fix->latitude << ", " << fix->longitude;
  EXPECT_TRUE(fix->valid);
  EXPECT_NEAR(fix->speed_kmh, 36.0f, 0.01f);
  EXPECT_EQ(fix->heading_deg, 45.0f);
  EXPECT_EQ(fix->altitude_m, 34.5f);
  EXPECT_EQ(fix->accuracy_m, 6.0f);
  EXPECT_EQ(fix->satellites, 3u);
}

}  // namespace
}  // namespace ostrane
