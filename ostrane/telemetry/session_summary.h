// The statistics of one stored session that GetSessionSummary answers with,
// read from the session file's records: state of charge range and ends,
// energy delivered, peak regeneration, mean moving speed, altitude range.
//
// Surprises: only finite values count (a record holds whatever the bridge
// sent, infinities too), so every statistic is finite; a value never seen
// (no positive charge, no new fix with a finite altitude) reads 0, and an
// empty or unreadable file gives no statistics at all. Every whole record counts, whatever its time says.
// Energy counts each record as a tenth of a second.
//
// Thread safety: a pure function over the file, blocking (callers run it on
// the blocking pool). Ownership: values only.
#pragma once

#include <optional>
#include <string>

namespace ostrane {

// Statistics of one session file; minima and maxima never set are 0.
struct SummaryStats {
  double min_soc = 0.0, max_soc = 0.0, energy_mj = 0.0, peak_regen_kw = 0.0, mean_moving_speed_kmh = 0.0;
  double min_alt_m = 0.0, max_alt_m = 0.0, first_soc = 0.0, last_soc = 0.0;

  friend bool operator==(const SummaryStats&, const SummaryStats&) = default;
};

// The statistics of the whole records of the file at `path`, read in
// pieces; none when it cannot be opened as a regular file (a link to one is
// refused) or read, or is empty.
std::optional<SummaryStats> compute_summary_stats(const std::string& path);

}  // namespace ostrane
