/*
 * Checks the command line in process first, through the values of parse_command_line and
 * help_text, and then by running the program at OSTRANE_BINARY and comparing exit status, standard
 * output and standard error. Both levels compare against the same expected_help, so a change to
 * the help text is made here once. The table rows expect status 0 for help, 2 for a usage error
 * and 1 for a start-up that fails. Each row carries a name, which is printed with a failed check
 * because the loops share one source line.
 */
#include "ostrane/app/cli.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_binary.h"

namespace ostrane {
namespace {

using testing::run_binary;
using testing::RunOptions;

// Compared byte for byte with the function's result and with the binary's output. Adjacent
// literals are joined by the compiler, so a line wrapped here is still one line of output; only
// "\n" ends one, and the last "\n" belongs to the expected text too.
const char* const expected_help =
    "Ostrane - gRPC server for navigation and routing\n"
    "\n"
    "Usage: ostrane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --bind-address <BIND_ADDRESS>\n"
    "          Server bind address (or set BIND_ADDRESS environment variable) [default: 0.0.0.0:50051]\n"
    "      --tile-server-url <TILE_SERVER_URL>\n"
    "          Dev-only optional upstream for legacy TileService gRPC (`TILE_SERVER_URL`). Vehicle Pi omits this; "
    "use tile-server for maps\n"
    "      --graph-file <GRAPH_FILE>\n"
    "          Path to a binary graph file (routing_graph.bin) for fast MappedGraph routing. When provided, the graph "
    "is loaded at startup for high-performance routing with bidirectional A*, profiles, and EV routing support\n"
    "      --config-dir <CONFIG_DIR>\n"
    "          Path to the config directory for vehicle/EV configs. Expected layout: navigation.yaml, "
    "vehicles/<name>.yaml\n"
    "      --worker-threads <WORKER_THREADS>\n"
    "          Threads that run the server's tasks, 1 to 256 (or set OSTRANE_WORKER_THREADS environment variable) "
    "[default: one per CPU the server may run on, at most 4]\n"
    "  -h, --help\n"
    "          Print help\n";

TEST(CliTest, ParsesOptionsInBothFormsAndKeepsValuesUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Members that a row leaves out keep the defaults of Args, so a row for one option also checks
    // that the other four were not touched.
    Args want;
  };
  const Case cases[] = {
      {"no arguments", {}, Args{}},
      {"separate value", {"--bind-address", "127.0.0.1:1"}, Args{.bind_address = "127.0.0.1:1"}},
      {"equals value", {"--bind-address=127.0.0.1:1"}, Args{.bind_address = "127.0.0.1:1"}},
      {"empty value", {"--graph-file="}, Args{.graph_file = ""}},
      {"empty next argument", {"--config-dir", ""}, Args{.config_dir = ""}},
      {"value with equals and spaces", {"--tile-server-url= http://a/?x=1 "},
       Args{.tile_server_url = " http://a/?x=1 "}},
      {"lone dash is a value", {"--graph-file", "-"}, Args{.graph_file = "-"}},
      {"all four",
       {"--config-dir", "c", "--graph-file", "g", "--tile-server-url", "t", "--bind-address", "[::1]:5"},
       Args{.bind_address = "[::1]:5", .tile_server_url = "t", .graph_file = "g", .config_dir = "c"}},
      {"worker threads", {"--worker-threads", "3"}, Args{.worker_threads = 3}},
      {"worker threads at the limits", {"--worker-threads=+256"}, Args{.worker_threads = 256}},
      {"one worker thread", {"--worker-threads=1"}, Args{.worker_threads = 1}},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse_command_line(c.argv, "ostrane");
    // Stops the test at the first row that does not parse, since the comparisons below make sense
    // only for the args outcome; the parser's own output is printed to show why.
    ASSERT_EQ(parsed.outcome, CommandLineOutcome::args) << c.name << ": " << parsed.output;
    EXPECT_EQ(parsed.args.bind_address, c.want.bind_address) << c.name;
    EXPECT_EQ(parsed.args.tile_server_url, c.want.tile_server_url) << c.name;
    EXPECT_EQ(parsed.args.graph_file, c.want.graph_file) << c.name;
    EXPECT_EQ(parsed.args.config_dir, c.want.config_dir) << c.name;
    EXPECT_EQ(parsed.args.worker_threads, c.want.worker_threads) << c.name;
  }
}

// The name shown to the user is the last component of the path the program was started by, so
// "/usr/local/bin/ostrane-dev" becomes "ostrane-dev".
TEST(CliTest, HelpTextLayout) {
  EXPECT_EQ(help_text("ostrane"), expected_help);
  EXPECT_EQ(program_name_from_path("/usr/local/bin/ostrane-dev"), "ostrane-dev");
}

// Against the real binary: exit statuses, streams and messages.
TEST(CliTest, BinaryHelpAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int want_status;
    const char* want_error;  // first stderr line; nullptr for help
  };
  // Help wins over an error that stands before it and over an option still waiting for its value,
  // so "--bogus --help" and "--graph-file -h" both exit with 0. An argument that starts with a
  // dash and has more after it is not taken as a separate value: "--worker-threads -1" is reported
  // as a missing value, not as a number out of range. Repeating an option is an error even with
  // the same value. The 20-digit count is larger than 64 bits can hold and must be refused like
  // 257, not wrapped into the range.
  const Case cases[] = {
      {"long help", {"--help"}, 0, nullptr},
      {"short help", {"-h"}, 0, nullptr},
      {"help after an unknown option", {"--bogus", "--help"}, 0, nullptr},
      {"help where a value would be", {"--graph-file", "-h"}, 0, nullptr},
      {"duplicate option", {"--graph-file", "a", "--graph-file=b"}, 2,
       "error: the argument '--graph-file <GRAPH_FILE>' cannot be used multiple times"},
      {"duplicate bind address", {"--bind-address=1.2.3.4:1", "--bind-address=1.2.3.4:1"}, 2,
       "error: the argument '--bind-address <BIND_ADDRESS>' cannot be used multiple times"},
      {"short option", {"-g", "x"}, 2, "error: unexpected argument '-g' found"},
      {"short version", {"-V"}, 2, "error: unexpected argument '-V' found"},
      {"long version", {"--version"}, 2, "error: unexpected argument '--version' found"},
      {"positional", {"graph.bin"}, 2, "error: unexpected argument 'graph.bin' found"},
      {"positional after --", {"--", "x"}, 2, "error: unexpected argument 'x' found"},
      {"missing value at end", {"--config-dir"}, 2,
       "error: a value is required for '--config-dir <CONFIG_DIR>' but none was supplied"},
      {"missing value before option", {"--graph-file", "--config-dir", "c"}, 2,
       "error: a value is required for '--graph-file <GRAPH_FILE>' but none was supplied"},
      {"help with a value", {"--help=x"}, 2, "error: unexpected value 'x' for '--help' found; no more were expected"},
      {"value not UTF-8", {"--graph-file", "a\xff"}, 2, "error: invalid UTF-8 was detected in one or more arguments"},
      {"no workers", {"--worker-threads", "0"}, 2,
       "error: invalid value '0' for '--worker-threads <WORKER_THREADS>': expected a whole number from 1 to 256"},
      {"too many workers", {"--worker-threads=257"}, 2,
       "error: invalid value '257' for '--worker-threads <WORKER_THREADS>': expected a whole number from 1 to 256"},
      {"workers not a number", {"--worker-threads= 2"}, 2,
       "error: invalid value ' 2' for '--worker-threads <WORKER_THREADS>': expected a whole number from 1 to 256"},
      {"workers overflowing", {"--worker-threads=99999999999999999999"}, 2,
       "error: invalid value '99999999999999999999' for '--worker-threads <WORKER_THREADS>': expected a whole number "
       "from 1 to 256"},
      {"negative workers", {"--worker-threads", "-1"}, 2,
       "error: a value is required for '--worker-threads <WORKER_THREADS>' but none was supplied"},
      {"duplicate workers", {"--worker-threads=1", "--worker-threads=1"}, 2,
       "error: the argument '--worker-threads <WORKER_THREADS>' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = c.argv});
    EXPECT_EQ(r.exit_status, c.want_status) << c.name << "\n" << r.err;
    // A null want_error marks a help row: the text goes to standard output and standard error
    // stays empty. For usage errors it is the other way round.
    if (c.want_error == nullptr) {
      EXPECT_EQ(r.out, expected_help) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      continue;
    }
    EXPECT_EQ(r.out, "") << c.name;
    // Each usage error ends with the same usage line and hint, so the table holds just the first
    // line and the rest is added here.
    EXPECT_EQ(r.err, std::string(c.want_error) +
                         "\n\nUsage: ostrane [OPTIONS]\n\nFor more information, try '--help'.\n")
        << c.name;
  }
}

// A supervisor waits for the exit: output that nobody reads must not keep
// the process alive, nor change its exit status. The banner of the
// start-up failure goes to standard output before the bind fails.
TEST(CliTest, BinaryExitsWithItsStatusWhenStdoutIsStalled) {
  // This listening socket occupies a port so that the start-up failure row below cannot bind it.
  // It has to stay open until the loop is done. SOCK_CLOEXEC keeps the descriptor from passing
  // into the programs that the test executes.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the structure leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which port it was. A fixed number could collide with something else on the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length);
  // The port is stored in network byte order and must be converted before it is printed: the bytes
  // 0xC3 0x50 are port 50000 on any host.
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int want_status;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0},
      {"usage error", {"--bogus"}, 2},
      {"start-up failure", {"--bind-address", busy}, 1},
  };
  for (const Case& c : cases) {
    // The old hang was for ever; the bound leaves room for a slow machine
    // over the second the exit waits for stalled output.
    const auto started = std::chrono::steady_clock::now();
    // Each row reaches the exit by another route (help, usage error, failed bind), and each has to
    // get past the stalled output with its own status intact.
    const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = c.argv,
                                                         .time_limit = std::chrono::seconds(5),
                                                         .stdout_stalled = true});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_FALSE(r.killed) << c.name << ": still running after " << took.count() << " ms";
    EXPECT_EQ(r.exit_status, c.want_status) << c.name << "\n" << r.err;
  }
  ::close(taken);
}

TEST(CliTest, BinaryReadsNoEnvironmentFallbacks) {
  // BIND_ADDRESS names an address that would fail to parse; the default is
  // used all the same. An empty --graph-file value is no usage error: it is
  // the (failing) graph source.
  const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = {"--graph-file="},
                                                       .env = {{"BIND_ADDRESS", "not an address"}},
                                                       .stop_after_stdout_lines = 3});
  // How the run ends after its third line is not the point here, so the check rules out just the
  // usage-error status.
  EXPECT_NE(r.exit_status, 2) << r.err;
  // Searching for both lines as one string also fixes their order and that nothing is printed
  // between them. The empty path shows as nothing after "input: ", which proves that the option
  // was taken as given.
  EXPECT_NE(r.out.find("Loading binary graph input: \nOstrane starting on 0.0.0.0:50051\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace ostrane
