/*
 * Keeps the newest log lines in memory, bounded by both line count and total bytes. The layer
 * turns each event into one line of escaped, clipped text and pushes it; a push evicts from the
 * front, and a tail copies from the back. Both work on one shared state, whose mutex keeps the
 * lines and their byte total in step.
 */
#include "ostrane/base/service_log_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace ostrane {

struct ServiceLogBuffer::Shared {
  explicit Shared(size_t cap) : capacity(cap) {}

  // Never changes after construction, so it is read without the lock.
  const size_t capacity;
  std::mutex mu;
  std::deque<BufferedLogLine> lines;  // guarded by mu; oldest first
  size_t bytes = 0;                   // guarded by mu; line_bytes() summed over lines
};

namespace {

// Charged when a line enters and subtracted when it leaves, so a held line must not be altered or
// `bytes` would drift.
size_t line_bytes(const BufferedLogLine& line) {
  return line.level.size() + line.target.size() + line.message.size() + ServiceLogBuffer::line_overhead_bytes;
}

}  // namespace

ServiceLogBuffer::ServiceLogBuffer(size_t capacity)
    : shared_(std::make_shared<Shared>(std::clamp(capacity, min_capacity, max_capacity))) {}

size_t ServiceLogBuffer::capacity() const { return shared_->capacity; }

void ServiceLogBuffer::push(BufferedLogLine line) const {
  if (line.message.size() > max_line_bytes) line.message = common::clip_text(line.message, max_line_bytes);
  const size_t added = line_bytes(line);
  std::deque<BufferedLogLine> dropped;  // freed after the lock is let go
  std::lock_guard lock(shared_->mu);
  shared_->lines.push_back(std::move(line));
  shared_->bytes += added;
  // One push may evict several short lines to make room for a long one. The size test keeps the
  // line just added, even if it alone exceeds the byte bound.
  while (shared_->lines.size() > 1 &&
         (shared_->lines.size() > shared_->capacity || shared_->bytes > max_total_bytes)) {
    shared_->bytes -= line_bytes(shared_->lines.front());
    dropped.push_back(std::move(shared_->lines.front()));
    shared_->lines.pop_front();
  }
}

ServiceLogTail ServiceLogBuffer::tail(size_t n) const {
  // A request for 0 lines is treated as 1. The later min with `held` keeps the start iterator
  // inside the deque, so an empty buffer gives no lines.
  n = std::clamp<size_t>(n, 1, max_tail);
  ServiceLogTail out;
  out.capacity = shared_->capacity;
  std::lock_guard lock(shared_->mu);
  const size_t held = shared_->lines.size();
  out.held = held;
  const size_t count = std::min(n, held);
  out.lines.assign(shared_->lines.end() - ptrdiff_t(count), shared_->lines.end());
  return out;
}

// A message wins and the fields are then left out; without one, the fields are joined as "a=1
// b=2". Escaping comes before clipping because it can lengthen the text.
std::string buffered_text(const common::log::Event& event) {
  if (!event.message.empty()) return common::clip_text(common::escape_controls(event.message), ServiceLogBuffer::max_line_bytes);
  std::string text;
  for (const common::log::Field& field : event.fields) {
    if (!text.empty()) text.push_back(' ');
    text += field.name;
    text.push_back('=');
    text += common::escape_controls(common::log::format_value(field.value));
    // Anything further would be clipped anyway, so an event with many fields stops costing work
    // here.
    if (text.size() > ServiceLogBuffer::max_line_bytes) break;
  }
  return common::clip_text(text, ServiceLogBuffer::max_line_bytes);
}

void ServiceLogLayer::on_event(const common::log::Event& event) const {
  BufferedLogLine line;
  line.level = std::string(common::log::level_name(event.level));
  line.target = std::string(event.target);
  line.message = buffered_text(event);
  // Wall-clock time, which can step backwards; the buffer's order is that of the pushes, not of
  // these stamps.
  line.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  buffer_.push(std::move(line));
}

}  // namespace ostrane
