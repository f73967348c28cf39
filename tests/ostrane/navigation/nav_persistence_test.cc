/*
 * Checks that route plans and the destination survive the way through navigation_session.json:
 * serialized to JSON text, written into the state directory, read back and parsed. The first tests
 * compare text in memory, the later ones use real files in a temporary directory. Code that
 * touches files finds the directory through OSTRANE_STATE_DIR, so a test sets that variable before
 * it loads or persists. The last group changes a shared RuntimeState from coroutines, and has to
 * wait for pending writes before it looks at the file.
 */
#include "ostrane/navigation/nav_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ostrane/base/state_dir.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

// JSON has no number for NaN or infinity, so these two stand for coordinates that cannot be
// written.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// then fails by itself.
std::string read_file(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file when
  // the function returns. An existing file is replaced, not appended to.
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry of `dir` but the state file itself (temporary files left behind).
std::vector<std::string> stray_files(const std::string& dir) {
  std::vector<std::string> out;
  // Throws if `dir` does not exist, so callers use it on directories that are already there.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "navigation_session.json") out.push_back(e.path().filename().string());
  }
  return out;
}

// Builds a plan with both ends present. Start and end are optional in the plan but plain waypoints
// here, so passing {} gives a default waypoint and not an absent one. The cached route is left
// unset.
SessionRoutePlan plan_of(Waypoint start, Waypoint end, std::vector<Waypoint> between = {},
                         std::string profile = "ev-default", bool ev_mode = true) {
  SessionRoutePlan p;
  p.start = std::move(start);
  p.end = std::move(end);
  p.waypoints = std::move(between);
  p.profile = std::move(profile);
  p.ev_mode = ev_mode;
  return p;
}

std::string serialized(const SessionPlanMap& plans, const DestinationState& destination) {
  // A failure is recorded and gives "", since an ASSERT cannot be used in a function that returns
  // a value. The caller goes on and its own comparison fails too.
  auto bytes = serialize_navigation_state(plans, destination);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : "";
}

// The text of "destination_lat" for `value`, from the written file.
std::string written_number(double value) {
  // There are no plans and the name is empty, so the key can occur just once. The longitude
  // follows the latitude, so the number ends at the next comma.
  const std::string text = serialized({}, DestinationState{true, value, 0.0, ""});
  const std::string key = "\"destination_lat\": ";
  const size_t at = text.find(key) + key.size();
  return text.substr(at, text.find(',', at) - at);
}

// The path is the directory, a slash and the file name, but no second slash is added after a
// trailing one and none after an empty directory, which would turn it into the root. An empty
// value differs from an unset one: the first means the working directory, the second
// "ostrane-state".
TEST(NavPersistenceTest, StateDirAndFilePathFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::string dir;
    std::string path;
  } cases[] = {
      {"unset", nullptr, "ostrane-state", "ostrane-state/navigation_session.json"},
      {"empty is the working directory", "", "", "navigation_session.json"},
      {"blanks kept", " s ", " s ", " s /navigation_session.json"},
      {"trailing slash", "/var/state/", "/var/state/", "/var/state/navigation_session.json"},
      {"not UTF-8", "\xff\xfe", "ostrane-state", "ostrane-state/navigation_session.json"},
  };
  for (const Case& c : cases) {
    ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", c.value);
    EXPECT_EQ(state_dir(), c.dir) << c.name;
    EXPECT_EQ(navigation_state_path(), c.path) << c.name;
  }
}

TEST(NavPersistenceTest, WritesThePrettyFormByteForByte) {
  // Pins the two-space indent, the order of the keys and the missing newline at the end, which
  // comparing parsed values would not show.
  EXPECT_EQ(serialized({}, DestinationState{true, 47.3769, 8.5417, "Home"}),
            "{\n"
            "  \"route_plans\": [],\n"
            "  \"destination_name\": \"Home\",\n"
            "  \"destination_lat\": 47.3769,\n"
            "  \"destination_lon\": 8.5417\n"
            "}");

  // Plans sorted by bytes (B, a, b); a plan without an end is left out; the
  // stored EV flag and profile as they are; no destination gives null
  // coordinates with the name as stored.
  SessionPlanMap plans;
  // Inserted in another order than the expected b-last output, with a quote and a newline in the
  // labels to show the escaping.
  plans["b"] = plan_of({1.5, 2.0, "s\"b"}, {3.0, 4.0, "e\n"}, {{5.0, 6.0, "via"}}, "car-fast", false);
  plans["B"] = plan_of({0.0, 0.0, ""}, {1.0, 1.0, ""}, {}, "ev-default", true);
  plans["a"] = plan_of({1.0, 1.0, ""}, {2.0, 2.0, ""});
  plans["no end"] = plan_of({1.0, 1.0, ""}, {});
  // The {} above made a waypoint at its defaults, so the end has to be taken away explicitly.
  plans["no end"].end.reset();
  // When each plan is left out, the array is written as [] on one line, just as for an empty map.
  EXPECT_TRUE(serialized({{"no end", plans["no end"]}}, {}).starts_with("{\n  \"route_plans\": [],\n"));
  // The 9.0 coordinates must not show up: with is_set false both are written as null, whatever the
  // fields hold.
  EXPECT_EQ(serialized(plans, DestinationState{false, 9.0, 9.0, "kept"}),
            R"({
  "route_plans": [
    {
      "session_id": "B",
      "start_lat": 0.0,
      "start_lon": 0.0,
      "start_label": "",
      "end_lat": 1.0,
      "end_lon": 1.0,
      "end_label": "",
      "waypoints": [],
      "profile": "ev-default",
      "ev_mode": true
    },
    {
      "session_id": "a",
      "start_lat": 1.0,
      "start_lon": 1.0,
      "start_label": "",
      "end_lat": 2.0,
      "end_lon": 2.0,
      "end_label": "",
      "waypoints": [],
      "profile": "ev-default",
      "ev_mode": true
    },
    {
      "session_id": "b",
      "start_lat": 1.5,
      "start_lon": 2.0,
      "start_label": "s\"b",
      "end_lat": 3.0,
      "end_lon": 4.0,
      "end_label": "e\n",
      "waypoints": [
        {
          "latitude": 5.0,
          "longitude": 6.0,
          "label": "via"
        }
      ],
      "profile": "car-fast",
      "ev_mode": false
    }
  ],
  "destination_name": "kept",
  "destination_lat": null,
  "destination_lon": null
})");
}

