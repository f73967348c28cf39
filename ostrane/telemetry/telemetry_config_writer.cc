/*
 * Brings the newest setting to the disk with one write for a whole group of switches. offer()
 * numbers a switch under mu_, and written() queues on turn_, then either finds its version already
 * dealt with or writes whatever is newest by then.
 */
#include "ostrane/telemetry/telemetry_config_writer.h"

#include <exception>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"

namespace ostrane {

TelemetryConfigWriter::TelemetryConfigWriter(std::string dir, std::function<void()> test_before_write)
    : dir_(std::move(dir)), test_before_write_(std::move(test_before_write)) {}

uint64_t TelemetryConfigWriter::offer(bool auto_record_enabled) {
  std::lock_guard lock(mu_);
  newest_ = auto_record_enabled;
  return ++newest_version_;
}

asio::awaitable<common::Result<void>> TelemetryConfigWriter::written(uint64_t version) {
  runtime::AsyncMutex::Guard turn = co_await turn_.lock();
  // A turn that began after this switch wrote it, or a later one.
  if (written_version_ >= version) co_return last_write_;
  // Copied out so that mu_ is released before the co_await and offer() does not wait for the disk.
  // Raising `version` is what shares the write: if 3, 4 and 5 were offered meanwhile, the waiter
  // for 3 writes 5, and those for 4 and 5 return above.
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    enabled = newest_;
    version = newest_version_;
  }
  common::Result<void> written = common::Error("not written");
  try {
    written = co_await runtime::run_blocking([this, enabled] {
      if (test_before_write_) test_before_write_();
      return write_telemetry_config(dir_, enabled);
    });
  } catch (const std::exception& e) {
    written = common::Error(e.what()).context(write_telemetry_config_context);
  }
  if (!written.ok()) {
    LOG_ERROR(telemetry_log_target, "Telemetry setting not written",
              {{"path", common::join_path(dir_, telemetry_config_file_name)}, {"error", written.error().root_cause()}});
  }
  // Moves on after a failure too, so the waiters that shared this write get its error instead of
  // repeating it; the next offer() has a higher version and causes a new write.
  written_version_ = version;
  last_write_ = written;
  co_return written;
}

}  // namespace ostrane
