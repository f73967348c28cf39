// The trip-meter file: the exact bytes a save writes, saves that must fail
// and leave the old file, the defaults, and saves racing loads.
#include "ostrane/vehicle/trip_meters_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

// An absent or empty file comes back as "": inserting an empty buffer only marks the string stream
// as failed. Binary mode keeps the bytes as they are on disk, which the exact comparisons need.
std::string read_file(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Directory iteration has no fixed order, so the callers compare with a single name or count the
// entries. An extra file left behind by a save shows up here.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// since_charging and trip_b stay as TripMetersFile constructs them, with blank names and zeros.
// These differ from the named defaults that a load of a missing file gives.
TripMetersFile sample_file() {
  TripMetersFile file;
  file.current_trip = {"", 12.5, 0, 0};
  file.trip_a = {"Trip A", 3.25, 0.5, 0.75};
  file.trip_counters = {{"X", 1.0, 0, 0}};
  file.last_sample_utc = "2023-11-14T22:13:20.123Z";
  return file;
}

TEST(TripMetersStoreTest, SaveWritesThePrettyFormIntoNewDirectoriesAndReadsBack) {
  ostrane_test::TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the save has to create two levels of directory before it
  // can write.
  const std::string path = dir.file("a/b/trip_meters.json");
  ASSERT_TRUE(save_to_disk(path, sample_file()).ok());
  // Shared ending of the three top-level meters whose hours and energy are zero. Trip A has other
  // values and the list entry is indented two spaces deeper, so both are spelled out in full.
  const std::string meter_tail = "\n    \"drivingHours\": 0.0,\n    \"energyUsedKwh\": 0.0\n  }";
  const std::string expected =
      "{\n  \"currentTrip\": {\n    \"name\": \"\",\n    \"distanceKm\": 12.5," + meter_tail +
      ",\n  \"sinceCharging\": {\n    \"name\": \"\",\n    \"distanceKm\": 0.0," + meter_tail +
      ",\n  \"tripA\": {\n    \"name\": \"Trip A\",\n    \"distanceKm\": 3.25,\n    \"drivingHours\": 0.5,\n"
      "    \"energyUsedKwh\": 0.75\n  },\n  \"tripB\": {\n    \"name\": \"\",\n    \"distanceKm\": 0.0," +
      meter_tail +
      ",\n  \"tripCounters\": [\n    {\n      \"name\": \"X\",\n      \"distanceKm\": 1.0,\n"
      "      \"drivingHours\": 0.0,\n      \"energyUsedKwh\": 0.0\n    }\n  ],\n"
      "  \"lastSampleUtc\": \"2023-11-14T22:13:20.123Z\"\n}";
  EXPECT_EQ(read_file(path), expected);
  // Checks the literal itself: the comparison above would still pass if the text and the writer
  // were changed together, while the size would not match unless the lengths happened to agree.
  EXPECT_EQ(expected.size(), 635u);
  EXPECT_EQ(entries(dir.file("a/b")), std::vector<std::string>{"trip_meters.json"});

  const LoadedTripMeters loaded = load_from_disk(path);
  EXPECT_TRUE(loaded.found);
  EXPECT_EQ(loaded.file, sample_file());

  // Numbers keep every bit in their shortest form; an empty list is "[]".
  TripMetersFile numbers;
  // One value for each way of writing: 0.1 stays a plain decimal, 1e21 has neither a plus sign nor
  // ".0", and -2.5e-7 has no padded exponent such as "e-07".
  numbers.current_trip = {"n", 0.1, 1e21, -2.5e-7};
  ASSERT_TRUE(save_to_disk(path, numbers).ok());
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\"distanceKm\": 0.1,\n    \"drivingHours\": 1e21,\n    \"energyUsedKwh\": -2.5e-7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"tripCounters\": [],\n  \"lastSampleUtc\": \"\"\n}"), std::string::npos) << text;
  // This save went over the sample file, so equality also shows that nothing of the sample, such
  // as counter "X", was left in place.
  EXPECT_EQ(load_from_disk(path).file, numbers);
}

TEST(TripMetersStoreTest, NumbersJsonCannotHoldFailTheSaveAndKeepTheOldFile) {
  // Being constexpr, nan and inf can be read inside the lambdas below without a capture. A lambda
  // that captured could not convert to the plain function pointer in Case.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*spoil)(TripMetersFile&);
  };
  // Each row spoils a different field in a different meter. The last one indexes trip_counters[0],
  // which relies on sample_file() supplying one counter.
  const Case cases[] = {
      {"NaN distance", [](TripMetersFile& f) { f.current_trip.distance_km = nan; }},
      {"infinite hours", [](TripMetersFile& f) { f.trip_b.driving_hours = inf; }},
      {"-infinite energy in the list", [](TripMetersFile& f) { f.trip_counters[0].energy_used_kwh = -inf; }},
  };
  ostrane_test::TempDir dir;
  const std::string path = dir.file("trip_meters.json");
  ASSERT_TRUE(save_to_disk(path, sample_file()).ok());
  const std::string before = read_file(path);
  for (const Case& c : cases) {
    TripMetersFile file = sample_file();
    c.spoil(file);
    const common::Result<void> saved = save_to_disk(path, file);
    ASSERT_FALSE(saved.ok()) << c.name;
    // Pins the step that fails: the error comes from building the text, and the checks below show
    // that the old bytes and the directory listing are unchanged.
    EXPECT_EQ(saved.error().what(), "serialize trip_meters") << c.name;
    EXPECT_EQ(read_file(path), before) << c.name;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"trip_meters.json"}) << c.name;
  }
}