TEST(NavPersistenceTest, NumbersAreShortestAndReadBack) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {47.0, "47.0"},
      {-122.5, "-122.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.2345678901234566e17, "1.2345678901234566e17"},
      {1e21, "1e21"},
      // nlohmann's own dump gives 146.26686409461809 here: not the shortest.
      {146.26686409461809, "146.2668640946181"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_number(c.value), c.want) << c.want;

  // Random doubles: the text reads back to the same bits and has no more
  // digits than the shortest form.
  std::mt19937_64 rng(7);
  // Two kinds of value take turns: odd turns use raw random bits, which reach very large and very
  // small exponents, even turns use numbers in the range of coordinates. The fixed seed makes a
  // failure repeatable.
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (i % 2 == 0) v = std::uniform_real_distribution<double>(-180.0, 180.0)(rng);
    // Random bits can form NaN or infinity, which are written as null and not as a number.
    if (!std::isfinite(v)) continue;
    const std::string text = written_number(v);
    const double back = nlohmann::json::parse(text).get<double>();
    // Compares bits, because == would take 0.0 and -0.0 for the same value.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << text;
    // The longest shortest form of a double in scientific notation has 24 characters, such as
    // -1.7976931348623157e+308, so 32 are enough.
    char shortest[32];
    // Without a precision, to_chars gives the fewest digits that read back to the same double.
    const auto end = std::to_chars(shortest, shortest + 32, v, std::chars_format::scientific).ptr;
    // Reduces a number to its significant digits so that plain and scientific notation can be
    // compared. "47.0" becomes 470 and then 47, and "4.7e+01" loses its exponent and becomes 47 as
    // well.
    const auto significant = [](std::string_view s) {
      s = s.substr(0, s.find('e'));
      std::string d;
      for (char ch : s) {
        if (ch >= '0' && ch <= '9') d += ch;
      }
      // If there are only zeros, the search gives npos, and min turns that into erasing the whole
      // string.
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      while (!d.empty() && d.back() == '0') d.pop_back();
      return d;
    };
    ASSERT_EQ(significant(text), significant(std::string_view(shortest, size_t(end - shortest)))) << text;
  }
}

TEST(NavPersistenceTest, NonFinitePlansAreLeftOutAndTheFileStaysReadable) {
  ostrane_test::LogCapture log("ostrane::nav_persistence");
  SessionPlanMap plans;
  plans["good"] = plan_of({1.0, 2.0, ""}, {3.0, 4.0, ""});
  plans["nan start"] = plan_of({nan_value, 2.0, ""}, {3.0, 4.0, ""});
  plans["inf end"] = plan_of({1.0, 2.0, ""}, {3.0, -inf_value, ""});
  // Start, end and waypoints are each covered by one plan, as one bad coordinate anywhere is
  // enough to drop the plan.
  plans["inf waypoint"] = plan_of({1.0, 2.0, ""}, {3.0, 4.0, ""}, {{inf_value, 0.0, ""}});
  const std::string text = serialized(plans, DestinationState{true, 1.0, 2.0, "Home"});
  auto state = parse_navigation_state(text);
  ASSERT_TRUE(state.ok()) << state.error().what();
  // Has to stop the test on failure, because the next line dereferences begin().
  ASSERT_EQ(state->plans.size(), 1u);
  EXPECT_EQ(state->plans.begin()->first, "good");
  EXPECT_TRUE(state->destination.is_set);
  // One warning for each dropped plan and none for the good one. They come in the order of the
  // session ids, not of the insertions above.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN Route plan of session \"inf end\" not persisted: a coordinate is not a finite number",
                             "WARN Route plan of session \"inf waypoint\" not persisted: a coordinate is not a finite "
                             "number",
                             "WARN Route plan of session \"nan start\" not persisted: a coordinate is not a finite "
                             "number",
                         }));

  // A destination coordinate that is not finite loses only the destination.
  state = parse_navigation_state(serialized(plans, DestinationState{true, nan_value, 2.0, "Home"}));
  ASSERT_TRUE(state.ok());
  // The good plan is still there: a bad destination does not cost the plans, just as a bad plan
  // does not cost the destination.
  EXPECT_EQ(state->plans.size(), 1u);
  EXPECT_FALSE(state->destination.is_set);
  // The name is dropped on reading when there are not two coordinates to go with it.
  EXPECT_EQ(state->destination.name, "");
}

