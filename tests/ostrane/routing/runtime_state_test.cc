/*
 * Checks the state that request handlers share, on instances built with RuntimeState::create.
 * Metrics are recorded through coroutines and read back both from the log and from a snapshot.
 * Copies of a state are shown to point to the same parts, so a write through one is seen through
 * another. The last test sets process-wide environment variables to see which search manifest path
 * is chosen, and clears them when it is done.
 */
#include "ostrane/routing/runtime_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "ostrane/runtime/runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeStateTest, MetricsCountSuccessesWithTheRunningAverage) {
  ostrane_test::LogCapture log("ostrane::test");
  runtime::Runtime rt(2);
  RuntimeState state = RuntimeState::create(nullptr);
  rt.block_on([&]() -> asio::awaitable<void> {
    // Whole milliseconds are added up, so the three searches total 10 + 20 + 31 = 61, and 61 / 3
    // is logged as 20.3. The route is counted separately and starts its own average.
    co_await state.metrics->record_search(10ms + 900us, "ostrane::test");  // truncated to 10
    co_await state.metrics->record_search(20ms, "ostrane::test");
    co_await state.metrics->record_search(31ms, "ostrane::test");
    co_await state.metrics->record_route(7ms, "ostrane::test");
  });
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Search telemetry: request_ms=10, total_requests=1, avg_ms=10.0");
  EXPECT_EQ(lines[2], "Search telemetry: request_ms=31, total_requests=3, avg_ms=20.3");
  EXPECT_EQ(lines[3], "Route telemetry: request_ms=7, total_requests=1, avg_ms=7.0");
  const RuntimeMetrics m = rt.block_on(state.metrics->snapshot());
  EXPECT_EQ(m.search_requests, 3u);
  EXPECT_EQ(m.search_total_ms, 61u);
  EXPECT_EQ(m.route_requests, 1u);
  EXPECT_EQ(m.route_total_ms, 7u);
}

TEST(RuntimeStateTest, CopiesShareEveryPart) {
  runtime::Runtime rt(2);
  RuntimeState state = RuntimeState::create(nullptr);
  const RuntimeState copy = state;
  rt.block_on([&]() -> asio::awaitable<void> {
    // The guard is released when this coroutine ends. The second block_on locks the same mutex
    // through the copy and would wait forever if it were still held.
    auto guard = co_await state.destination->mu.lock();
    state.destination->state = DestinationState{true, 47.1, 8.5, "Home"};
  });
  const DestinationState seen = rt.block_on([&]() -> asio::awaitable<DestinationState> {
    auto guard = co_await copy.destination->mu.lock();
    co_return copy.destination->state;
  });
  EXPECT_TRUE(seen.is_set);
  EXPECT_EQ(seen.name, "Home");
  EXPECT_EQ(copy.metrics, state.metrics);
  EXPECT_EQ(copy.planning_hook, state.planning_hook);
}

TEST(RuntimeStateTest, SearchManifestPathFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: unset
    const char* dir;
    std::optional<std::string> want;
  } cases[] = {
      {"neither", nullptr, nullptr, std::nullopt},
      {"dir only", nullptr, "/data/search", "/data/search/core-search-manifest.json"},
      {"manifest wins, even empty", "", "/data/search", ""},
      {"manifest", "/m.json", nullptr, "/m.json"},
  };
  // Both variables are set or cleared in each round, so no value is left over from the case
  // before.
  for (const Case& c : cases) {
    c.manifest ? ::setenv("CORE_SEARCH_MANIFEST", c.manifest, 1) : ::unsetenv("CORE_SEARCH_MANIFEST");
    c.dir ? ::setenv("CORE_SEARCH_DIR", c.dir, 1) : ::unsetenv("CORE_SEARCH_DIR");
    EXPECT_EQ(core_search_manifest_path(), c.want) << c.name;
  }
  // A manifest that does not load leaves the runtime empty, silently.
  ::setenv("CORE_SEARCH_MANIFEST", "/nonexistent/core-search-manifest.json", 1);
  EXPECT_FALSE(RuntimeState::create(nullptr).search_runtime->runtime.has_value());
  ::unsetenv("CORE_SEARCH_MANIFEST");
  ::unsetenv("CORE_SEARCH_DIR");
}

}  // namespace
}  // namespace ostrane
