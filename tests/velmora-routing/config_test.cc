/*
 * Checks the loading of a configuration directory made of a database file, a navigation file and
 * the vehicle file that the navigation file selects. Each test writes YAML into a temporary
 * directory, usually through a helper that supplies a default for any file the test does not
 * mention, then compares the loaded fields or the error chain. Covered are value conversion,
 * defaults, the choice of the vehicle file, the directory fallback, the wording of failures and
 * the absence of passwords from errors.
 */
#include "velmora-routing/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {
namespace {

namespace fs = std::filesystem;

using ostrane_test::TempDir;

// Writes `content` to `relative` inside `dir`, making its directories.
void write(const TempDir& dir, const std::string& relative, const std::string& content) {
  const fs::path file = fs::path(dir.path()) / relative;
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything loads it. Binary mode keeps the bytes exact, which the invalid UTF-8 case
  // needs.
  std::ofstream(file, std::ios::binary) << content;
}

const char* const valid_database = "local:\n  host: db\n  port: 5432\n  user: u\n"
                                   "  password: hunter2\n  database: nav\n";
// The text ends inside the `route` mapping. Tests extend it by appending: a line indented by two
// blanks adds a key to `route`, an unindented one such as "vehicle: x" adds a top-level key.
// Changing the indentation or the last key here changes what those tests mean.
const char* const valid_navigation = "route:\n  start: {latitude: 1, longitude: 2}\n"
                                     "  end: {latitude: 3, longitude: 4}\n";

// Writes the three files (the defaults unless replaced; an absent value
// leaves the file out) and loads the directory.
common::Result<Config> load(const TempDir& dir, std::map<std::string, std::optional<std::string>> files) {
  // try_emplace leaves a key alone that the test already set, even when its value is nullopt; that
  // is how a test keeps a default file from being written.
  files.try_emplace("database.yaml", valid_database);
  files.try_emplace("navigation.yaml", valid_navigation);
  // This is the vehicle loaded when the navigation file names none, as the default one does not.
  // Empty content is valid and yields the default EvConfig.
  files.try_emplace("vehicles/norvik_e.yaml", "");
  for (const auto& [name, content] : files) {
    if (content) write(dir, name, *content);
  }
  return Config::load_from_dir(dir.path());
}

TEST(Config, LoadsAllThreeFiles) {
  TempDir dir;
  // The values probe the YAML rules: 0x10 is 16, +0.5e0 is a number, the unquoted key `no` stays a
  // string, an `end` without a value becomes an empty Coordinate, and unknown keys are ignored in
  // the database and vehicle files.
  auto config = load(dir, {{"database.yaml", std::string(valid_database) +
                                                 "master: ~\nextra_key: [1, 2]\n"},
                           {"navigation.yaml",
                            "vehicle: v1\n"
                            "route:\n"
                            "  start: {latitude: 48.5, longitude: 0x10, address: Home}\n"
                            "  end:\n"
                            "  profile: ev-default\n"
                            "  avoid_tolls: {ch: true, 'DE': false, no: true}\n"},
                           {"vehicles/v1.yaml",
                            "# a comment\n"
                            "name: Test car\n"
                            "vehicle_mass_kg: 1800\n"
                            "aero_factor: +0.5e0\n"
                            "time_weight: ~\n"
                            "speed_table: {motorway: 110}\n"
                            "road_class_factors: {residential: 2}\n"
                            "min_charge_kwh: 7.5\n"
                            "plug_types: [Type2, ' CCS ']\n"
                            "forecast_intersection_min_out_degree: 4\n"
                            "unknown: {nested: [1]}\n"}});
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->route.start, (Coordinate{48.5, 16.0, "Home"}));
  EXPECT_EQ(config->route.end, Coordinate{});
  EXPECT_EQ(config->route.profile, "ev-default");
  EXPECT_EQ(config->route.avoid_tolls, (FlagByName{{"ch", true}, {"DE", false}, {"no", true}}));
  ASSERT_TRUE(config->database.local.has_value());
  EXPECT_EQ(config->database.local->port, 5432);
  EXPECT_EQ(config->database.local->password.expose_secret(), "hunter2");
  EXPECT_FALSE(config->database.master.has_value());
  // Starting from the defaults and comparing the whole struct also proves that keys the file
  // leaves out, and the null time_weight, keep their default values.
  EvConfig want;
  want.name = "Test car";
  want.vehicle_mass_kg = 1800;
  want.aero_factor = 0.5f;
  want.speed_table = {{"motorway", 110.0f}};
  want.road_class_factors = {{"residential", 2.0f}};
  want.min_charge_kwh = 7.5f;
  // The loader keeps the blanks around " CCS "; they are ignored only when plugs are matched.
  want.plug_types = {"Type2", " CCS "};
  want.forecast_intersection_min_out_degree = 4;
  EXPECT_EQ(config->vehicle, want);
}