// One plan record with `extra` spliced in before its closing brace and
// `drop` removed.
std::string plan_json(const std::string& id, const std::string& extra = "", const std::string& drop = "") {
  // The ordered type keeps the keys in the order written here. The end latitude is the integer 3
  // on purpose, to show that a coordinate need not have a decimal point.
  nlohmann::ordered_json r = {{"session_id", id}, {"start_lat", 1.0},     {"start_lon", 2.0},
                              {"start_label", "s"}, {"end_lat", 3},       {"end_lon", 4.5},
                              {"end_label", "e"},  {"waypoints", nlohmann::ordered_json::array(
                                                                     {{{"latitude", 5.0}, {"longitude", 6.0},
                                                                       {"label", "w"}}})},
                              {"profile", "ev-default"}, {"ev_mode", false}};
  if (!drop.empty()) r.erase(drop);
  // The dump is compact and ends in the record's closing brace, so size() - 1 is the place just
  // before it.
  std::string text = r.dump();
  // Spliced in as text, because a JSON object in memory could not hold the same key twice, which
  // the duplicate-key case needs.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

TEST(NavPersistenceTest, StrictReader) {
  // Just the members, without braces, so that cases can put them next to other keys. The longitude
  // is an integer here.
  const std::string dest = R"("destination_name": "Home", "destination_lat": 47.5, "destination_lon": 8)";
  // Texts that load. Unknown keys are ignored at each level, a record may lack its waypoints, and
  // half a destination counts as none without failing the file. The case with unknown keys finds
  // the waypoint's "label" by its opening quote, which "start_label" does not have before that
  // word.
  struct Accepted {
    const char* name;
    std::string text;
    size_t plans;
    std::string destination;  // its name; "-" for none
  } accepted[] = {
      {"empty object", "{}", 0, "-"},
      {"white space around", " \n{}\t\n", 0, "-"},
      {"destination only", "{" + dest + "}", 0, "Home"},
      {"two plans, no destination keys", "{\"route_plans\": [" + plan_json("a") + "," + plan_json("b") + "]}", 2,
       "-"},
      {"record without waypoints", "{\"route_plans\": [" + plan_json("a", "", "waypoints") + "], " + dest + "}", 1,
       "Home"},
      {"latitude null", R"({"destination_name": "Home", "destination_lat": 1.5, "destination_lon": null})", 0, "-"},
      {"longitude missing", R"({"destination_name": "Home", "destination_lat": 1.5})", 0, "-"},
      {"unknown keys everywhere",
       "{\"x\": {\"y\": [1]}, \"route_plans\": [" +
           plan_json("a", R"("extra": null)").replace(plan_json("a").find("\"label\""), 0, "\"zz\": 1, ") + "], " +
           dest + "}",
       1, "Home"},
      {"two records with one id", "{\"route_plans\": [" + plan_json("a") + "," + plan_json("a") + "]}", 1, "-"},
  };
  for (const Accepted& c : accepted) {
    auto state = parse_navigation_state(c.text);
    ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().what();
    EXPECT_EQ(state->plans.size(), c.plans) << c.name;
    EXPECT_EQ(state->destination.is_set ? state->destination.name : "-", c.destination) << c.name;
    // A destination that is not set must not leave its name behind, as with the name "Home" and a
    // null longitude.
    if (!state->destination.is_set) {
      EXPECT_EQ(state->destination.name, "") << c.name;
    }
  }

  // Any of these loses the whole file, destination included.
  struct Rejected {
    const char* name;
    // The cases with a wrong type first drop the good key and then insert the bad one after the
    // opening brace. With both present, the reader could report a duplicate key instead of the
    // type.
    std::string text;
    // Part of the message, not all of it. Missing and duplicate fields are reported at the object
    // that holds them, as route_plans[0], while a wrong type is reported at the value, as
    // route_plans[0].end_lat.
    std::string error;
  } rejected[] = {
      {"record without profile", "{\"route_plans\": [" + plan_json("a", "", "profile") + "], " + dest + "}",
       "missing field `profile` at route_plans[0]"},
      {"record without ev_mode", "{\"route_plans\": [" + plan_json("a", "", "ev_mode") + "]}",
       "missing field `ev_mode` at route_plans[0]"},
      {"duplicate key in a record", "{\"route_plans\": [" + plan_json("a", R"("profile": "x")") + "], " + dest + "}",
       "duplicate field `profile` at route_plans[0]"},
      {"duplicate top-level key", "{" + dest + ", \"destination_lat\": 1}", "duplicate field `destination_lat`"},
      {"null label",
       "{\"route_plans\": [" + plan_json("a", "", "start_label").insert(1, "\"start_label\": null,") + "]}",
       "invalid type: null, expected a string at route_plans[0].start_label"},
      {"null required number",
       "{\"route_plans\": [" + plan_json("a", "", "end_lat").insert(1, "\"end_lat\": null,") + "]}",
       "invalid type: null, expected a number at route_plans[0].end_lat"},
      {"flag as text", "{\"route_plans\": [" + plan_json("a", "", "ev_mode").insert(1, "\"ev_mode\": \"true\",") + "]}",
       "invalid type: string, expected a boolean at route_plans[0].ev_mode"},
      {"waypoint without label",
       R"({"route_plans": [{"session_id": "a", "start_lat": 1, "start_lon": 2, "start_label": "", "end_lat": 3,
           "end_lon": 4, "end_label": "", "waypoints": [{"latitude": 1, "longitude": 2}], "profile": "",
           "ev_mode": true}]})",
       "missing field `label` at route_plans[0].waypoints[0]"},
      {"waypoints null",
       "{\"route_plans\": [" + plan_json("a", "", "waypoints").insert(1, "\"waypoints\": null,") + "]}",
       "invalid type: null, expected a sequence at route_plans[0].waypoints"},
      {"route_plans null", R"({"route_plans": null})", "invalid type: null, expected a sequence at route_plans"},
      {"record not an object", R"({"route_plans": [[]]})",
       "invalid type: sequence, expected struct PersistedRoutePlanEntry at route_plans[0]"},
      {"name null", R"({"destination_name": null, "destination_lat": 1, "destination_lon": 2})",
       "invalid type: null, expected a string at destination_name"},
      {"latitude as text", R"({"destination_lat": "1", "destination_lon": 2})",
       "invalid type: string, expected a number at destination_lat"},
      {"not an object", "[]", "invalid type: sequence, expected struct FileSnapshot"},
      {"text after the object", "{} x", "syntax error"},
      {"two objects", "{}{}", "syntax error"},
      {"empty", "", "syntax error"},
  };
  for (const Rejected& c : rejected) {
    auto state = parse_navigation_state(c.text);
    // Must hold before error() is read below, so a text that loads by mistake ends the test here.
    ASSERT_FALSE(state.ok()) << c.name;
    EXPECT_NE(state.error().what().find(c.error), std::string::npos) << c.name << ": " << state.error().what();
  }

  // What a record turns into; the later of two records with one id wins.
  auto state = parse_navigation_state("{\"route_plans\": [" + plan_json("a") + "," +
                                      plan_json("a", "", "waypoints") + "], " + dest + "}");
  ASSERT_TRUE(state.ok());
  const SessionRoutePlan& p = state->plans.at("a");
  EXPECT_EQ(p.start->latitude, 1.0);
  EXPECT_EQ(p.start->label, "s");
  EXPECT_EQ(p.end->latitude, 3.0);
  EXPECT_EQ(p.end->longitude, 4.5);
  // Shows that the later record won: the first has one waypoint, the second has none. The two are
  // not merged.
  EXPECT_TRUE(p.waypoints.empty());
  EXPECT_EQ(p.profile, "ev-default");
  EXPECT_FALSE(p.ev_mode);
  // The cached route is not part of the file, so a restored plan starts without one.
  EXPECT_FALSE(p.cached_route_coordinates.has_value());
  EXPECT_EQ(state->destination.latitude, 47.5);
  EXPECT_EQ(state->destination.longitude, 8.0);
}

