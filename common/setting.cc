#include "common/setting.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "common/log.h"
#include "common/number_text.h"

namespace common {
namespace {

constexpr std::string_view log_target = "ostrane::settings";

std::string number_text(double value) { return shortest_fixed_text(value); }
std::string number_text(int64_t value) { return std::to_string(value); }
std::string number_text(uint64_t value) { return std::to_string(value); }

// True the first time `name` is reported with `text`.
bool first_report(std::string_view name, const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> reported;  // guarded by mu: "NAME=text"
  std::lock_guard lock(mu);
  return reported.insert(fmt::format("{}={}", name, text)).second;
}

template <class T, class Parse>
T read_setting(std::string_view name, const std::optional<std::string>& text, T fallback, SettingRule<T> rule,
               Parse parse) {
  if (!text) return fallback;
  const std::optional<T> value = parse(*text);
  if (value && (rule.accept == nullptr || rule.accept(*value))) return *value;
  if (log::enabled(log::Level::warn, log_target) && first_report(name, *text)) {
    log::emit(log::Level::warn, log_target,
              fmt::format("{}=\"{}\" ignored: not {}; using the default {}", name, *text, rule.accepted,
                          number_text(fallback)));
  }
  return fallback;
}

}  // namespace

double float_setting(std::string_view name, const std::optional<std::string>& text, double fallback,
                     SettingRule<double> rule) {
  return read_setting(name, text, fallback, rule, [](std::string_view t) { return parse_float(t); });
}

int64_t int_setting(std::string_view name, const std::optional<std::string>& text, int64_t fallback,
                    SettingRule<int64_t> rule) {
  return read_setting(name, text, fallback, rule, [](std::string_view t) { return parse_i64(t); });
}

uint64_t unsigned_setting(std::string_view name, const std::optional<std::string>& text, uint64_t fallback,
                          SettingRule<uint64_t> rule) {
  return read_setting(name, text, fallback, rule, [](std::string_view t) { return parse_u64(t); });
}

}  // namespace common
