// The bounded in-memory copy of the log that operators read over the admin
// service, and the logging layer that fills it.
//
// `ServiceLogBuffer` is a shared handle: copies share one queue of
// `BufferedLogLine`s (oldest first) under a plain mutex. Its capacity is
// clamped to 100..50,000 lines and it holds at most max_total_bytes; a new
// line pushes the oldest out while either bound is passed. A line's message
// is cut to max_line_bytes (log lines carry client text), so neither the
// buffer nor a GetServiceLogs reply grows with what clients send. `ServiceLogLayer` is the log sink that turns every event passing
// the filter into one line (after the console has written it).
//
// Thread safety: every member may be called from any thread at once; the
// mutex is held only to append or to copy lines, never while formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace ostrane {

struct BufferedLogLine {
  std::string level;    // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string target;   // the event's target, e.g. "ostrane"
  std::string message;  // see buffered_text()
  int64_t unix_ms = 0;  // wall clock when the layer handled the event
};

struct ServiceLogTail {
  std::vector<BufferedLogLine> lines;  // oldest first
  size_t capacity = 0;
  size_t held = 0;  // lines in the buffer when tail() ran
};

class ServiceLogBuffer {
 public:
  static constexpr size_t min_capacity = 100;
  static constexpr size_t max_capacity = 50'000;
  static constexpr size_t max_tail = 5000;
  static constexpr size_t max_line_bytes = 4096;
  // Counted as level, target and message bytes plus line_overhead_bytes.
  static constexpr size_t max_total_bytes = size_t{8} << 20;
  static constexpr size_t line_overhead_bytes = sizeof(BufferedLogLine);

  // An empty buffer; `capacity` is clamped to min_capacity..max_capacity.
  explicit ServiceLogBuffer(size_t capacity);

  size_t capacity() const;

  // Appends `line` (its message cut to max_line_bytes), dropping the oldest
  // lines while the buffer is over its line count or its byte total.
  void push(BufferedLogLine line) const;

  // Copies of the newest min(n, held) lines, oldest first; `n` is taken as
  // 1 when 0 and as max_tail when larger. Changes nothing.
  ServiceLogTail tail(size_t n) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The buffered text of an event: its message when that is not empty,
// otherwise its fields as name=value joined by single spaces. Control
// characters are escaped; at most max_line_bytes (clip_text).
std::string buffered_text(const common::log::Event& event);

// The log sink that copies each passing event into a buffer.
class ServiceLogLayer {
 public:
  explicit ServiceLogLayer(ServiceLogBuffer buffer) : buffer_(std::move(buffer)) {}

  void on_event(const common::log::Event& event) const;

 private:
  const ServiceLogBuffer buffer_;
};

}  // namespace ostrane