TEST(NavPersistenceTest, LoadsTheFileOfTheStateDirectory) {
  ostrane_test::TempDir dir;
  ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", dir.path().c_str());
  const std::string path = dir.file("navigation_session.json");
  // Small on disk, but more plans than the reader may build (each counts
  // as one at today's limits), or one plan whose tree alone passes its
  // bound: 48 bytes for each number (json_reader.h).
  std::string many_plans = "{\"route_plans\": [" + plan_json("p0");
  // With p0 already in the text, counting up to and including the quotient gives one plan more
  // than the budget holds. If the budget held 10 plans, the text would have p0 to p10, which is
  // 11.
  for (size_t i = 1; i <= max_navigation_state_memory_bytes / max_route_plan_memory_bytes; ++i) {
    many_plans += "," + plan_json("p" + std::to_string(i));
  }
  many_plans += "]}";
  std::string numbers = "{\"route_plans\": [{\"x\": [0";
  // The text starts with one 0 already, so this gives one number more than fits. For a bound of
  // 4,800 bytes that would be 101 numbers, or 4,848 bytes.
  for (size_t i = 0; i < max_route_plan_tree_bytes / 48; ++i) numbers += ",0";
  numbers += "]}]}";
  const std::string too_many = "more plans than its memory budget holds";
  const std::string tree_too_large =
      "too large: more than " + std::to_string(max_route_plan_tree_bytes) + " bytes as a tree in memory";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    // The exact lines in order. The last one also tells whether the file is expected to be gone:
    // an ERROR means that it was moved aside.
    std::vector<std::string> log;
    // Left at 0 by the cases in which no plan is restored, whether the file was fine or refused.
    size_t plans = 0;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"only an empty name", R"({"destination_name": "x", "destination_lat": null})", {}},
      {"two plans", "{\"route_plans\": [" + plan_json("a") + "," + plan_json("b") + "]}",
       {"INFO Restored navigation persistence: 2 route plan(s), destination=false"},
       2},
      {"destination", R"({"destination_lat": 1, "destination_lon": 2})",
       {"INFO Restored navigation persistence: 0 route plan(s), destination=true"}},
      // A file that cannot be read is moved aside, never left for the next
      // write to destroy.
      {"not UTF-8", "{\"destination_name\": \"\xff\"}",
       {"ERROR Navigation state " + path + " could not be read (stream did not contain valid UTF-8); moved aside to " +
        path + ".unreadable-N; starting without it"}},
      {"bad record", "{\"route_plans\": [" + plan_json("a", "", "profile") + "]}",
       {"WARN Failed to parse navigation persistence " + path + ": missing field `profile` at route_plans[0]",
        "ERROR Navigation state " + path + " could not be read (missing field `profile` at route_plans[0]); moved "
        "aside to " + path + ".unreadable-N; starting without it"}},
      {"more plans than the state's row", many_plans,
       {"WARN Failed to parse navigation persistence " + path + ": " + too_many,
        "ERROR Navigation state " + path + " could not be read (" + too_many + "); moved aside to " + path +
            ".unreadable-N; starting without it"}},
      {"a plan's tree beyond its bound", numbers,
       {"WARN Failed to parse navigation persistence " + path + ": " + tree_too_large,
        "ERROR Navigation state " + path + " could not be read (" + tree_too_large + "); moved aside to " + path +
            ".unreadable-N; starting without it"}},
  };
  // The moved file's name ends in the time of the move.
  auto logged = [](const ostrane_test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      // Replaces the changing digits, and a second number after a dash if there is one, by N so
      // that the lines can be compared as whole strings.
      lines.push_back(std::regex_replace(line, std::regex("\\.unreadable-[0-9]+(-[0-9]+)?"), ".unreadable-N"));
    }
    return lines;
  };
  for (const Case& c : cases) {
    // Cases share one path, so the file of the previous case has to go first. Removing a file that
    // is not there is no error.
    fs::remove(path);
    if (c.text) write_file(path, *c.text);
    ostrane_test::LogCapture log("ostrane::nav_persistence");
    const NavigationState state = load_navigation_state();
    EXPECT_EQ(logged(log), c.log) << c.name;
    EXPECT_EQ(state.plans.size(), c.plans) << c.name;
    // A file that loaded, with or without an INFO line, has to stay in place. One that ended in an
    // ERROR must no longer be at this path, and with no file to begin with none may appear.
    EXPECT_EQ(fs::exists(path), c.text && (c.log.empty() || !c.log.back().starts_with("ERROR"))) << c.name;
  }
  {  // past 256 MiB, more than any version's reader took (a sparse file)
    write_file(path, "{");
    // Extending the file by resizing makes it one byte too long without writing that many bytes,
    // which keeps the case fast.
    fs::resize_file(path, max_navigation_state_bytes + 1);
    ostrane_test::LogCapture log("ostrane::nav_persistence");
    EXPECT_TRUE(load_navigation_state().plans.empty());
    EXPECT_EQ(logged(log).back(), "ERROR Navigation state " + path + " could not be read (file is larger than " +
                                      std::to_string(max_navigation_state_bytes) +
                                      " bytes); moved aside to " + path + ".unreadable-N; starting without it");
    EXPECT_FALSE(fs::exists(path));
  }

  // Whatever is not the file the server wrote is moved aside with the
  // others, so that the writes after the start do not fail on it.
  struct Entry {
    const char* name;
    // Puts the entry at the state file's path, and runs after that path was cleared.
    std::function<void()> make;
    const char* why;
  };
  // A valid state with a destination, so a reader that followed the link would load it, and the
  // check that no destination is set would fail.
  write_file(dir.file("elsewhere.json"), R"({"destination_lat": 1, "destination_lon": 2})");
  const Entry entries[] = {
      {"directory", [&] { fs::create_directories(path + "/inner"); }, "not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a state file", [&] { fs::create_symlink(dir.file("elsewhere.json"), path); },
       "a symbolic link (not followed)"},
  };
  for (const Entry& e : entries) {
    // The path can hold a directory with contents or the file persisted for the previous entry.
    // remove_all takes both, and removes a link without touching its target.
    fs::remove_all(path);
    e.make();
    ostrane_test::LogCapture log("ostrane::nav_persistence");
    EXPECT_FALSE(load_navigation_state().destination.is_set) << e.name;
    EXPECT_EQ(logged(log), std::vector<std::string>{"ERROR Navigation state " + path + " could not be read (" + e.why +
                                                    "); moved aside to " + path + ".unreadable-N; starting without it"})
        << e.name;
    // symlink_status looks at the link itself, so a link left in place would be noticed even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << e.name;
    // With the entry out of the way the next write has to succeed. For the link this write also
    // must not go through to the target, which is checked after the loop.
    ASSERT_TRUE(persist_navigation_state({}, DestinationState{true, 3.0, 4.0, e.name}).ok()) << e.name;
  }
  EXPECT_EQ(read_file(dir.file("elsewhere.json")), R"({"destination_lat": 1, "destination_lon": 2})");
}

