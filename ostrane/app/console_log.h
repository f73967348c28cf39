// The console side of logging: the writer that prints each passing event
// as one line on standard output, and the bridges that route grpc's and
// protobuf's own log records into the same pipeline.
//
// Line format: UTC time in RFC 3339 form with microseconds, the level
// right-aligned in five characters, the target and ": ", the message, then
// the other fields as name=value. With colours the time, target and "="
// are dimmed, the level coloured by severity and field names in italics.
//
// Thread safety: format_console_line() is pure; the install functions are
// for start-up, before other threads log.
#pragma once

#include <chrono>
#include <string>

#include "common/log.h"

namespace ostrane {

// One console line for `event`, without the line feed. Control characters
// in the message and field values are escaped.
std::string format_console_line(const common::log::Event& event, std::chrono::system_clock::time_point time,
                                 bool colour);

// True unless NO_COLOR is set to a non-empty value.
bool console_colour_from_env();

// Adds the console writer as a log sink (standard output, one flushed line
// per event, under the console mutex).
void install_console_log(bool colour);

// Routes grpc's log records (target "grpc") and protobuf's (target
// "protobuf") through the installed filter and sinks. grpc is told to
// produce only the levels that the filter lets through for "grpc".
// REQUIRES: the filter is installed; called before grpc starts.
void install_library_log_bridges();

}  // namespace ostrane
