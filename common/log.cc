#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace common::log {
namespace {

struct Directive {
  std::string target;  // empty for a bare level
  Level min_level;
  bool off = false;
};

// Immutable after construction; swapped atomically by set_filter.
struct Filter {
  Level default_level = Level::error;
  bool default_off = false;
  std::vector<Directive> targets;  // sorted longest target first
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

std::shared_ptr<const Filter>& filter_slot() {
  static std::shared_ptr<const Filter> slot = std::make_shared<Filter>();
  return slot;
}

std::vector<Sink>& sinks() {
  static std::vector<Sink> s;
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
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

void set_filter(std::string_view directives) {
  auto filter = std::make_shared<Filter>();
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view item = directives.substr(pos, comma - pos);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter->default_level = level->first;
        filter->default_off = level->second;
      } else if (item.find_first_of(" []{}") == std::string_view::npos) {
        // A bare target enables every level for it.
        filter->targets.push_back({std::string(item), Level::trace, false});
      }
      continue;
    }
    const std::string_view target = item.substr(0, eq);
    auto level = parse_level(item.substr(eq + 1));
    if (target.empty() || !level) continue;
    filter->targets.push_back({std::string(target), level->first, level->second});
  }
  std::stable_sort(filter->targets.begin(), filter->targets.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::atomic_store(&filter_slot(), std::shared_ptr<const Filter>(std::move(filter)));
}

bool enabled(Level level, std::string_view target) {
  const std::shared_ptr<const Filter> filter = std::atomic_load(&filter_slot());
  for (const Directive& d : filter->targets) {
    if (target.substr(0, d.target.size()) == d.target) {
      return !d.off && level >= d.min_level;
    }
  }
  return !filter->default_off && level >= filter->default_level;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const std::vector<Field> field_list(fields);
  const Event event{level, target, message, field_list};
  for (const Sink& sink : sinks()) sink(event);
}

void add_sink(Sink sink) { sinks().push_back(std::move(sink)); }

void test_clear_sinks() { sinks().clear(); }

}  // namespace common::log