TEST(NavPersistenceTest, LargestStateStaysWithinItsBound) {
  // Every text at its limit, every byte one that JSON escapes, every
  // number at its longest: the memory budget counts the file at this bound.
  const Waypoint point{-1.2345678901234567e-300, -179.12345678901234, std::string(limits::max_label_bytes, '\x01')};
  // The waypoints come on top of start and end, so the plan holds max_plan_waypoints + 2 points,
  // each with a label of full length.
  const SessionRoutePlan plan = plan_of(point, point, std::vector<Waypoint>(limits::max_plan_waypoints, point),
                                        std::string(limits::max_text_bytes, '\x1f'));
  // A quote takes two bytes in JSON, a control character such as \x01 in the labels takes six.
  const std::string id(limits::max_session_id_bytes, '"');
  const DestinationState destination{true, point.latitude, point.longitude, point.label};
  // Sizes are compared as differences: this one has no plans and so gives the cost of everything
  // around them. The step from one plan to two also includes the comma between records.
  const size_t empty = serialized({}, destination).size();
  const size_t one = serialized({{id, plan}}, destination).size();
  // The map keeps one plan for each id, so the second needs its own. The added digit makes that id
  // one byte longer than the limit, and its record still has to fit.
  const size_t two = serialized({{id, plan}, {id + "2", plan}}, destination).size();
  EXPECT_LE(two - one, max_plan_record_bytes);
  EXPECT_LE(one - empty, max_plan_record_bytes);
  // What the bound leaves after all plans at their largest has to cover the rest of the file, the
  // destination included.
  EXPECT_LE(empty, navigation_state_bytes_at_limits - limits::max_stored_plans * max_plan_record_bytes);

  // The whole state at its limits: each plan the memory the budget counts,
  // and the whole read back.
  EXPECT_EQ(route_plan_memory_bytes(id, plan), max_route_plan_memory_bytes);
  SessionPlanMap plans;
  for (size_t i = 0; i < limits::max_stored_plans; ++i) {
    std::string plan_id = std::to_string(i);
    // The number comes first and quotes fill up the rest, so ids keep their full length and still
    // differ: 1 and 10 part at the second character, a quote against a 0.
    plan_id.resize(limits::max_session_id_bytes, '"');
    plans.emplace(plan_id, plan);
  }
  const std::string whole = serialized(plans, destination);
  EXPECT_LE(whole.size(), navigation_state_bytes_at_limits);
  // The count shows that no plan was dropped or merged on the way, so a state at all limits at
  // once also fits the reader's own memory bounds.
  EXPECT_EQ(parse_navigation_state(whole).value().plans.size(), limits::max_stored_plans);
}

