/*
 * Renders log events as single console lines and brings the records of gRPC and protobuf into the
 * same log. The console sink formats each event it receives and hands the line to the console's
 * standard output. The two library handlers do no formatting: they translate the severity and
 * raise an ordinary event under the target "grpc" or "protobuf", which then takes the same path as
 * the server's own events.
 */
#include "ostrane/app/console_log.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <ctime>

#include "common/console.h"
#include "common/env.h"
#include "common/text.h"

namespace ostrane {
namespace {

using common::log::Level;

constexpr std::string_view dim_on = "\x1b[2m";
constexpr std::string_view italic_on = "\x1b[3m";
constexpr std::string_view style_off = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// Writes UTC with six fraction digits. Division truncates toward zero, so a time before 1970
// leaves a negative fraction that has to borrow a second: -1 microsecond gives second 0 and
// fraction -1, corrected to second -1 and 999999, which prints as 1969-12-31T23:59:59.999999Z.
std::string rfc3339_micros(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long long fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// The closing code resets every style, not just the one opened here, so styled pieces must follow
// one another and cannot be nested.
void append_styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
  if (colour) out += style;
  out += text;
  if (colour) out += style_off;
}

void forward_grpc_record(gpr_log_func_args* args) {
  // Error is the starting value, so a severity other than debug or info is reported as an error
  // and not lost.
  Level level = Level::error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::info;
  LOG_EVENT(level, "grpc", args->message != nullptr ? args->message : "");
}

void forward_protobuf_record(google::protobuf::LogLevel severity, const char* /*filename*/, int /*line*/,
                             const std::string& message) {
  // Whatever is neither info nor warning, fatal records included, goes on as an error.
  Level level = Level::error;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = Level::info;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = Level::warn;
  LOG_EVENT(level, "protobuf", message);
}

}  // namespace

std::string format_console_line(const common::log::Event& event, std::chrono::system_clock::time_point time,
                                bool colour) {
  std::string line;
  line.reserve(96 + event.message.size());
  append_styled(line, colour, dim_on, rfc3339_micros(time));
  line.push_back(' ');
  // Padding to five columns happens before the colour codes are added, so they do not count toward
  // the width and the targets line up.
  append_styled(line, colour, level_colour(event.level), fmt::format("{:>5}", common::log::level_name(event.level)));
  line.push_back(' ');
  append_styled(line, colour, dim_on, event.target);
  append_styled(line, colour, dim_on, ":");
  line.push_back(' ');
  bool first = true;
  if (!event.message.empty()) {
    // The message and the field values go through escape_controls; the target and the field names
    // are written as they are.
    line += common::escape_controls(event.message);
    first = false;
  }
  for (const common::log::Field& field : event.fields) {
    // The space after the target's colon is already there, so the first item gets none: without a
    // message, a field follows directly, as in "grpc: port=1".
    if (!first) line.push_back(' ');
    first = false;
    append_styled(line, colour, italic_on, field.name);
    append_styled(line, colour, dim_on, "=");
    line += common::escape_controls(common::log::format_value(field.value));
  }
  return line;
}

bool console_colour_from_env() {
  const auto no_color = common::env_var("NO_COLOR");
  // Any non-empty value turns colour off, even "0"; an empty NO_COLOR counts as unset.
  return !no_color || no_color->empty();
}

void install_console_log(bool colour) {
  common::log::add_sink([colour](const common::log::Event& event) {
    // The time is read when the sink runs, not taken from the event. The colour choice is fixed at
    // installation.
    common::console::print_stdout(format_console_line(event, std::chrono::system_clock::now(), colour));
  });
}

void install_library_log_bridges() {
  gpr_log_severity most_verbose = GPR_LOG_SEVERITY_ERROR;
  if (common::log::enabled(Level::info, "grpc")) most_verbose = GPR_LOG_SEVERITY_INFO;
  // Checked last so that debug wins when both levels are enabled. The threshold is computed once,
  // so log levels must be set up before this call; a later change does not reach gRPC's own
  // filter.
  if (common::log::enabled(Level::debug, "grpc")) most_verbose = GPR_LOG_SEVERITY_DEBUG;
  gpr_set_log_verbosity(most_verbose);
  gpr_set_log_function(forward_grpc_record);
  google::protobuf::SetLogHandler(forward_protobuf_record);
}

}  // namespace ostrane
