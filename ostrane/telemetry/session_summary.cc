/*
 * Folds the records of one session file into a few running values and turns them into the
 * session's statistics. compute_summary_stats opens the file, for_each_tlm_sample hands the
 * decoded records to SummaryAccumulator::add, and result() closes the sums once reading is over.
 * The first and last state of charge follow the order of the records in the file, not their times.
 */
#include "ostrane/telemetry/session_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/file.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {
namespace {

// Records read per piece by the statistics.
constexpr size_t summary_chunk_records = 4096;

// Running values of compute_summary_stats; the optionals are "none yet".
struct SummaryAccumulator {
  std::optional<double> min_soc, max_soc, min_alt_m, max_alt_m;
  double energy_mj = 0.0, peak_regen_kw = 0.0, moving_speed_sum = 0.0, first_soc = 0.0, last_soc = 0.0;
  uint64_t moving_count = 0;

  // Values that are not finite (the bridge's bytes, recorded as sent) are
  // skipped: one infinity would make the sum or the extreme infinite.
  void add(const TlmSample& r) {
    const double soc = r.soc_percent;
    if (soc > 0.0 && std::isfinite(soc)) {
      min_soc = std::min(min_soc.value_or(soc), soc);
      max_soc = std::max(max_soc.value_or(soc), soc);
      // 0.0 can mark "none yet" here because a charge has to be above zero to reach this line.
      if (first_soc == 0.0) first_soc = soc;
      last_soc = soc;
    }
    const double power_kw = r.pack_power_kw;
    if (power_kw > 0.0 && std::isfinite(power_kw)) {
      // Kilowatts over a tenth of a second, then kilojoules to megajoules: a record of 50 kW adds
      // 50 / 10 / 1000 = 0.005.
      energy_mj += power_kw / 10.0 / 1000.0;
    } else if (power_kw < 0.0 && std::isfinite(power_kw)) {
      peak_regen_kw = std::max(peak_regen_kw, -power_kw);
    }
    const double speed = r.speed_kmh;
    if (speed > 0.0 && std::isfinite(speed)) {
      moving_speed_sum += speed;
      ++moving_count;
    }
    const double alt = r.gps_alt_m;
    // Zero and negative altitudes are real values, so the extremes need an optional rather than 0
    // as their "none yet".
    if ((r.sample_flags & tlm_flag_new_fix) && std::isfinite(alt)) {
      min_alt_m = std::min(min_alt_m.value_or(alt), alt);
      max_alt_m = std::max(max_alt_m.value_or(alt), alt);
    }
  }

  SummaryStats result() const {
    SummaryStats s;
    s.min_soc = min_soc.value_or(0.0);
    s.max_soc = max_soc.value_or(0.0);
    s.energy_mj = energy_mj;
    s.peak_regen_kw = peak_regen_kw;
    // Without the test, a session that never moved would divide 0 by 0 and answer NaN.
    s.mean_moving_speed_kmh = moving_count > 0 ? moving_speed_sum / double(moving_count) : 0.0;
    s.min_alt_m = min_alt_m.value_or(0.0);
    s.max_alt_m = max_alt_m.value_or(0.0);
    s.first_soc = first_soc;
    s.last_soc = last_soc;
    return s;
  }
};

}  // namespace

std::optional<SummaryStats> compute_summary_stats(const std::string& path) {
  auto file = common::open_regular_file(path, common::FinalLink::refuse);
  if (!file.ok()) return std::nullopt;
  SummaryAccumulator acc;
  const std::optional<uint64_t> total =
      for_each_tlm_sample(file->get(), summary_chunk_records, [&acc](const TlmSample& sample) {
        acc.add(sample);
        return true;
      });
  if (!total || *total == 0) return std::nullopt;  // unreadable, or no bytes at all
  return acc.result();
}

}  // namespace ostrane
