#include "common/console.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace common::console {
namespace {

// Enough for a burst of log lines; beyond it (or max_queued_bytes) the
// writer is stalled.
constexpr size_t max_queued_lines = 4096;
// How long an exit waits for queued output. A stalled standard output
// (a full pipe nobody reads) must not keep the process from ending: a
// supervisor waits for the exit.
constexpr auto drain_wait_limit = std::chrono::seconds(1);
// How long a caller waits for its own line to be written. A flowing
// console writes a line in microseconds, so the line is out when the
// caller goes on (readers and tests see it right after the reply that
// logged it); a wait this long means the output is stalled, and callers
// stop waiting until a line gets through again.
constexpr auto own_line_wait_limit = std::chrono::milliseconds(50);

struct Line {
  std::FILE* stream;
  std::string text;  // with its line feed
};

class Writer {
 public:
  void push(std::FILE* stream, std::string_view line, bool line_feed) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    if (line_feed) text.push_back('\n');
    std::unique_lock lock(mu_);
    if (queue_.size() >= max_queued_lines ||
        (!queue_.empty() && queued_bytes_ + text.size() > max_queued_bytes)) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    const uint64_t number = ++queued_count_;
    queued_bytes_ += text.size();
    queue_.push_back(Line{stream, std::move(text)});
    start_locked();
    wake_.notify_one();
    if (stalled_) return;
    if (!written_.wait_for(lock, own_line_wait_limit, [&] { return written_count_ >= number; })) stalled_ = true;
  }

  // True when everything queued was written within the limit.
  bool drain() {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, drain_wait_limit, [this] { return queue_.empty() && !writing_; });
  }

  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  // REQUIRES: mu_ held. The thread is started on first use and runs for
  // the life of the process (never joined: the process ends with _Exit).
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "console");  // its role in a thread list
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Line line = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= line.text.size();
      const uint64_t dropped = std::exchange(dropped_unreported_, 0);
      writing_ = true;
      lock.unlock();
      write(line);
      if (dropped > 0) {
        write(Line{stderr, fmt::format("Warning: console output stalled; {} lines dropped\n", dropped)});
      }
      lock.lock();
      writing_ = false;
      ++written_count_;
      stalled_ = false;
      written_.notify_all();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  static void write(const Line& line) {
    std::lock_guard lock(mutex());
    std::fwrite(line.text.data(), 1, line.text.size(), line.stream);
    std::fflush(line.stream);
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable written_;
  std::deque<Line> queue_;           // guarded by mu_
  size_t queued_bytes_ = 0;          // guarded by mu_: text bytes in queue_
  uint64_t queued_count_ = 0;        // guarded by mu_: lines queued so far
  uint64_t written_count_ = 0;       // guarded by mu_: lines written so far, in queue order
  bool stalled_ = false;             // guarded by mu_: a caller's wait ran out; none waits until a line gets out
  uint64_t dropped_ = 0;             // guarded by mu_
  uint64_t dropped_unreported_ = 0;  // guarded by mu_
  bool writing_ = false;             // guarded by mu_: a line is being written
  bool started_ = false;             // guarded by mu_
};

Writer& writer() {
  // Leaked on purpose: its thread runs while the process ends.
  static Writer* w = new Writer;
  return *w;
}

}  // namespace

std::mutex& mutex() {
  // Leaked on purpose: other threads may still print while the process ends.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void print_stdout(std::string_view line) { writer().push(stdout, line, true); }

void print_stderr(std::string_view line) { writer().push(stderr, line, true); }

void write_stdout(std::string_view text) { writer().push(stdout, text, false); }

void write_stderr(std::string_view text) { writer().push(stderr, text, false); }

void flush_all() {
  // Not drained in time: the writer is blocked in a write and holds the
  // stream (and the console mutex), so a flush here would block as well.
  // Every line it wrote was flushed, so nothing else is pending.
  if (!writer().drain()) return;
  std::lock_guard lock(mutex());
  std::fflush(stdout);
  std::fflush(stderr);
}

uint64_t dropped_lines() { return writer().dropped(); }

}  // namespace common::console
