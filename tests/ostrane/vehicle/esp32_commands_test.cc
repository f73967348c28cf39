// The bridge address setting, the service's own check of a firmware
// address, and bridge work that fails as a pool job (INTERNAL). The
// exchanges with a bridge are shown through the real server in
// esp32_command_binary_test.cc.
#include "ostrane/vehicle/esp32_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ostrane/base/service_status.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/vehicle/esp32_command_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace ostrane {
namespace {

// The setting is handed back untouched, whether empty, padded with blanks or without a plausible
// host. Just two cases give the default: the variable is unset, or its bytes are not valid text.
TEST(Esp32CommandsTest, BridgeAddressIsTakenAsSet) {
  {
    ostrane_test::ScopedEnv unset("ESP32_TCP_ADDR", nullptr);
    EXPECT_EQ(esp32_tcp_addr(), default_esp32_tcp_addr);
    EXPECT_TRUE(esp32_tcp_addr().ends_with(":5570"));
  }
  for (const char* value : {"", " 10.0.0.7:5570 ", "bridge:1"}) {
    ostrane_test::ScopedEnv set("ESP32_TCP_ADDR", value);
    EXPECT_EQ(esp32_tcp_addr(), value);
  }
  // The byte 0xff never occurs in UTF-8, so this value counts as unset even though the part after
  // it looks like a port.
  ostrane_test::ScopedEnv invalid("ESP32_TCP_ADDR", "\xff:5570");
  EXPECT_EQ(esp32_tcp_addr(), default_esp32_tcp_addr);
}

// Each row puts the same text into both variables, because their ranges differ: 0 is a valid pause
// but not a valid read timeout, and 60001 is still a valid read timeout but too long for a pause,
// which falls back to 300.
TEST(Esp32CommandsTest, BridgeWaitSettingsTakeWholeMillisecondsInRange) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    milliseconds want_read, want_pause;
  };
  const Case cases[] = {
      {nullptr, milliseconds(5000), milliseconds(300)},
      {"750", milliseconds(750), milliseconds(750)},
      {"+20", milliseconds(20), milliseconds(20)},
      {"0", milliseconds(5000), milliseconds(0)},  // a read timeout of 0 would never end a wait
      {"60000", milliseconds(60000), milliseconds(60000)},
      {"60001", milliseconds(60001), milliseconds(300)},
      {"300001", milliseconds(5000), milliseconds(300)},
      {"", milliseconds(5000), milliseconds(300)},
      {" 750", milliseconds(5000), milliseconds(300)},
      {"1.5", milliseconds(5000), milliseconds(300)},
      {"-1", milliseconds(5000), milliseconds(300)},
  };
  for (const Case& c : cases) {
    ostrane_test::ScopedEnv read("ESP32_TCP_READ_TIMEOUT_MS", c.value);
    ostrane_test::ScopedEnv pause("ESP32_TCP_RETRY_PAUSE_MS", c.value);
    const std::string name = c.value == nullptr ? "unset" : c.value;
    EXPECT_EQ(esp32_tcp_timeouts().record_query_read, c.want_read) << name;
    // The connect and preflight limits are constants that must not move with the read timeout
    // setting.
    EXPECT_EQ(esp32_tcp_timeouts().connect, esp32can_client::default_connect_timeout) << name;
    EXPECT_EQ(esp32_tcp_timeouts().ota_preflight_read, esp32can_client::ota_preflight_read_timeout) << name;
    EXPECT_EQ(esp32_energy_retry_pause(), c.want_pause) << name;
  }
  // An unusable value is named on a WARN line, as every other setting's.
  ostrane_test::ScopedEnv pause("ESP32_TCP_RETRY_PAUSE_MS", "60002");
  // Capturing starts after the table loop, whose refused values are read too, so the exact
  // comparison below covers this one call.
  ostrane_test::LogCapture logs("ostrane::settings");
  EXPECT_EQ(esp32_energy_retry_pause(), milliseconds(300));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN ESP32_TCP_RETRY_PAUSE_MS=\"60002\" ignored: not whole "
                                                    "milliseconds up to 60000; using the default 300"}));
}

// A result of nullopt means the address is accepted. Blank text is tested first, then the prefix,
// then the length, and the first failure decides the message.
TEST(Esp32CommandsTest, FirmwareAddressCheckInItsOrder) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // The prefix is 8 bytes, so 8 + 377 = 385 is one over the limit; the row cut to 384 bytes sits
  // exactly on it and passes.
  const std::string too_long = "https://" + std::string(377, 'a');  // 385 bytes
  const std::vector<Case> cases = {
      {"", "URL is empty"},
      {"   ", "URL is empty"},
      {"\u3000\u00a0", "URL is empty"},  // Unicode blanks
      {"http://fw.example/a.bin", "URL must start with https://"},
      {" https://fw.example/a.bin", "URL must start with https://"},
      {"HTTPS://fw.example/a.bin", "URL must start with https://"},
      {"https:/", "URL must start with https://"},
      {"http://" + too_long, "URL must start with https://"},  // the prefix comes before the length
      {too_long, "URL exceeds 384 UTF-8 bytes"},
      {too_long.substr(0, 384), std::nullopt},
      {"https://", std::nullopt},
      {"https://fw.example/a.bin  ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_https_ota_url(c.url), c.want) << "'" << c.url << "'";
}

// A job's value, its exception and a pool that cannot start a thread all come back through the
// result, so nothing is thrown out of block_on.
TEST(Esp32CommandsTest, AFailedPoolJobIsInternal) {
  runtime::Runtime rt(2);
  auto value = rt.block_on(run_blocking_job([] { return 7; }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);

  // The return type is spelled out because a lambda that only throws would be deduced as void.
  auto thrown = rt.block_on(run_blocking_job([]() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(thrown.error().error_message(), "blocking task failed: boom");

  // The hook throws what std::thread throws when the system has no thread to give, so this pool
  // has nothing to run the job on.
  runtime::BlockingPool dead(runtime::BlockingPool::Options{.test_start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }});
  auto rejected = rt.block_on(run_blocking_job(dead, [] { return 1; }));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().error_code(), grpc::StatusCode::INTERNAL);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(rejected.error().error_message().rfind("blocking task failed: no blocking thread", 0), 0u)
      << rejected.error().error_message();
}

}  // namespace
}  // namespace ostrane
