// The telemetry logger in process for the tests of its modules: a
// temporary telemetry directory, a manual clock, ticks driven by the test,
// and the service operations called as a client would (each awaited at
// once on a runtime of two threads).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/temp_dir.h"

namespace ostrane::telemetry_test {

class TelemetryLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TelemetryLogger> open(int64_t threshold = telemetry_prune_threshold_bytes,
                                        std::function<void()> before_index_write = {},
                                        std::function<void()> before_config_write = {}) {
    TelemetryLoggerOptions options;
    options.dir = dir();
    options.clock = [this] { return now_ms.load(); };
    options.prune_threshold_bytes = threshold;
    options.test_before_index_write = std::move(before_index_write);
    options.test_before_config_write = std::move(before_config_write);
    auto created = TelemetryLogger::create(slot, gps, options);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().debug());
    logger = created.ok() ? created.value() : nullptr;
    return logger;
  }
  std::string dir() const { return tmp.path() + "/telemetry"; }
  std::string file(const std::string& name) const { return dir() + "/" + name; }

  void tick() {
    rt.block_on([this] { return logger->tick(); });
  }
  void set_vehicle(const esp32can_client::VehicleState& v) {
    rt.block_on([this, &v]() -> asio::awaitable<void> {
      Esp32Snapshot snapshot;
      snapshot.vehicle = v;
      co_await slot->replace(std::move(snapshot));
    });
  }
  StartSessionOutcome start(const std::string& label, const std::vector<std::string>& tags = {}) {
    return rt.block_on([&]() { return logger->start_session(label, tags); });
  }
  std::optional<std::string> stop() {
    common::Result<std::optional<std::string>> stopped = rt.block_on([this]() { return logger->stop_session(); });
    EXPECT_TRUE(stopped.ok()) << stopped.error().debug();
    return stopped.ok() ? stopped.value() : std::nullopt;
  }
  void set_auto_record(bool enabled) {
    const common::Result<void> set = rt.block_on([this, enabled] { return logger->set_auto_record(enabled); });
    EXPECT_TRUE(set.ok()) << set.error().debug();
  }
  SessionStatus status() {
    return rt.block_on([this]() { return logger->session_status(); });
  }
  // A drive the automatic rules record: one tick driving starts it, the
  // next, parked, stops it and leaves its index write to a task of its own.
  std::string auto_drive() {
    set_auto_record(true);
    esp32can_client::VehicleState driving;
    driving.is_driving = true;
    set_vehicle(driving);
    tick();
    const std::string id = status().meta.session_id;
    set_vehicle(esp32can_client::VehicleState{});
    tick();
    return id;
  }
  std::optional<SessionMeta> find(const std::string& id) {
    return rt.block_on([this, &id]() -> asio::awaitable<std::optional<SessionMeta>> {
      co_return co_await logger->find_session(id);
    });
  }
  SessionPage list(int32_t max_results) {
    return rt.block_on([this, max_results]() { return logger->list_sessions(max_results, 0); });
  }
  // Index writes still under way end before the runtime and the directory go.
  void TearDown() override {
    if (logger) (void)rt.block_on([this] { return logger->index_written(); });
  }

  ostrane_test::TempDir tmp;
  runtime::Runtime rt{2};
  std::shared_ptr<Esp32SnapshotSlot> slot = std::make_shared<Esp32SnapshotSlot>();
  std::shared_ptr<GpsStore> gps = std::make_shared<GpsStore>();
  std::atomic<int64_t> now_ms{t0_ms};
  std::shared_ptr<TelemetryLogger> logger;
};

}  // namespace ostrane::telemetry_test