TEST(NavPersistenceTest, AFileWrittenUnderLargerLimitsLoadsWhole) {
  // The limits only ever refuse requests: a state file from a version with
  // larger ones keeps every plan and waypoint. Earlier versions stored 100
  // plans of 1,000 waypoints, then 1,000 plans of 100.
  ostrane_test::TempDir dir;
  ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", dir.path().c_str());
  struct Case {
    size_t plans, waypoints;
  };
  // The last case has one plan more than may be stored today. Each round persists over the file of
  // the previous one in the same directory.
  for (const Case c : {Case{1'000, 100}, Case{100, 1'000}, Case{limits::max_stored_plans + 1, 26}}) {
    SessionPlanMap plans;
    for (size_t i = 0; i < c.plans; ++i) {
      // Label and latitude depend on the plan's number, so plan 7 has "via 7" and 47.0007, and a
      // mix-up between plans would show in the label checked below.
      const Waypoint point{47.0 + double(i) / 1e4, 8.0, "via " + std::to_string(i)};
      plans.emplace("s" + std::to_string(i), plan_of(point, point, std::vector<Waypoint>(c.waypoints, point)));
    }
    ASSERT_TRUE(persist_navigation_state(plans, DestinationState{true, 47.0, 8.0, "Home"}).ok());
    const NavigationState loaded = load_navigation_state();
    ASSERT_EQ(loaded.plans.size(), c.plans) << c.plans;
    // The count of plans alone would not show waypoints cut to today's limit, so one plan is
    // looked at more closely. at() throws if that plan is missing.
    EXPECT_EQ(loaded.plans.at("s7").waypoints.size(), c.waypoints) << c.plans;
    EXPECT_EQ(loaded.plans.at("s7").waypoints.back().label, "via 7") << c.plans;
    EXPECT_TRUE(loaded.destination.is_set) << c.plans;
  }
}

