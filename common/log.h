// Levelled, structured logging for the whole process.
//
// An event has a level, an explicit target (a module path such as
// "velmora_routing::graph"), a message and named fields. One process-wide
// filter decides whether an event passes; passing events go to every
// installed sink (the console writer, the service log buffer).
//
// Use the LOG_* macros: they test the filter first, so a disabled event
// evaluates none of its arguments and formats nothing.
//
//   LOG_INFO("ostrane", "Telemetry logger started", {{"dir", dir}});
//   LOG_WARN("velmora_routing::graph", fmt::format("bad tag {}", tag));
//
// Thread safety: logging may happen from any thread at once. set_filter()
// may be called at any time; add_sink() is for start-up, before other
// threads log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace common::log {

enum class Level : uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named field value. Text is stored unquoted.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;

struct Field {
  template <class V>
  Field(std::string_view field_name, V&& v) : name(field_name), value(to_value(std::forward<V>(v))) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class V>
  static FieldValue to_value(V&& v) {
    using D = std::decay_t<V>;
    if constexpr (std::is_same_v<D, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return FieldValue(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return FieldValue(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<D, Error>) {
      // An error shows its outermost message, not its chain.
      return FieldValue(std::in_place_type<std::string>, v.what());
    } else {
      return FieldValue(std::in_place_type<std::string>, std::string(std::string_view(v)));
    }
  }
};

// A passing event as sinks see it.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;  // may be empty
  const std::vector<Field>& fields;
};

// Formats a field value: text unchanged, integers in decimal, doubles in
// their shortest decimal form without exponent ("0.5", "3", "NaN", "inf"),
// booleans as true/false.
std::string format_value(const FieldValue& value);

// True when an event of `level` for `target` passes the installed filter.
// Before set_filter() only ERROR passes. Lock-free.
bool enabled(Level level, std::string_view target);

// The most bytes of a message or of one text field that sinks receive;
// longer texts are cut by common::clip_text.
inline constexpr size_t max_event_text_bytes = 2048;

// Sends an event to every sink. Callers use the LOG_* macros, which check
// enabled() first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

using Sink = std::function<void(const Event&)>;

// Installs the filter from directive text, replacing any earlier filter.
// Directives are comma-separated: LEVEL (the default for every target),
// TARGET (every level for targets beginning with TARGET) or TARGET=LEVEL;
// levels are off, error, warn, info, debug and trace in any case. The
// longest matching target wins; an invalid directive is dropped; without a
// LEVEL directive other targets get ERROR, so empty or wholly invalid text
// lets only ERROR events pass. Meant for start-up (and tests): each call
// keeps its filter alive for the rest of the process.
void set_filter(std::string_view directives);

// Adds a sink; sinks run in the order added. Not thread-safe against logging.
void add_sink(Sink sink);

// Removes every sink (tests only).
void test_clear_sinks();

}  // namespace common::log

#define LOG_EVENT(level, target, ...)                              \
  do {                                                             \
    if (::common::log::enabled((level), (target))) {               \
      ::common::log::emit((level), (target), __VA_ARGS__);         \
    }                                                              \
  } while (0)

#define LOG_TRACE(target, ...) LOG_EVENT(::common::log::Level::trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LOG_EVENT(::common::log::Level::debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LOG_EVENT(::common::log::Level::info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LOG_EVENT(::common::log::Level::warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) LOG_EVENT(::common::log::Level::error, target, __VA_ARGS__)
