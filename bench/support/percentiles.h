// Latency percentiles for the benchmark programs.
//
// A percentile p of n samples is the sample at index floor(p x n) of the
// sorted samples (the largest one when that index is past the end), so p50
// of four samples is the third smallest. No samples give zeros. Plain
// functions over values; header-only, safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ostrane_bench {

// REQUIRES: `sorted` ascending.
inline double percentile_of_sorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

inline double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return percentile_of_sorted(samples, p);
}

// The usual figures of one series, from one sort.
struct Percentiles {
  double p50 = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Percentiles p;
  p.p50 = percentile_of_sorted(samples, 0.50);
  p.p95 = percentile_of_sorted(samples, 0.95);
  p.p99 = percentile_of_sorted(samples, 0.99);
  p.max = samples.empty() ? 0.0 : samples.back();
  return p;
}

}  // namespace ostrane_bench