// The YAML keys stay as they are; the fields name their units: time_weight
// is Wh per second of driving, charge_target_pct already a fraction.
TEST(Config, VehicleKeysFillFieldsNamedByUnit) {
  TempDir dir;
  auto config = load(dir, {{"vehicles/norvik_e.yaml", "time_weight: 2.5\ncharge_target_pct: 0.9\n"}});
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->vehicle.time_weight_wh_per_s, 2.5f);
  EXPECT_EQ(config->vehicle.charge_target_fraction, 0.9f);
  EXPECT_EQ(EvConfig{}.charge_target_fraction, 0.8f);
  // The profile must take the weight over without converting it, since the value is already in Wh
  // per second.
  EXPECT_EQ(EvProfile::from_config(config->vehicle).time_weight_wh_per_s(), 2.5f);
}

// Null counts as absent for a whole document and for time_weight, but not for every key: a null
// aero_factor is an error, as the Failures test shows.
TEST(Config, Defaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> files;
    EvConfig want_vehicle;
  };
  EvConfig battery_60;
  battery_60.battery_capacity_kwh = 60.0f;
  EvConfig precise;
  precise.base_consumption_wh_per_km = 0.1f;  // one rounding from the text
  const Case cases[] = {
      {"empty database and vehicle files", {{"database.yaml", ""}}, EvConfig{}},
      {"comments only", {{"database.yaml", "# nothing\n"}, {"vehicles/norvik_e.yaml", "# x\n"}},
       EvConfig{}},
      {"explicit null document", {{"vehicles/norvik_e.yaml", "~\n"}}, EvConfig{}},
      {"only the battery", {{"vehicles/norvik_e.yaml", "battery_capacity_kwh: 60\n"}}, battery_60},
      {"float rounded once", {{"vehicles/norvik_e.yaml", "base_consumption_wh_per_km: 0.1\n"}},
       precise},
      {"time_weight null is absent", {{"vehicles/norvik_e.yaml", "time_weight: null\n"}},
       EvConfig{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = load(dir, c.files);
    ASSERT_TRUE(config.ok()) << config.error().debug();
    EXPECT_EQ(config->vehicle, c.want_vehicle);
    // The default navigation text names neither a profile nor avoid_tolls, so these are the
    // loader's own defaults.
    EXPECT_EQ(config->route.profile, "car-fast");
    EXPECT_TRUE(config->route.avoid_tolls.empty());
  }
}

// The ids are quoted in the YAML so that '' is an empty string rather than null and ' x ' keeps
// its blanks, which then appear in the file name.
TEST(Config, VehicleIdNamesOneFileOfTheVehiclesDirectory) {
  // ".yaml" is appended to the id, so even "" and ".." stay in "vehicles/".
  const std::pair<const char*, const char*> cases[] = {
      {"'..'", "vehicles/...yaml"}, {"''", "vehicles/.yaml"}, {"' x '", "vehicles/ x .yaml"}};
  for (const auto& [id, file] : cases) {
    SCOPED_TRACE(id);
    TempDir dir;
    auto config = load(dir, {{"navigation.yaml", std::string(valid_navigation) + "vehicle: " + id + "\n"},
                             {file, "battery_capacity_kwh: 42\n"}});
    ASSERT_TRUE(config.ok()) << config.error().debug();
    // The number 42 stands only in the file named by the id; the norvik_e.yaml that the helper
    // adds is empty.
    EXPECT_EQ(config->vehicle.battery_capacity_kwh, 42.0f);
  }
}

TEST(Config, FallsBackToTwoLevelsUp) {
  TempDir root;
  write(root, "cfg/database.yaml", "");
  write(root, "cfg/navigation.yaml", valid_navigation);
  write(root, "cfg/vehicles/norvik_e.yaml", "battery_capacity_kwh: 50\n");
  fs::create_directories(fs::path(root.path()) / "a/b");
  const fs::path old_cwd = fs::current_path();
  // From a/b the name "cfg" does not exist, but "../../cfg" leads back to the directory under the
  // root.
  fs::current_path(fs::path(root.path()) / "a/b");
  auto found = Config::load_from_dir("cfg");
  auto missing = Config::load_from_dir("nowhere");
  // The working directory belongs to the whole process, so it is restored before the first ASSERT,
  // which could leave the test early and let later tests run in the wrong place.
  fs::current_path(old_cwd);
  ASSERT_TRUE(found.ok()) << found.error().debug();
  EXPECT_EQ(found->vehicle.battery_capacity_kwh, 50.0f);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "Config directory not found: 'nowhere' (also tried '../../nowhere')");
  // A NUL byte would cut the path short at the system call: never found.
  const std::string with_nul = (fs::path(root.path()) / "cfg").string() + std::string("\0/x", 3);
  // The explicit length 3 keeps the NUL and the "/x" in the string. Cut at the NUL, the path would
  // name the existing cfg directory and loading would succeed.
  EXPECT_FALSE(Config::load_from_dir(with_nul).ok());
}

