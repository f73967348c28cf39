/*
 * Checks how log events become console lines, when colours are used, and that records from the
 * gRPC and protobuf libraries arrive as events of the common log. The formatting tests pass a
 * fixed time and the colour choice as arguments, so their results do not depend on clock or
 * environment. The other two change state of the whole process, namely NO_COLOR, the log filter
 * and the sinks, and reset it before they end so that later tests are not affected.
 */
#include "ostrane/app/console_log.h"

#include <gtest/gtest.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrane {
namespace {

using common::log::Event;
using common::log::Field;
using common::log::Level;

// 2024-02-29T23:59:58.000123Z
const auto fixed_time = std::chrono::system_clock::time_point(std::chrono::microseconds(1709251198000123));

TEST(ConsoleLogTest, LineFormatWithoutColours) {
  const std::vector<Field> dir{{"dir", "/data/trevolan/telemetry"}};
  const std::vector<Field> two{{"count", 3}, {"ok", true}};
  const std::vector<Field> none;
  struct Case {
    Event event;
    const char* want;
  };
  // The level is right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. With an empty message the fields follow the target directly, as in "t: count=3
  // ok=true", without a doubled space.
  const Case cases[] = {
      {{Level::info, "ostrane", "Telemetry logger started", dir},
       "2024-02-29T23:59:58.000123Z  INFO ostrane: Telemetry logger started dir=/data/trevolan/telemetry"},
      {{Level::warn, "velmora_routing::profile", "unknown profile", none},
       "2024-02-29T23:59:58.000123Z  WARN velmora_routing::profile: unknown profile"},
      {{Level::error, "ostrane", "ESP32 UDP listener failed: x", none},
       "2024-02-29T23:59:58.000123Z ERROR ostrane: ESP32 UDP listener failed: x"},
      {{Level::debug, "grpc", "d", none}, "2024-02-29T23:59:58.000123Z DEBUG grpc: d"},
      {{Level::trace, "t", "", two}, "2024-02-29T23:59:58.000123Z TRACE t: count=3 ok=true"},
      // Outside text cannot break the line.
      {{Level::info, "ostrane", "bad\nline", none}, "2024-02-29T23:59:58.000123Z  INFO ostrane: bad\\nline"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_console_line(c.event, fixed_time, false), c.want);
}

TEST(ConsoleLogTest, LineFormatWithColours) {
  const std::vector<Field> dir{{"dir", "/d"}};
  // The padding of the level lies inside the colour sequence, so " INFO" is coloured as a whole.
  // Each styled part is closed with its own reset, which leaves message and field value in the
  // terminal's normal style.
  EXPECT_EQ(format_console_line({Level::info, "ostrane", "started", dir}, fixed_time, true),
            "\x1b[2m2024-02-29T23:59:58.000123Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mostrane\x1b[0m\x1b[2m:\x1b[0m "
            "started \x1b[3mdir\x1b[0m\x1b[2m=\x1b[0m/d");
  const std::vector<Field> none;
  EXPECT_EQ(format_console_line({Level::error, "x", "m", none}, fixed_time, true),
            "\x1b[2m2024-02-29T23:59:58.000123Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mx\x1b[0m\x1b[2m:\x1b[0m m");
}

TEST(ConsoleLogTest, NoColorMustBeNonEmptyToSwitchColoursOff) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colour_from_env());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(console_colour_from_env());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colour_from_env());
  setenv("NO_COLOR", "\xff", 1);  // not UTF-8: counts as unset
  EXPECT_TRUE(console_colour_from_env());
  unsetenv("NO_COLOR");
}

TEST(ConsoleLogTest, GrpcAndProtobufRecordsGoThroughTheFilter) {
  // Two of the four records below lie under their target's threshold, the gRPC debug and the
  // protobuf info record, so exactly two may reach the sink.
  common::log::set_filter("grpc=info,protobuf=warn");
  std::vector<std::string> seen;
  common::log::test_clear_sinks();
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  common::log::add_sink([&](const Event& e) {
    seen.push_back(std::string(common::log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                   std::string(e.message));
  });
  install_library_log_bridges();
  gpr_log(GPR_DEBUG, "grpc debug %d", 1);
  gpr_log(GPR_INFO, "grpc info %d", 2);
  GOOGLE_LOG(INFO) << "protobuf info";
  GOOGLE_LOG(WARNING) << "protobuf warning";
  common::log::test_clear_sinks();
  common::log::set_filter("");
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO grpc: grpc info 2", "WARN protobuf: protobuf warning"}));
}

}  // namespace
}  // namespace ostrane
