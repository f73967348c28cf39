#include "ostrane/base/service_log_buffer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace ostrane {

struct ServiceLogBuffer::Shared {
  explicit Shared(size_t cap) : capacity(cap) { ring.reserve(std::min<size_t>(cap, 4096)); }

  const size_t capacity;
  std::mutex mu;
  // Grows by push_back until it holds `capacity` lines; from then on the
  // oldest line sits at `oldest` and each push overwrites it.
  std::vector<BufferedLogLine> ring;  // guarded by mu
  size_t oldest = 0;                  // guarded by mu
};

ServiceLogBuffer::ServiceLogBuffer(size_t capacity)
    : shared_(std::make_shared<Shared>(std::clamp(capacity, min_capacity, max_capacity))) {}

size_t ServiceLogBuffer::capacity() const { return shared_->capacity; }

void ServiceLogBuffer::push(BufferedLogLine line) const {
  std::lock_guard lock(shared_->mu);
  if (shared_->ring.size() < shared_->capacity) {
    shared_->ring.push_back(std::move(line));
    return;
  }
  shared_->ring[shared_->oldest] = std::move(line);
  shared_->oldest = (shared_->oldest + 1) % shared_->capacity;
}

ServiceLogTail ServiceLogBuffer::tail(size_t n) const {
  n = std::clamp<size_t>(n, 1, max_tail);
  ServiceLogTail out;
  out.capacity = shared_->capacity;
  std::lock_guard lock(shared_->mu);
  const size_t held = shared_->ring.size();
  out.held = held;
  const size_t count = std::min(n, held);
  out.lines.reserve(count);
  for (size_t i = held - count; i < held; ++i) {
    out.lines.push_back(shared_->ring[(shared_->oldest + i) % held]);
  }
  return out;
}

std::string buffered_text(const common::log::Event& event) {
  if (!event.message.empty()) return common::escape_controls(event.message);
  std::string text;
  for (const common::log::Field& field : event.fields) {
    if (!text.empty()) text.push_back(' ');
    text += field.name;
    text.push_back('=');
    text += common::escape_controls(common::log::format_value(field.value));
  }
  return text;
}

void ServiceLogLayer::on_event(const common::log::Event& event) const {
  BufferedLogLine line;
  line.level = std::string(common::log::level_name(event.level));
  line.target = std::string(event.target);
  line.message = buffered_text(event);
  line.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  buffer_.push(std::move(line));
}

}  // namespace ostrane
