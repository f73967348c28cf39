#include "ostrane/base/service_log_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"

namespace ostrane {
namespace {

using common::log::Event;
using common::log::Field;
using common::log::Level;

BufferedLogLine line(int i) { return {"INFO", "ostrane", "event " + std::to_string(i), i}; }

std::vector<std::string> texts(const ServiceLogTail& tail) {
  std::vector<std::string> out;
  for (const auto& l : tail.lines) out.push_back(l.message);
  return out;
}

TEST(ServiceLogBufferTest, CapacityIsClamped) {
  struct Case {
    size_t requested;
    size_t want;
  };
  const Case cases[] = {{0, 100}, {99, 100}, {100, 100}, {4000, 4000}, {50000, 50000}, {60000, 50000}};
  for (const Case& c : cases) EXPECT_EQ(ServiceLogBuffer(c.requested).capacity(), c.want) << c.requested;
}

TEST(ServiceLogBufferTest, KeepsTheNewestLinesInOrder) {
  const ServiceLogBuffer buffer(100);
  const ServiceLogBuffer shared = buffer;  // copies share the lines
  for (int i = 1; i <= 150; ++i) shared.push(line(i));
  const ServiceLogTail tail = buffer.tail(5);
  EXPECT_EQ(texts(tail), (std::vector<std::string>{"event 146", "event 147", "event 148", "event 149", "event 150"}));
  EXPECT_EQ(tail.capacity, 100u);
  EXPECT_EQ(tail.held, 100u);
  EXPECT_EQ(tail.lines.front().unix_ms, 146);
  EXPECT_EQ(buffer.tail(100).lines.front().message, "event 51");
}

TEST(ServiceLogBufferTest, TailClampsItsCount) {
  const ServiceLogBuffer small(100);
  for (int i = 1; i <= 3; ++i) small.push(line(i));
  EXPECT_EQ(texts(small.tail(0)), std::vector<std::string>{"event 3"});
  EXPECT_EQ(small.tail(50).lines.size(), 3u);

  const ServiceLogBuffer big(10000);
  for (int i = 1; i <= 6000; ++i) big.push(line(i));
  const ServiceLogTail tail = big.tail(10000);
  ASSERT_EQ(tail.lines.size(), 5000u);
  EXPECT_EQ(tail.lines.front().message, "event 1001");
  EXPECT_EQ(tail.lines.back().message, "event 6000");
  EXPECT_EQ(tail.held, 6000u);
}

TEST(ServiceLogBufferTest, BoundsEachLineAndTheTotalInBytes) {
  const ServiceLogBuffer buffer(50'000);
  const std::string path(1 << 20, 'p');  // a client's megabyte path, echoed in an error line
  for (int i = 0; i < 200; ++i) buffer.push({"ERROR", "ostrane::routing", path, i});
  const ServiceLogTail tail = buffer.tail(ServiceLogBuffer::max_tail);
  size_t bytes = 0;
  for (const BufferedLogLine& l : tail.lines) {
    EXPECT_LE(l.message.size(), ServiceLogBuffer::max_line_bytes + 32);
    EXPECT_NE(l.message.find("more bytes]"), std::string::npos);
    bytes += l.message.size() + ServiceLogBuffer::line_overhead_bytes;
  }
  EXPECT_EQ(tail.held, tail.lines.size());
  EXPECT_LE(bytes, ServiceLogBuffer::max_total_bytes);
  EXPECT_EQ(tail.lines.back().unix_ms, 199);  // the newest stay

  // Small lines still fill the line capacity.
  const ServiceLogBuffer small(100);
  for (int i = 0; i < 120; ++i) small.push(line(i));
  small.push({"ERROR", "ostrane", path, 0});
  EXPECT_EQ(small.tail(200).held, 100u);
}

TEST(ServiceLogBufferTest, TextIsTheMessageOrElseTheFields) {
  const std::vector<Field> dir{{"dir", "/data"}};
  const std::vector<Field> two{{"count", 3}, {"ok", true}};
  const std::vector<Field> none;
  EXPECT_EQ(buffered_text({Level::info, "ostrane", "Telemetry logger started", dir}), "Telemetry logger started");
  EXPECT_EQ(buffered_text({Level::info, "ostrane", "", two}), "count=3 ok=true");
  EXPECT_EQ(buffered_text({Level::info, "ostrane", "", none}), "");
}

TEST(ServiceLogBufferTest, LayerBuffersExactlyWhatPassesTheFilter) {
  const ServiceLogBuffer buffer(100);
  common::log::test_clear_sinks();
  common::log::add_sink([layer = ServiceLogLayer(buffer)](const Event& e) { layer.on_event(e); });
  common::log::set_filter("");  // unset filter: ERROR only
  const auto before = std::chrono::system_clock::now();
  LOG_INFO("ostrane", "Telemetry logger started", {{"dir", "/d"}});
  LOG_WARN("ostrane", "w");
  LOG_ERROR("ostrane::runtime", "", {{"count", 3}, {"ok", true}});
  common::log::test_clear_sinks();
  const ServiceLogTail tail = buffer.tail(10);
  ASSERT_EQ(tail.lines.size(), 1u);
  EXPECT_EQ(tail.lines[0].level, "ERROR");
  EXPECT_EQ(tail.lines[0].target, "ostrane::runtime");
  EXPECT_EQ(tail.lines[0].message, "count=3 ok=true");
  const auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(tail.lines[0].unix_ms, before_ms);
  EXPECT_LT(tail.lines[0].unix_ms, before_ms + 60'000);
}

}  // namespace
}  // namespace ostrane
