#include "ostrane/app/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostrane/base/bind_address.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/run_binary.h"

namespace ostrane {
namespace {

using testing::run_binary;
using testing::RunOptions;

TEST(BindAddressTest, ParsesNumericSocketAddressesOnly) {
  struct Case {
    const char* text;
    const char* want;  // standard form; nullptr: must not parse
  };
  const Case cases[] = {
      {"0.0.0.0:50051", "0.0.0.0:50051"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.0.0.1:0080", "10.0.0.1:80"},
      {"[::1]:50051", "[::1]:50051"},
      {"[0:0:0:0:0:0:0:1]:7", "[::1]:7"},
      {"[fe80::1%2]:9", "[fe80::1%2]:9"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"localhost:50051", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[fe80::1%eth0]:9", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_bind_address(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(parsed.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->to_string(), c.want);
  }
  const auto bad = parse_bind_address("localhost:50051");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().debug(), "Invalid bind address \"localhost:50051\"\n\nCaused by:\n    invalid socket address syntax");
}

TEST(StartupTest, BannerLines) {
  StartupValues values;
  values.bind_address = *parse_bind_address("0.0.0.0:50051");
  EXPECT_EQ(banner_lines(values),
            (std::vector<std::string>{"Ostrane starting on 0.0.0.0:50051",
                                      "Tile Server URL: disabled (no upstream configured)",
                                      "Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)",
                                      "Listening on all interfaces - accessible from network"}));
  values.bind_address = *parse_bind_address("[::1]:7");
  values.tile_upstream = "https://u:pw@tiles.example";
  values.graph_loaded = true;
  const auto lines = banner_lines(values);
  EXPECT_EQ(lines[0], "Ostrane starting on [::1]:7");
  EXPECT_EQ(lines[1], "Tile Server URL: https://u:***@tiles.example");
  EXPECT_EQ(lines[2], "Fast routing: ENABLED (binary graph loaded)");
  EXPECT_EQ(lines[3], "Listening on all interfaces - accessible from network");
}

TEST(StartupTest, TileUpstreamOptionThenVariable) {
  setenv("TILE_SERVER_URL", "http://env", 1);
  EXPECT_EQ(choose_tile_upstream(Args{.tile_server_url = "http://opt"}), "http://opt");
  EXPECT_EQ(choose_tile_upstream(Args{}), "http://env");
  setenv("TILE_SERVER_URL", "", 1);
  EXPECT_EQ(choose_tile_upstream(Args{}), "");  // empty counts as set
  setenv("TILE_SERVER_URL", "\xff", 1);
  EXPECT_EQ(choose_tile_upstream(Args{}), std::nullopt);  // not UTF-8 counts as unset
  unsetenv("TILE_SERVER_URL");
  EXPECT_EQ(choose_tile_upstream(Args{}), std::nullopt);
}

TEST(StartupTest, WorkerCountOptionThenVariableThenDefault) {
  const unsigned fallback = runtime::default_worker_count();
  struct Case {
    const char* name;
    std::optional<unsigned> option;
    std::optional<std::string> variable;
    unsigned want;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, fallback},
      {"variable", std::nullopt, "3", 3},
      {"option wins", 2, "3", 2},
      {"option beside a bad variable", 5, "many", 5},
      {"variable zero", std::nullopt, "0", fallback},
      {"variable too large", std::nullopt, "257", fallback},
      {"variable empty", std::nullopt, "", fallback},
      {"variable with blanks", std::nullopt, " 2", fallback},
  };
  for (const Case& c : cases) {
    if (c.variable) {
      setenv("OSTRANE_WORKER_THREADS", c.variable->c_str(), 1);
    } else {
      unsetenv("OSTRANE_WORKER_THREADS");
    }
    EXPECT_EQ(choose_worker_count(Args{.worker_threads = c.option}), c.want) << c.name;
  }
  unsetenv("OSTRANE_WORKER_THREADS");
}

// The count reaches the runtime, and a bad variable is named in a WARN line
// and replaced by the default.
TEST(StartupTest, BinaryStartsTheChosenWorkerCount) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string variable;
    std::string want_workers;
    bool want_warn;
  };
  const std::string fallback = std::to_string(runtime::default_worker_count());
  const Case cases[] = {
      {"option", {"--worker-threads", "3", "--bind-address", "127.0.0.1:0"}, "7", "3", false},
      {"variable", {"--bind-address", "127.0.0.1:0"}, "5", "5", false},
      {"bad variable", {"--bind-address", "127.0.0.1:0"}, "two", fallback, true},
  };
  for (const Case& c : cases) {
    const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = c.args,
                                                         .env = {{"OSTRANE_WORKER_THREADS", c.variable},
                                                                 {"OSTRANE_LOG", "ostrane=info"},
                                                                 {"NO_COLOR", "1"}},
                                                         .stop_after_stdout_lines = 3});
    EXPECT_NE(r.out.find("INFO ostrane: Runtime started workers=" + c.want_workers + "\n"), std::string::npos)
        << c.name << "\n" << r.out;
    const bool warned = r.out.find(" WARN ostrane: OSTRANE_WORKER_THREADS is not a whole number from 1 to 256; using "
                                   "the default value=two workers=" + fallback + "\n") != std::string::npos;
    EXPECT_EQ(warned, c.want_warn) << c.name << "\n" << r.out;
  }
}

TEST(StartupTest, BinaryRejectsAnUnparsableBindAddressBeforeAnythingElse) {
  for (const char* address : {"localhost:50051", "", "1.2.3.4"}) {
    const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = {"--bind-address", address}});
    EXPECT_EQ(r.exit_status, 1) << address;
    EXPECT_EQ(r.out, "") << address;  // no banner
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("invalid socket address syntax"), std::string::npos) << r.err;
  }
}

TEST(StartupTest, BinaryPrintsTheBannerBeforeBinding) {
  const auto r = run_binary(OSTRANE_BINARY, RunOptions{.args = {"--bind-address", "127.0.0.1:0"},
                                                       .env = {{"TILE_SERVER_URL", ""}, {"NO_COLOR", "1"}},
                                                       .stop_after_stdout_lines = 5});
  EXPECT_EQ(r.out,
            "GPS Service: streaming from shared GPS store (gpsd at 127.0.0.1:1)\n"
            "Ostrane starting on 127.0.0.1:0\n"
            "Tile Server URL: \n"
            "Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)\n"
            "Listening on all interfaces - accessible from network\n");
  // With the filter unset no INFO line appears.
  EXPECT_EQ(r.out.find(" INFO "), std::string::npos);
}

}  // namespace
}  // namespace ostrane