// The file with every limit reached (names at their limit and escaped,
// numbers at their longest) stays within the text and the tree its reader
// is given; a file of bare values whose tree would pass them is refused.
TEST(TripMetersStoreTest, TheFileAtItsLimitsReadsWithinItsRow) {
  const MeterRec longest{std::string(limits::max_trip_counter_name_bytes, '\x01'), -1.2345678901234567e-300,
                         -1.2345678901234567e-300, -1.2345678901234567e-300};
  TripMetersFile file{longest, longest, longest, longest,
                      std::vector<MeterRec>(limits::max_trip_counters, longest), "2023-11-14T22:13:20.123Z"};
  const std::string text = serialize_trip_meters(file).value();
  EXPECT_LE(text.size(), trip_meters_bytes_at_limits);
  // Text size and tree size are separate bounds, so the parse is given exactly the tree allowance
  // for a file at its limits, with no margin added.
  EXPECT_TRUE(common::parse_json_strict(text, trip_meters_tree_bytes_at_limits).ok());
  EXPECT_EQ(parse_trip_meters(text).value(), file);

  const size_t max_tree_bytes = limits::state_file_limit(trip_meters_tree_bytes_at_limits);
  std::string zeros = R"({"tripCounters": [0)";
  // Each round adds one value but just two bytes of text, so the text comes to about
  // max_tree_bytes / 24. It stays far below the limit as text, and the refusal has to come from
  // the size of the tree.
  for (size_t i = 0; i < max_tree_bytes / 48; ++i) zeros += ",0";
  zeros += "]}";
  auto refused = parse_trip_meters(zeros);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().what(),
            "too large: more than " + std::to_string(max_tree_bytes) + " bytes as a tree in memory");
}

TEST(TripMetersStoreTest, SaveBelowARegularFileFailsToCreateTheDirectory) {
  ostrane_test::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  // "plain" is a regular file, so "plain/state" cannot be created beneath it and the save fails
  // before there is a place to write.
  const common::Result<void> saved = save_to_disk(dir.file("plain/state/trip_meters.json"), sample_file());
  ASSERT_FALSE(saved.ok());
  // Named within the server's directories; the full path below it.
  EXPECT_EQ(saved.error().what(), "create_dir_all state");
  EXPECT_NE(saved.error().chain_text().find(dir.file("plain/state")), std::string::npos) << saved.error().chain_text();
  EXPECT_EQ(read_file(dir.file("plain")), "x");
}

TEST(TripMetersStoreTest, MissingFileGivesTheDefaultsSilentlyAndADirectoryAWarning) {
  ostrane_test::TempDir dir;
  ostrane_test::LogCapture log("ostrane::trip_meters_store");
  const LoadedTripMeters missing = load_from_disk(dir.file("trip_meters.json"));
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.file.current_trip, (MeterRec{"Current Trip", 0, 0, 0}));
  EXPECT_EQ(missing.file.since_charging, (MeterRec{"Since last charge", 0, 0, 0}));
  EXPECT_EQ(missing.file.trip_a, (MeterRec{"Trip A", 0, 0, 0}));
  EXPECT_EQ(missing.file.trip_b, (MeterRec{"Trip B", 0, 0, 0}));
  EXPECT_EQ(missing.file.trip_counters, (std::vector<MeterRec>{{"Trip A", 0, 0, 0}, {"Trip B", 0, 0, 0}}));
  // The test does not know the time the load put in, so it compares the length alone: 24
  // characters for a UTC time with milliseconds.
  EXPECT_EQ(missing.file.last_sample_utc.size(), std::string("2023-11-14T22:13:20.123Z").size());
  EXPECT_TRUE(log.lines().empty());

  fs::create_directory(dir.file("trip_meters.json"));
  EXPECT_FALSE(load_from_disk(dir.file("trip_meters.json")).found);
  // Exactly one line also confirms that the earlier load of the missing path added none. The
  // ASSERT stops the test before lines()[0] could index an empty list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "WARN trip_meters: read " + dir.file("trip_meters.json") + ": not a regular file");
}