TEST(Config, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> files;
    const char* want;  // outer message; {} is the directory
    // The default "" is found in any string, so cases without a fourth value check only the outer
    // message and the length of the chain.
    const char* cause_has = "";
  };
  // Some cases depend on details. Writing "database.yaml/x" turns database.yaml into a directory,
  // while nullopt keeps the plain file from being written. With `start` and `end` both missing,
  // `start` is reported; a null `start` is accepted, so the next case reaches `end`. The id "../x"
  // is refused while navigation.yaml is parsed, unlike "..", which loads in the test above.
  const Case cases[] = {
      {"no database file", {{"database.yaml", std::nullopt}}, "Failed to read {}/database.yaml"},
      {"database file is a directory", {{"database.yaml", std::nullopt}, {"database.yaml/x", ""}},
       "Failed to read {}/database.yaml", "regular file"},
      {"not UTF-8", {{"database.yaml", "local: \xff\n"}}, "Failed to read {}/database.yaml",
       "UTF-8"},
      {"port out of range", {{"database.yaml", "master: {host: h, port: 70000, user: u, password: p, database: d}"}},
       "Failed to parse {}/database.yaml", "port"},
      {"negative port", {{"database.yaml", "master: {host: h, port: -1, user: u, password: p, database: d}"}},
       "Failed to parse {}/database.yaml", "port"},
      {"first missing connection key", {{"database.yaml", "local: {user: u, database: d}"}},
       "Failed to parse {}/database.yaml", "`host`"},
      {"two documents", {{"database.yaml", "local: ~\n---\nmaster: ~\n"}},
       "Failed to parse {}/database.yaml", "more than one document"},
      {"broken YAML", {{"database.yaml", "local: [\n"}}, "Failed to parse {}/database.yaml"},
      {"no navigation file", {{"navigation.yaml", std::nullopt}}, "Failed to read {}/navigation.yaml"},
      {"empty navigation", {{"navigation.yaml", ""}}, "Failed to parse {}/navigation.yaml", "`route`"},
      {"start before end", {{"navigation.yaml", "route: {profile: x}\n"}},
       "Failed to parse {}/navigation.yaml", "`start`"},
      {"end missing", {{"navigation.yaml", "route: {start: ~}\n"}},
       "Failed to parse {}/navigation.yaml", "`end`"},
      {"duplicate key", {{"navigation.yaml", std::string(valid_navigation) + "  profile: a\n  profile: b\n"}},
       "Failed to parse {}/navigation.yaml", "duplicate"},
      {"yes is no boolean", {{"navigation.yaml", std::string(valid_navigation) + "  avoid_tolls: {CH: yes}\n"}},
       "Failed to parse {}/navigation.yaml", "boolean"},
      {"vehicle id leaving its directory", {{"navigation.yaml", std::string(valid_navigation) + "vehicle: ../x\n"}},
       "Failed to parse {}/navigation.yaml", "vehicle"},
      {"no vehicle file", {{"vehicles/norvik_e.yaml", std::nullopt}},
       "Failed to read vehicle config '{}/vehicles/norvik_e.yaml'. Available vehicles are in {}/vehicles/"},
      {"quoted number", {{"vehicles/norvik_e.yaml", "vehicle_mass_kg: '1800'\n"}},
       "Failed to parse vehicle config: {}/vehicles/norvik_e.yaml", "vehicle_mass_kg"},
      {"null for a value with a default", {{"vehicles/norvik_e.yaml", "aero_factor: ~\n"}},
       "Failed to parse vehicle config: {}/vehicles/norvik_e.yaml", "aero_factor"},
      {"negative unsigned", {{"vehicles/norvik_e.yaml", "forecast_intersection_min_out_degree: -3\n"}},
       "Failed to parse vehicle config: {}/vehicles/norvik_e.yaml"},
      {"plug list of maps", {{"vehicles/norvik_e.yaml", "plug_types: [{a: 1}]\n"}},
       "Failed to parse vehicle config: {}/vehicles/norvik_e.yaml"},
      {"vehicle root is a list", {{"vehicles/norvik_e.yaml", "- 1\n"}},
       "Failed to parse vehicle config: {}/vehicles/norvik_e.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = load(dir, c.files);
    ASSERT_FALSE(config.ok());
    std::string want = c.want;
    // Replaces each {}, as the message for a missing vehicle file has two. The search restarts at
    // the front every time, so the loop ends only because the directory path contains no {}
    // itself.
    for (size_t at; (at = want.find("{}")) != std::string::npos;) {
      want.replace(at, 2, dir.path());
    }
    EXPECT_EQ(config.error().what(), want);
    // The outer message alone is not enough: at least one underlying cause must be kept beneath
    // it.
    ASSERT_GE(config.error().chain().size(), 2u);
    EXPECT_NE(config.error().root_cause().find(c.cause_has), std::string::npos)
        << config.error().root_cause();
  }
}

TEST(Config, PasswordNeverInErrors) {
  // Each text fails in a different way near the secret: a bad port beside it, the secret as a map
  // key, as a list item, and as the value of a duplicated key. A parser that quotes the offending
  // value or its surroundings would leak it.
  const char* const databases[] = {
      "local: {host: h, port: 99999, user: u, password: s3cr3t-pw, database: d}\n",
      "local: {host: h, port: 1, user: u, password: {s3cr3t-pw: 1}, database: d}\n",
      "local: {host: h, port: 1, user: u, password: [s3cr3t-pw], database: d}\n",
      "local: {host: h, port: 1, user: u, password: s3cr3t-pw, password: s3cr3t-pw}\n",
  };
  for (const char* database : databases) {
    SCOPED_TRACE(database);
    TempDir dir;
    auto config = load(dir, {{"database.yaml", database}});
    ASSERT_FALSE(config.ok());
    // debug() is searched rather than what(), which gives only the outer message, and the shorter
    // "s3cr3t" also catches a password that was cut off.
    EXPECT_EQ(config.error().debug().find("s3cr3t"), std::string::npos) << config.error().debug();
  }
}

}  // namespace
}  // namespace velmora_routing
