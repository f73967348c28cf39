// Captures log events while alive: every event that passes `filter` and whose
// target starts with `target_prefix`, as "LEVEL message" in `lines()`, as
// the bare message in `messages()` and with its fields in `events()`.
// Replaces the process's sinks and filter for its lifetime and clears them
// afterwards, so tests using it must not run in parallel threads of one
// process (GoogleTest runs tests one by one).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace ostrane_test {

class LogCapture {
 public:
  struct Event {
    std::string level;  // "WARN"
    std::string message;
    std::map<std::string, std::string> fields;  // name -> value as the console prints it
  };

  // `also`, when given, sees each kept event too, on the thread that logged
  // it (a test may learn which thread does some work).
  explicit LogCapture(std::string target_prefix = "", const std::string& filter = "trace",
                      std::function<void(const Event&)> also = {})
      : prefix_(std::move(target_prefix)), also_(std::move(also)) {
    common::log::test_clear_sinks();
    common::log::set_filter(filter);
    common::log::add_sink([this](const common::log::Event& e) {
      if (std::string_view(e.target).substr(0, prefix_.size()) != prefix_) return;
      Event event{std::string(common::log::level_name(e.level)), std::string(e.message), {}};
      for (const auto& f : e.fields) event.fields[std::string(f.name)] = common::log::format_value(f.value);
      if (also_) also_(event);
      std::lock_guard lock(mu_);
      lines_.push_back(event.level + " " + event.message);
      messages_.emplace_back(e.message);
      events_.push_back(std::move(event));
    });
  }
  ~LogCapture() {
    common::log::test_clear_sinks();
    common::log::set_filter("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    messages_.clear();
    events_.clear();
  }

 private:
  const std::string prefix_;
  const std::function<void(const Event&)> also_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;     // guarded by mu_
  std::vector<std::string> messages_;  // guarded by mu_
  std::vector<Event> events_;          // guarded by mu_
};

}  // namespace ostrane_test
