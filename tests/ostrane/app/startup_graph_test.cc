// The start-up configuration and graph steps against the real binary: the
// lines printed for each graph source, the charger overlay, edge-only mode
// and the configuration directory.
#include "ostrane/app/startup_graph.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ostrane/routing/graph_source.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace rt = routing_store::testing;

// Both texts are searched for literally in the server's output, so a change of wording there has
// to be made here too.
const std::string disabled = "Fast routing: DISABLED (use --graph-file / ROUTING_MANIFEST / LoadGraphFile RPC)";
const std::string enabled = "Fast routing: ENABLED (binary graph loaded)";

// A two-node graph, a routing manifest naming it, and an overlay of three
// stations (ids 7, -2, 3) in `dir`.
class StartupGraphTest : public ::testing::Test {
 protected:
  // Runs anew for each test of the fixture, each time in a fresh directory. Steps are fatal, so no
  // server is started on a half-written set of files.
  void SetUp() override {
    ostrane_test::GraphSpec spec;
    spec.nodes = {ostrane_test::node_at(47.0f, 8.0f, 1), ostrane_test::node_at(47.0f, 8.01f, 2)};
    spec.edges = {ostrane_test::edge_of(0, 1), ostrane_test::edge_of(1, 0)};
    ASSERT_TRUE(velmora_routing::testing::write_graph_file(dir_.file("g.bin"), spec).ok());
    // The manifest names the graph by bare file name. The manifest case below expects the full
    // path in this directory to be printed, so the name must be resolved against the manifest's
    // own location.
    ASSERT_TRUE(rt::write_text_file(dir_.file("routing.json"),
                                    rt::routing_manifest_json(rt::make_routing_manifest("g.bin", {})))
                    .ok());
    // All three stations share one position and one has a negative id. The overlay case expects a
    // count of 3, so neither property may cause a record to be dropped.
    std::vector<routing_store::ChargerOverlayRecord> records = {rt::make_charger_record(7, 47.0, 8.0),
                                                                rt::make_charger_record(-2, 47.0, 8.0),
                                                                rt::make_charger_record(3, 47.0, 8.0)};
    ASSERT_TRUE(rt::write_text_file(dir_.file("chargers.json"), rt::charger_overlay_records_json(records)).ok());
    ASSERT_TRUE(rt::write_text_file(dir_.file("overlay.json"),
                                    rt::charger_overlay_manifest_json(rt::make_charger_overlay_manifest("chargers.json")))
                    .ok());
  }

  struct Output {
    std::string out, err;
  };

  // Starts the server, waits until it serves (the banner is out then) and
  // returns what it printed.
  Output run(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    // emplace leaves an existing entry alone, so a caller that passes its own OSTRANE_LOG keeps
    // it. The map is taken by value so that this default does not leak into the caller's copy.
    env.emplace("OSTRANE_LOG", "info");
    ostrane::testing::ServerProcess server(env, ostrane::testing::any_port, args);
    EXPECT_TRUE(server.wait_ready()) << server.stderr_text();
    // The texts are taken before the server object is destroyed at the end of the function, so
    // what the process prints later, such as during shutdown, is not part of the result.
    return {server.stdout_text(), server.stderr_text()};
  }

  ostrane_test::TempDir dir_;
};