TEST(NavPersistenceTest, PersistCreatesTheDirectoryAndReplacesTheFile) {
  ostrane_test::TempDir dir;
  // None of the three levels exists yet, so the first write has to create the parents as well.
  const std::string state = dir.file("a/b/state");
  ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", state.c_str());
  SessionPlanMap plans;
  plans["s"] = plan_of({1.0, 2.0, "x"}, {3.0, 4.0, "y"}, {{5.0, 6.0, "z"}}, "ev-efficient", false);
  ASSERT_TRUE(persist_navigation_state(plans, DestinationState{true, 47.3769, 8.5417, "Home"}).ok());
  const NavigationState loaded = load_navigation_state();
  ASSERT_EQ(loaded.plans.size(), 1u);
  EXPECT_EQ(loaded.plans.at("s").waypoints.at(0).label, "z");
  EXPECT_EQ(loaded.plans.at("s").profile, "ev-efficient");
  // The plan was stored with false, so this fails if the reader fills in true for the flag.
  EXPECT_FALSE(loaded.plans.at("s").ev_mode);
  EXPECT_EQ(loaded.destination.name, "Home");

  // An empty state is written out like any other and does not delete the file. Otherwise the old
  // plans would come back at the next start.
  ASSERT_TRUE(persist_navigation_state({}, DestinationState{}).ok());
  EXPECT_EQ(read_file(state + "/navigation_session.json"),
            "{\n  \"route_plans\": [],\n  \"destination_name\": \"\",\n  \"destination_lat\": null,\n"
            "  \"destination_lon\": null\n}");
  // The directory is listed after two writes, one that created the file and one that replaced it.
  // Neither may leave its temporary file.
  EXPECT_TRUE(stray_files(state).empty());
}

TEST(NavPersistenceTest, EmptyStateDirWritesIntoTheWorkingDirectory) {
  ostrane_test::TempDir dir;
  // The working directory belongs to the whole process, so it is kept here and put back below for
  // the tests that follow.
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", "");
    // EXPECT and not ASSERT, because an early return would skip the line that restores the working
    // directory.
    EXPECT_TRUE(persist_navigation_state({}, DestinationState{true, 1.0, 2.0, "cwd"}).ok());
    EXPECT_EQ(load_navigation_state().destination.name, "cwd");
  }
  // Has to come before the end of the test, when the temporary directory that is now the working
  // directory goes away.
  fs::current_path(old);
  EXPECT_TRUE(fs::is_regular_file(dir.file("navigation_session.json")));
}

TEST(NavPersistenceTest, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  ostrane_test::TempDir dir;
  // The state directory is a file.
  write_file(dir.file("plain"), "x");
  {
    ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", dir.file("plain").c_str());
    auto r = persist_navigation_state({}, DestinationState{});
    ASSERT_FALSE(r.ok());
    // The message names the state directory, not the file in it, since that is where the write
    // fails. 20 is ENOTDIR on Linux.
    EXPECT_EQ(r.error().what(), dir.file("plain") + ": Not a directory (os error 20)");
  }
  // The file's place holds a directory: the rename fails.
  ostrane_test::ScopedEnv env("OSTRANE_STATE_DIR", dir.path().c_str());
  // stray_files reports each entry but the state file, so this one would be counted as left
  // behind.
  fs::remove(dir.file("plain"));
  // The inner directory gives the place some content, so that the last check can tell that the
  // failed write did not clear it.
  fs::create_directories(dir.file("navigation_session.json/inner"));
  auto r = persist_navigation_state({}, DestinationState{});
  ASSERT_FALSE(r.ok());
  // Here the message names the file's path and not that of the temporary file. 21 is EISDIR.
  EXPECT_EQ(r.error().what(), dir.file("navigation_session.json") + ": Is a directory (os error 21)");
  EXPECT_TRUE(stray_files(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir.file("navigation_session.json/inner")));
}

// ---- the asynchronous writer ----

class AsyncPersistTest : public ::testing::Test {
 protected:
  // The variable has to be set before load_navigation_state reads it. The "state" directory does
  // not exist at this point, so the test starts without plans or destination, and its first write
  // creates the directory.
  void SetUp() override {
    env_.emplace("OSTRANE_STATE_DIR", dir_.file("state").c_str());
    state_ = RuntimeState::create(nullptr, load_navigation_state());
  }
  // The state-file copy runs on this test's runtime: let it end first.
  void TearDown() override { test_wait_for_navigation_writes(); }

  // Changes the destination in memory and then persists, as set_plan does for one plan. The
  // parameters are values, because the coroutine can resume after the caller's temporaries are
  // gone and needs its own copies in its frame.
  asio::awaitable<void> set_destination(double latitude, std::string name) {
    {
      // The guard's block ends before the call to persist, so the mutex is not held while the
      // write is awaited.
      auto guard = co_await state_.destination->mu.lock();
      state_.destination->state = DestinationState{true, latitude, 0.0, std::move(name)};
    }
    co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  }
  asio::awaitable<void> set_plan(std::string id, double latitude) {
    {
      auto guard = co_await state_.session_plans->mu.lock();
      // Replaces the plan if the id is already there, so a task that repeats its id leaves one
      // plan with its last latitude.
      state_.session_plans->plans[id] = plan_of({latitude, 0.0, ""}, {0.0, 0.0, ""});
    }
    co_await persist_runtime_navigation_async(state_.session_plans, state_.destination);
  }

