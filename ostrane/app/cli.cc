/*
 * Turns the process's arguments into either filled settings or a finished text for the console;
 * printing and exiting happen in Args::parse alone. One table of options feeds both the help text
 * and the parser, so an option's name and value name read the same in both. Parsing goes over the
 * arguments twice: a first scan looks for a help request, and a second walk stores values and
 * stops at the first usage error. Most values land in Args through the table's member pointer,
 * while options with a null pointer need a branch of their own in the walk.
 */
#include "ostrane/app/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/console.h"
#include "common/env.h"
#include "common/number_text.h"
#include "common/process.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

constexpr const char* invalid_utf8_argument = "invalid UTF-8 was detected in one or more arguments";

// The usage error of an option given twice.
std::string repeated_option(std::string_view label) {
  // The label carries the value name too, as in "--graph-file <GRAPH_FILE>".
  return fmt::format("the argument '{}' cannot be used multiple times", label);
}

constexpr std::string_view description = "Ostrane - gRPC server for navigation and routing";

// One row of the option table. The default is text for the help output alone: parsing never reads
// it, so the value that really applies when an option is absent is set elsewhere.
struct OptionSpec {
  std::string_view long_name;
  std::string_view value_name;
  std::string_view help;
  std::string_view default_value;  // empty: none
  std::optional<std::string> Args::*field;  // null: a field of its own type (see parse_command_line)
};

const std::array<OptionSpec, 5>& option_specs() {
  // Built on first use and never destroyed before exit, so the pointers find_option returns into
  // it stay valid while arguments are parsed. The bind address default is repeated in
  // Args::bind_address; change both together, or the help will name an address that is not used.
  static const std::array<OptionSpec, 5> specs{{
      {"bind-address", "BIND_ADDRESS", "Server bind address (or set BIND_ADDRESS environment variable)",
       "0.0.0.0:50051", nullptr},
      {"tile-server-url", "TILE_SERVER_URL",
       "Dev-only optional upstream for legacy TileService gRPC (`TILE_SERVER_URL`). Vehicle Pi omits this; use "
       "tile-server for maps",
       "", &Args::tile_server_url},
      {"graph-file", "GRAPH_FILE",
       "Path to a binary graph file (routing_graph.bin) for fast MappedGraph routing. When provided, the graph is "
       "loaded at startup for high-performance routing with bidirectional A*, profiles, and EV routing support",
       "", &Args::graph_file},
      {"config-dir", "CONFIG_DIR",
       "Path to the config directory for vehicle/EV configs. Expected layout: navigation.yaml, vehicles/<name>.yaml",
       "", &Args::config_dir},
      {"worker-threads", "WORKER_THREADS",
       "Threads that run the server's tasks, 1 to 256 (or set OSTRANE_WORKER_THREADS environment variable)",
       "one per CPU the server may run on, at most 4", nullptr},
  }};
  return specs;
}

// Help has no row in option_specs, so find_option("help") returns null. The scan, the parser and
// the help text each treat it separately through these constants.
constexpr std::string_view help_entry_short = "-h";
constexpr std::string_view help_entry_long = "--help";
constexpr std::string_view help_help = "Print help";

// The layout of the common tool: entries aligned in two columns, unless
// any help text would not fit a 100-column line beside the widest entry;
// then every help text goes on its own line, indented by ten spaces.
constexpr size_t line_width = 100;

std::string option_label(const OptionSpec& spec) {
  return fmt::format("--{} <{}>", spec.long_name, spec.value_name);
}

std::string usage_line(std::string_view program_name) { return fmt::format("Usage: {} [OPTIONS]", program_name); }

std::string usage_error(std::string_view message, std::string_view program_name) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program_name));
}

// The name must match in full, without its dashes: "graph-file" is found, while a shortened
// "graph" gives null and ends as an unexpected argument.
const OptionSpec* find_option(std::string_view long_name) {
  for (const OptionSpec& spec : option_specs()) {
    if (spec.long_name == long_name) return &spec;
  }
  return nullptr;
}

bool is_help(std::string_view arg) {
  // The long form must match exactly. "--help=x" is no help request and reaches the parser, which
  // rejects its value.
  if (arg == help_entry_long) return true;
  // A cluster of short flags starting with "h" asks for help first.
  return arg.size() >= 2 && arg[0] == '-' && arg[1] == 'h';
}

// Looks like an option rather than a value: "-x", "--x", "--"; a lone "-"
// is a value.
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

// True when a help option stands anywhere outside an option's value and
// before "--".
bool help_requested(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    if (arg == "--") return false;
    if (is_help(arg)) return true;
    // Follows the parser's rule for a value in the next argument: it must not look like an option.
    // So in "--graph-file -h" the "-h" is a help request, while "--graph-file=-h" is one argument
    // whose value is "-h". Keep the two rules in step.
    if (arg.starts_with("--") && arg.find('=') == std::string_view::npos && find_option(arg.substr(2)) != nullptr &&
        i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
      ++i;  // the option's value
    }
  }
  return false;
}

}  // namespace