// Plain case-sensitive search. A part that ends in "\n" also pins the end of the printed line,
// while one without it accepts more text after it.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each block starts a server process of its own on the shared files, so no state passes from one
// case to the next.
TEST_F(StartupGraphTest, GraphSourcesAndTheirLines) {
  {
    SCOPED_TRACE("missing graph file");
    const auto o = run({}, {"--graph-file", dir_.file("none.bin")});
    EXPECT_TRUE(has(o.out, "Loading binary graph input: " + dir_.file("none.bin") + "\n"));
    // A graph that cannot be loaded is a warning and not a fatal error: run() has already checked
    // that the server became ready.
    EXPECT_TRUE(has(o.err, "Warning: Failed to load graph file '" + dir_.file("none.bin") +
                               "': Failed to open graph file: " + dir_.file("none.bin") +
                               "\nFast routing will not be available. Use LoadGraphFile RPC to load later.\n"))
        << o.err;
    EXPECT_TRUE(has(o.out, disabled));
    // Without a graph the charger step prints nothing at all, not even a count of zero.
    EXPECT_FALSE(has(o.out, "charging stations"));
  }
  {
    SCOPED_TRACE("graph without an overlay");
    const auto o = run({}, {"--graph-file", dir_.file("g.bin")});
    EXPECT_TRUE(has(o.out, "No CHARGER_OVERLAY_MANIFEST set; charging station list empty"));
    EXPECT_TRUE(has(o.out, "Loaded 0 charging stations for EV routing\n"));
    EXPECT_TRUE(has(o.out, enabled));
    // The whole error stream must be empty, so any new warning on a normal start with a graph
    // fails here.
    EXPECT_EQ(o.err, "");
  }
  {
    SCOPED_TRACE("overlay manifest missing");
    const auto o = run({{"CHARGER_OVERLAY_MANIFEST", dir_.file("nope.json")}}, {"--graph-file", dir_.file("g.bin")});
    // A missing overlay is reported on standard output as a note, and the graph stays enabled, as
    // the check after it shows.
    EXPECT_TRUE(has(o.out, "Note: Could not load charging stations: Failed to load charger overlay manifest: " +
                               dir_.file("nope.json") + " (EV routing may be limited)\n"))
        << o.out;
    EXPECT_TRUE(has(o.out, enabled));
  }
  {
    SCOPED_TRACE("manifest source from the environment, with an overlay");
    // No --graph-file is given, since the option would win over ROUTING_MANIFEST.
    const auto o = run({{"ROUTING_MANIFEST", dir_.file("routing.json")},
                        {"CHARGER_OVERLAY_MANIFEST", dir_.file("overlay.json")}});
    EXPECT_TRUE(has(o.out, "Loading graph from manifest " + dir_.file("routing.json") + " -> " + dir_.file("g.bin")))
        << o.out;
    EXPECT_TRUE(has(o.out, "Loaded 3 charging stations from overlay artifact " + dir_.file("chargers.json")));
    EXPECT_TRUE(has(o.out, "Loaded 3 charging stations for EV routing\n"));
    EXPECT_TRUE(has(o.out, enabled));
  }
  {
    SCOPED_TRACE("edge-only with a graph file and a bad configuration directory");
    // Combines two conditions to show that neither prevents the start: edge-only mode overrides
    // the --graph-file option, and an absent configuration directory leads to a warning.
    const auto o = run({{"OSTRANE_EDGE_ONLY", " yes "}},
                       {"--graph-file", dir_.file("g.bin"), "--config-dir", dir_.file("no-config")});
    EXPECT_TRUE(has(o.out, "OSTRANE_EDGE_ONLY set \u2014 skipping startup graph load (no map stack on this process)"));
    EXPECT_FALSE(has(o.out, "Loading binary graph input"));
    EXPECT_TRUE(has(o.err, "Warning: Could not load config from '" + dir_.file("no-config") +
                               "': Config directory not found"))
        << o.err;
    EXPECT_TRUE(has(o.out, disabled));
  }
}

// Blanks around the word are ignored, but the spelling must be all lower or all upper case: "YES"
// counts and "Yes" does not. The variable belongs to the whole process, so it is unset after the
// loop to keep later tests unaffected.
TEST(StartupGraphUnitTest, EdgeOnlyWordsAndManifestExtensions) {
  struct EdgeCase {
    const char* value;  // nullptr: unset
    bool want;
  } edge_cases[] = {{nullptr, false}, {"1", true}, {" yes ", true}, {"YES", true}, {"TRUE", true},
                    {"True", false},  {"Yes", false}, {"", false},   {"0", false},   {"y", false}};
  for (const EdgeCase& c : edge_cases) {
    // A null value has to go through unsetenv, which makes "unset" a different case from the empty
    // string further down the table.
    c.value ? ::setenv("OSTRANE_EDGE_ONLY", c.value, 1) : ::unsetenv("OSTRANE_EDGE_ONLY");
    EXPECT_EQ(ostrane_edge_only(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("OSTRANE_EDGE_ONLY");

  // The extension is that of the last path component and is case-sensitive, so "dir.json/g.bin" is
  // no manifest. A name that is nothing but ".json" has no extension in the std::filesystem sense.
  struct PathCase {
    const char* path;
    bool manifest;
  } paths[] = {{"a/routing.json", true}, {"routing.JSON", false}, {".json", false}, {"a.b/graph", false},
               {"x.json.bin", false},    {"dir.json/g.bin", false}, {"m.json", true}};
  for (const PathCase& c : paths) EXPECT_EQ(routing::is_manifest_path(c.path), c.manifest) << c.path;
}

// Walks down the precedence by changing one setting at a time: edge-only mode first, then the
// --graph-file option, then ROUTING_MANIFEST, then ROUTING_GRAPH_FILE. The steps build on each
// other's environment, so their order matters.
TEST(StartupGraphUnitTest, GraphSourceOrder) {
  ::unsetenv("OSTRANE_EDGE_ONLY");
  ::setenv("ROUTING_MANIFEST", "", 1);
  ::setenv("ROUTING_GRAPH_FILE", "g.bin", 1);
  Args args;
  EXPECT_EQ(choose_graph_source(args), "");  // an empty manifest variable counts as set
  args.graph_file = "opt.bin";
  EXPECT_EQ(choose_graph_source(args), "opt.bin");
  ::unsetenv("ROUTING_MANIFEST");
  // Uses a fresh Args because args still holds "opt.bin", which would hide the environment
  // variable.
  EXPECT_EQ(choose_graph_source(Args{}), "g.bin");
  ::setenv("OSTRANE_EDGE_ONLY", "on", 1);
  // args still names a graph file, so this shows edge-only mode winning over the option. The
  // result is nullopt, meaning no source at all, which differs from the empty string returned for
  // an empty manifest variable.
  EXPECT_EQ(choose_graph_source(args), std::nullopt);
  ::unsetenv("OSTRANE_EDGE_ONLY");
  ::unsetenv("ROUTING_GRAPH_FILE");
}

}  // namespace
}  // namespace ostrane
