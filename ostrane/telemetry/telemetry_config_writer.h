// Writes the automatic-recording setting ("config.json", written by
// telemetry_files.h) outside the recorder's lock: the recorder offers each
// switch under its lock, and the writer writes the newest on the blocking
// pool, one write at a time. Switches offered while a write runs share the
// next one, so the file always ends with the last switch.
//
// Surprises: a failed write is logged at ERROR and answers its waiters with
// its error; a waiter is answered by a write of its switch or a newer one.
//
// Thread safety: every member may be called from any task; offer()
// REQUIRES the recorder's write lock, so that switches are offered in the
// order they are made. Ownership: the recorder owns the writer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime/async_mutex.h"

namespace ostrane {

class TelemetryConfigWriter {
 public:
  // `test_before_write` (may be empty) runs on the blocking pool before each
  // write (tests hold it up or make it fail).
  TelemetryConfigWriter(std::string dir, std::function<void()> test_before_write);

  // Notes the setting as switched; the version that written() waits for.
  uint64_t offer(bool auto_record_enabled);
  // Completes once a file holding the switch of `version` or a later one is
  // written, or with the error write_telemetry_config_context over its
  // cause of the write that had it.
  asio::awaitable<common::Result<void>> written(uint64_t version);

 private:
  const std::string dir_;
  const std::function<void()> test_before_write_;
  std::mutex mu_;
  bool newest_ = false;          // guarded by mu_
  uint64_t newest_version_ = 0;  // guarded by mu_
  runtime::AsyncMutex turn_;     // held by the one write under way
  uint64_t written_version_ = 0;     // guarded by turn_; written or failed
  common::Result<void> last_write_;  // guarded by turn_; its outcome
};

}  // namespace ostrane