std::string help_text(std::string_view program_name) {
  struct Entry {
    std::string label;  // after the four-column short-option slot
    std::string help;
    bool has_short;
  };
  std::vector<Entry> entries;
  for (const OptionSpec& spec : option_specs()) {
    std::string help(spec.help);
    // Added before any length is measured, so the default counts when the layout is chosen.
    if (!spec.default_value.empty()) help += fmt::format(" [default: {}]", spec.default_value);
    entries.push_back({option_label(spec), std::move(help), false});
  }
  entries.push_back({std::string(help_entry_long), std::string(help_help), true});

  size_t longest = 0;
  for (const Entry& e : entries) longest = std::max(longest, e.label.size());
  const size_t taken = longest + 8;  // indent, short-option slot, gap
  bool next_line = false;
  for (const Entry& e : entries) {
    // Two conditions must hold: the label column takes more than 40 percent of the line (written
    // in whole numbers), and some help text is longer than what remains. With the present table
    // the widest label, "--tile-server-url <TILE_SERVER_URL>", has 35 characters, so taken is 43;
    // 430 exceeds 400, and a help text longer than 57 moves every entry to the two-line form.
    if (taken * 10 > line_width * 4 && e.help.size() > line_width - taken) next_line = true;
  }

  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", description, usage_line(program_name));
  for (const Entry& e : entries) {
    // Both forms put six columns before the long name, so "--help" lines up with the options that
    // have no short form.
    out += e.has_short ? fmt::format("  {}, {}", help_entry_short, e.label) : fmt::format("      {}", e.label);
    if (next_line) {
      out += fmt::format("\n          {}\n", e.help);
    } else {
      out += fmt::format("{}{}\n", std::string(longest - e.label.size() + 4, ' '), e.help);
    }
  }
  return out;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments, std::string_view program_name) {
  ParsedCommandLine result;
  // Runs before any other check, so an unknown option or a malformed argument ahead of the help
  // option does not hide the help.
  if (help_requested(arguments)) {
    result.outcome = CommandLineOutcome::help;
    result.output = help_text(program_name);
    return result;
  }
  // Returns a copy of the result, whose args may already hold values from earlier options; callers
  // must look at the outcome before using them.
  auto fail = [&](std::string message) {
    result.outcome = CommandLineOutcome::usage_error;
    result.output = usage_error(message, program_name);
    return result;
  };

  bool bind_address_seen = false;
  bool worker_threads_seen = false;
  bool positional_only = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (!common::is_valid_utf8(arg)) return fail(invalid_utf8_argument);
    // The server takes no positional arguments. A lone "--" is accepted, but whatever follows it
    // is refused here, even the name of a known option.
    if (positional_only || !looks_like_option(arg)) return fail(fmt::format("unexpected argument '{}' found", arg));
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (!arg.starts_with("--")) return fail(fmt::format("unexpected argument '-{}' found", arg[1]));

    const size_t eq = arg.find('=');
    // Splits at the first "=", so a value may contain more of them: in "--graph-file=a=b" the sign
    // is at index 12, the name is the 10 characters after the dashes, and the value is "a=b".
    const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // A plain "--help" was already answered by the scan, or refused above when it follows "--".
    // What arrives here has an "=", so eq is a real position.
    if (name == help_entry_long.substr(2)) {
      return fail(fmt::format("unexpected value '{}' for '--help' found; no more were expected", arg.substr(eq + 1)));
    }
    const OptionSpec* spec = find_option(name);
    if (spec == nullptr) return fail(fmt::format("unexpected argument '--{}' found", name));
    const std::string label = option_label(*spec);

    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
      // Steps past the value so that the loop does not take it for an argument of its own. That
      // also skips the loop's UTF-8 check, hence the one below. A value that starts with "-" and
      // is longer than that needs the "=" form.
      value = arguments[++i];
      if (!common::is_valid_utf8(value)) return fail(invalid_utf8_argument);
    } else {
      return fail(fmt::format("a value is required for '{}' but none was supplied", label));
    }

    // Must come before the null-field branch below, which takes any option reaching it for the
    // bind address. A new option with a null field needs its own branch up here as well.
    if (spec->long_name == "worker-threads") {
      if (worker_threads_seen) return fail(repeated_option(label));
      worker_threads_seen = true;
      result.args.worker_threads = parse_worker_count(value);
      if (!result.args.worker_threads) {
        return fail(fmt::format("invalid value '{}' for '{}': expected a whole number from 1 to {}", value, label,
                                runtime::max_worker_count));
      }
      continue;
    }
    if (spec->field == nullptr) {
      // The address has a default, so its content cannot show whether the option was given; the
      // flag does.
      if (bind_address_seen) return fail(repeated_option(label));
      bind_address_seen = true;
      result.args.bind_address = std::move(value);
      continue;
    }
    // The optional itself records that the option was seen. Even "--config-dir=" fills it with an
    // empty string, so a second use is still a repeat.
    std::optional<std::string>& slot = result.args.*(spec->field);
    if (slot) return fail(repeated_option(label));
    slot = std::move(value);
  }
  return result;
}

std::optional<unsigned> parse_worker_count(std::string_view text) {
  const std::optional<uint64_t> value = common::parse_u64(text);
  // The range is checked on the 64-bit value, before narrowing: 4294967297 would otherwise become
  // 1 in a 32-bit unsigned and pass.
  if (!value || *value < 1 || *value > runtime::max_worker_count) return std::nullopt;
  return static_cast<unsigned>(*value);
}

std::string program_name_from_path(std::string_view program_path) {
  const size_t slash = program_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  // Empty for an empty path and for one that ends in a slash, such as "bin/".
  return name.empty() ? "ostrane" : std::string(name);
}

Args Args::parse(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // A process can be started with no arguments at all, not even its own path; the empty path then
  // yields the fallback name.
  const std::string program = program_name_from_path(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  ParsedCommandLine parsed = parse_command_line(arguments, program);
  switch (parsed.outcome) {
    case CommandLineOutcome::args:
      return std::move(parsed.args);
    // Through the console's queue: a stalled standard output must not
    // keep the process from ending.
    case CommandLineOutcome::help:
      common::console::write_stdout(parsed.output);
      common::process::exit_process(0);
    case CommandLineOutcome::usage_error:
      common::console::write_stderr(parsed.output);
      common::process::exit_process(2);
  }
  common::process::exit_process(2);
}

}  // namespace ostrane
