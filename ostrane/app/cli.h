// The command line of the server: five long options, each taking one value
// and given at most once, and the help option (-h, --help).
//
// Help output and usage errors follow the common layout of command-line
// tools: description, usage line, options with value names and help
// texts; a usage error names the problem, repeats the usage line and
// points to --help. No option falls back to an environment variable here;
// start-up does that where a setting has one (TILE_SERVER_URL,
// OSTRANE_WORKER_THREADS).
//
// Thread safety: pure functions, except Args::parse(), which may end the
// process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane {

struct Args {
  std::string bind_address = "0.0.0.0:50051";
  std::optional<std::string> tile_server_url;
  std::optional<std::string> graph_file;
  std::optional<std::string> config_dir;
  // The runtime's worker count, 1 to runtime::max_worker_count.
  std::optional<unsigned> worker_threads;

  // Parses the process's arguments (argv[0] is the program path; its file
  // name is the program name in the usage line). On a help request prints
  // the help to standard output and exits with 0; on a usage error prints
  // the message to standard error and exits with 2.
  static Args parse(int argc, char** argv);
};

enum class CommandLineOutcome { args, help, usage_error };

struct ParsedCommandLine {
  CommandLineOutcome outcome = CommandLineOutcome::args;
  Args args;           // when outcome == args
  std::string output;  // help text or usage error, with its final line feed
};

// Parses `arguments` (without the program path). Values are taken
// unchanged; "--opt=" gives an empty value. A help option anywhere outside
// an option's value wins over every usage error.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments, std::string_view program_name);

// The help text, ending with a line feed.
std::string help_text(std::string_view program_name);

// A worker count as the option and OSTRANE_WORKER_THREADS take it: an
// optional "+" and decimal digits, from 1 to runtime::max_worker_count.
std::optional<unsigned> parse_worker_count(std::string_view text);

// The file name of `program_path` ("ostrane" when it has none).
std::string program_name_from_path(std::string_view program_path);

}  // namespace ostrane