  // Members are destroyed in reverse order: the runtime goes before the variable is restored, and
  // the directory goes last, when nothing declared after it can still use it.
  ostrane_test::TempDir dir_;
  // Optional because its value is built from dir_ in SetUp, where it also has to come before the
  // first load.
  std::optional<ostrane_test::ScopedEnv> env_;
  runtime::Runtime rt_{4};
  RuntimeState state_;
};

TEST_F(AsyncPersistTest, RuntimeStateLoadsWhatWasPersisted) {
  rt_.block_on(set_plan("p", 1.25));
  rt_.block_on(set_destination(47.5, "Home"));
  // The coroutines can return before the file is written, so reading it without this wait could
  // find an older state or none.
  test_wait_for_navigation_writes();
  ostrane_test::LogCapture log("ostrane::nav_persistence");
  // Stands for a restart: a second state built from the file alone, sharing nothing with state_.
  const RuntimeState restarted = RuntimeState::create(nullptr, load_navigation_state());
  EXPECT_EQ(restarted.session_plans->plans.at("p").start->latitude, 1.25);
  EXPECT_EQ(restarted.destination->state.name, "Home");
  EXPECT_EQ(restarted.destination->state.latitude, 47.5);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Restored navigation persistence: 1 route plan(s), destination=true"});
}

TEST_F(AsyncPersistTest, ConcurrentChangesEndWithTheLastState) {
  // The counter runs on across tests in the process, so the test looks at the difference.
  const uint64_t writes_before = test_navigation_state_write_count();
  constexpr int rounds = 50;
  // Sixteen tasks change both parts at once; each change persists.
  std::vector<std::future<void>> done;
  for (int task = 0; task < 16; ++task) {
    done.push_back(asio::co_spawn(
        rt_.executor(),
        [this, task]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            // The eight even tasks compete for the one destination, while each of the eight odd
            // ones keeps to its own plan id.
            if (task % 2 == 0) {
              // The latitude tells which change it was: task 4 in round 49 writes 4049.
              co_await set_destination(task * 1000 + i, "t" + std::to_string(task));
            } else {
              co_await set_plan("p" + std::to_string(task), i);
            }
          }
        },
        asio::use_future));
  }
  // Each change has to be made before the wait below, or a write could still be requested after
  // it. get() also rethrows what a task threw.
  for (auto& f : done) f.get();
  test_wait_for_navigation_writes();
  const uint64_t writes = test_navigation_state_write_count() - writes_before;
  EXPECT_GE(writes, 1u);
  // Changes that come close together may share a write, so the number can be far below 16 * 50 =
  // 800, but no change may cause more than one.
  EXPECT_LE(writes, uint64_t(16 * rounds));
  auto on_disk = parse_navigation_state(read_file(dir_.file("state/navigation_session.json")));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().what();
  EXPECT_EQ(on_disk->plans.size(), 8u);
  // One task sets its plan 50 times in order, so the last latitude is 49. A lower one would mean
  // that an older state was written over a newer one.
  for (const auto& [id, plan] : on_disk->plans) EXPECT_EQ(plan.start->latitude, rounds - 1) << id;
  // Which task set the destination last depends on scheduling, so the file is compared with memory
  // and not with a fixed name. The tasks have ended, so it can be read without the lock.
  EXPECT_EQ(on_disk->destination.name, state_.destination->state.name);
  EXPECT_EQ(on_disk->destination.latitude, state_.destination->state.latitude);
  EXPECT_TRUE(stray_files(dir_.file("state")).empty());
}

TEST_F(AsyncPersistTest, AFailedWriteIsLoggedAndTheStateStays) {
  // A directory in the file's place makes the write fail, as in the test of the synchronous
  // writer.
  fs::create_directories(dir_.file("state/navigation_session.json"));
  ostrane_test::LogCapture log("ostrane::nav_persistence");
  rt_.block_on(set_destination(1.0, "kept"));
  test_wait_for_navigation_writes();
  // At ERROR, with the file's path: the client was already answered.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Failed to persist navigation state: " +
                                                  dir_.file("state/navigation_session.json") +
                                                  ": Is a directory (os error 21)"});
  // The change in memory is not rolled back when its write fails.
  EXPECT_EQ(state_.destination->state.name, "kept");
  // The directory is empty, so a plain remove is enough to free the place for the next write.
  fs::remove(dir_.file("state/navigation_session.json"));
  rt_.block_on(set_destination(2.0, "later"));
  test_wait_for_navigation_writes();
  // A failed write does not stop the later ones: the next change is written in the normal way,
  // without a restart.
  EXPECT_EQ(load_navigation_state().destination.name, "later");
}

}  // namespace
}  // namespace ostrane
