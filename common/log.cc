#include "common/log.h"

#include "common/number_text.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cctype>
#include <string>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace common::log {
namespace {

struct Directive {
  std::string target;
  Level min_level;
  bool off = false;
};

// Immutable once published by set_filter().
struct Filter {
  Level default_level = Level::error;
  bool default_off = false;
  std::vector<Directive> targets;  // longest target first
  // The most verbose level any directive lets through; events below it
  // are rejected without looking at their target.
  Level most_verbose = Level::error;
  bool everything_off = false;
};

std::optional<std::pair<Level, bool>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return std::pair{Level::error, true};
  if (lower == "error") return std::pair{Level::error, false};
  if (lower == "warn") return std::pair{Level::warn, false};
  if (lower == "info") return std::pair{Level::info, false};
  if (lower == "debug") return std::pair{Level::debug, false};
  if (lower == "trace") return std::pair{Level::trace, false};
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '{' || c == '}' || c == '=') {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A later directive for the same target replaces an earlier one.
void add_target(Filter& filter, Directive directive) {
  for (Directive& d : filter.targets) {
    if (d.target == directive.target) {
      d = std::move(directive);
      return;
    }
  }
  filter.targets.push_back(std::move(directive));
}

std::atomic<const Filter*>& filter_slot() {
  // Filters are never freed: a reader may still hold the previous one.
  static std::atomic<const Filter*> slot{new Filter()};
  return slot;
}

// Replaced filters stay reachable from here for the life of the process (a
// reader may still hold one); the list itself is never destroyed, so no
// static destructor frees a filter while a detached thread still logs.
void retire_filter(const Filter* filter) {
  static std::mutex mu;
  static auto* retired = new std::vector<std::unique_ptr<const Filter>>();
  std::lock_guard lock(mu);
  retired->emplace_back(filter);
}

// The sinks and the lock that guards them. Emitting takes it shared, so
// threads log side by side; adding or clearing a sink takes it alone, so a
// sink is never removed while another thread is inside it (a thread that
// outlives a test's log capture may still be logging). glibc's read-write
// lock prefers readers, so a sink that logs in turn cannot deadlock.
struct SinkList {
  std::shared_mutex mu;
  std::vector<Sink> sinks;  // guarded by mu
};

SinkList& sink_list() {
  static SinkList s;
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string format_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          return common::shortest_fixed_text(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

void set_filter(std::string_view directives) {
  auto filter = std::make_unique<Filter>();
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view item = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter->default_level = level->first;
        filter->default_off = level->second;
      } else if (valid_target(item)) {
        add_target(*filter, {std::string(item), Level::trace, false});
      }
      continue;
    }
    const std::string_view target = item.substr(0, eq);
    const auto level = parse_level(item.substr(eq + 1));
    if (!valid_target(target) || !level) continue;
    add_target(*filter, {std::string(target), level->first, level->second});
  }
  std::stable_sort(filter->targets.begin(), filter->targets.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter->everything_off = filter->default_off;
  filter->most_verbose = filter->default_level;
  for (const Directive& d : filter->targets) {
    if (d.off) continue;
    filter->everything_off = false;
    filter->most_verbose = std::min(filter->most_verbose, d.min_level);
  }
  retire_filter(filter_slot().exchange(filter.release(), std::memory_order_acq_rel));
}

bool enabled(Level level, std::string_view target) {
  const Filter* filter = filter_slot().load(std::memory_order_acquire);
  if (level < filter->most_verbose || filter->everything_off) return false;
  for (const Directive& d : filter->targets) {
    if (target.substr(0, d.target.size()) == d.target) {
      return !d.off && level >= d.min_level;
    }
  }
  return !filter->default_off && level >= filter->default_level;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // Events carry client text (paths, labels, ids); a sink never sees more
  // than max_event_text_bytes of any one text.
  std::vector<Field> field_list(fields);
  for (Field& field : field_list) {
    if (auto* text = std::get_if<std::string>(&field.value); text && text->size() > max_event_text_bytes) {
      *text = clip_text(*text, max_event_text_bytes);
    }
  }
  std::string clipped;
  if (message.size() > max_event_text_bytes) {
    clipped = clip_text(message, max_event_text_bytes);
    message = clipped;
  }
  const Event event{level, target, message, field_list};
  SinkList& list = sink_list();
  std::shared_lock lock(list.mu);
  for (const Sink& sink : list.sinks) sink(event);
}

void add_sink(Sink sink) {
  SinkList& list = sink_list();
  std::unique_lock lock(list.mu);
  list.sinks.push_back(std::move(sink));
}

void test_clear_sinks() {
  SinkList& list = sink_list();
  std::unique_lock lock(list.mu);
  list.sinks.clear();
}

}  // namespace common::log