// At start a file that gave the defaults is moved aside, its ERROR line
// naming the cause the read or parse gave.
TEST(TripMetersStoreTest, PrepareMovesAnUnreadableFileAsideNamingTheCause) {
  // "{}" in a warning stands for the file's path, unknown until the case has its temporary
  // directory. The text is unused when directory is true.
  struct Case {
    const char* name;
    bool directory;
    const char* text;
    std::string warning;
    std::string cause;
  };
  const Case cases[] = {
      {"directory", true, "", "read {}: not a regular file", "not a regular file"},
      {"not json", false, "{",
       "parse {}: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected "
       "string literal"},
  };
  for (const Case& c : cases) {
    ostrane_test::TempDir dir;
    const std::string path = dir.file("trip_meters.json");
    if (c.directory) {
      fs::create_directory(path);
    } else {
      std::ofstream(path, std::ios::binary) << c.text;
    }
    ostrane_test::LogCapture log(trip_meters_log_target);
    prepare_trip_meters_file(path);
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      // The digits after ".unreadable-" are not known beforehand, so they become N:
      // ".unreadable-17" turns into ".unreadable-N" and the lines can be compared whole.
      lines.push_back(std::regex_replace(line, std::regex("\\.unreadable-[0-9]+"), ".unreadable-N"));
    }
    const std::string warning = "WARN trip_meters: " + std::regex_replace(c.warning, std::regex("\\{\\}"), path);
    // Comparing the full list fixes the order too, the load's warning first and then the ERROR
    // line, and rules out further lines under this log target.
    EXPECT_EQ(lines, (std::vector<std::string>{warning, "ERROR Trip meters " + path + " could not be read (" + c.cause +
                                                            "); moved aside to " + path +
                                                            ".unreadable-N; starting without it"}))
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    // With the original path gone, the one remaining entry is the moved file, so no fresh default
    // file has been written in its place.
    EXPECT_EQ(entries(dir.path()).size(), 1u) << c.name;
  }
}

TEST(TripMetersStoreTest, DefaultTimeAndTheYearsTheFormCanWrite) {
  using namespace std::chrono;
  struct Case {
    int64_t unix_ms;
    const char* want;
  };
  // -1 ms must round down to the second before 1970, giving 59.999 and not a negative fraction.
  // 253402300799999 is the last millisecond of year 9999; one more needs a five-digit year, and
  // the result is an empty string.
  const Case cases[] = {
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_millis(sys_time<milliseconds>(milliseconds(c.unix_ms))), c.want) << c.unix_ms;
  }
  const auto now = sys_time<milliseconds>(milliseconds(1700000000123));
  EXPECT_EQ(default_trip_meters_file(now).last_sample_utc, "2023-11-14T22:13:20.123Z");
}

TEST(TripMetersStoreTest, MeterWithDefaultNameReplacesOnlyBlankNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"", "Trip A"},
      {" \t\n", "Trip A"},
      {"\u3000\u00a0", "Trip A"},  // Unicode white space
      {" Mine ", " Mine "},        // kept untrimmed
      {"x", "x"},
  };
  for (const Case& c : cases) {
    // Three different non-zero numbers, so a value that was reset or swapped while the name was
    // replaced would show.
    const MeterRec got = meter_with_default_name(MeterRec{c.name, 1.5, 2.5, 3.5}, "Trip A");
    EXPECT_EQ(got, (MeterRec{c.want, 1.5, 2.5, 3.5})) << "[" << c.name << "]";
  }
}

// Saves one at a time while loads run without a lock: every load sees one
// whole file, and the directory ends with the file alone.
TEST(TripMetersStoreTest, ConcurrentSavesNeverShowALoadAMixedFile) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("trip_meters.json");
  std::vector<TripMetersFile> states;
  // The index i marks the distance, the list length and the counters' contents: state 3 has
  // distance 3 and three meters "c3". A blend of two states therefore equals none of them, and the
  // differing lengths would expose leftovers of a longer file.
  for (int i = 0; i < 16; ++i) {
    TripMetersFile file = sample_file();
    file.current_trip.distance_km = i;
    file.trip_counters.assign(size_t(i), MeterRec{"c" + std::to_string(i), double(i), 0, 0});
    states.push_back(file);
  }
  // The file must exist before the loader starts, because a load that finds nothing counts as bad.
  ASSERT_TRUE(save_to_disk(path, states[0]).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0};
  std::thread loader([&] {
    while (!done.load()) {
      const LoadedTripMeters loaded = load_from_disk(path);
      if (!loaded.found || std::find(states.begin(), states.end(), loaded.file) == states.end()) ++bad_loads;
    }
  });
  std::vector<std::thread> savers;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. The
    // states are shared by reference and no longer modified, so the threads read them without a
    // lock.
    savers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(save_to_disk(path, states[size_t(i)]).ok());
    });
  }
  for (auto& t : savers) t.join();
  // Set after the savers are joined, so loads go on throughout the saving, and before the loader
  // is joined, which would otherwise wait forever.
  done = true;
  loader.join();
  EXPECT_EQ(bad_loads.load(), 0);
  // After 160 further saves from 16 threads, no additional file may remain beside the target.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"trip_meters.json"});
}

}  // namespace
}  // namespace ostrane
