// The session index's text and its reader, the setting's reader, and the
// index and setting files as start-up takes them (moved aside when they
// cannot be read, read whole when written under other limits).
#include "ostrane/telemetry/session_index_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrane/base/json_text.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using telemetry_test::write_file;

// Checks both readers against accepted and refused texts first, then the writer, whose output is
// compared with a JSON tree built independently and read back for the numbers JSON cannot hold.
TEST(TelemetryFormatTest, IndexAndConfigReaders) {
  // The refused number cases below are made from this text by replacing the 16 characters of
  // "sample_count":3, so changing the spelling or spacing of that key here breaks them.
  const std::string entry =
      R"({"session_id":"s","label":"l","tags":["t"],"start_unix_ms":1,"end_unix_ms":2,"sample_count":3,)"
      R"("distance_km":1.5,"avg_wh_per_km":2,"is_charging_session":true})";
  // Holds what a reader has to tolerate: no tags key, an unknown key with a null value, and times
  // at both ends of the signed 64-bit range.
  const std::string no_tags = R"({"session_id":"s","label":"l","start_unix_ms":-9223372036854775808,)"
                              R"("end_unix_ms":9223372036854775807,"sample_count":0,"distance_km":0,)"
                              R"("avg_wh_per_km":0,"is_charging_session":false,"extra":null})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> want;  // entries, or none
  };
  // Keys may be missing only where a default makes sense (tags), and a repeated key refuses the
  // whole text. Integer fields are judged by how they are written, not by value: 3.0 and 3e0 both
  // equal 3 but are refused, and 9223372036854775808 is one past the largest int64.
  for (const Case& c : std::vector<Case>{
           {"empty array", "[]", 0},
           {"object and array forms", "[" + entry + R"(,["x","",[],1,2,3,0.5,0,false]])" + " \n\t\r", 2},
           {"tags missing", "[" + no_tags + "]", 1},
           {"trailing text", "[]x", std::nullopt},
           {"not an array", "{}", std::nullopt},
           {"label missing", R"([{"session_id":"s","tags":[],"start_unix_ms":1,"end_unix_ms":2,"sample_count":3,)"
                             R"("distance_km":1,"avg_wh_per_km":2,"is_charging_session":true}])", std::nullopt},
           {"key twice", R"([{"session_id":"s","session_id":"s","label":"l","start_unix_ms":1,"end_unix_ms":2,)"
                         R"("sample_count":3,"distance_km":1,"avg_wh_per_km":2,"is_charging_session":true}])",
            std::nullopt},
           {"float in an integer key", "[" + std::string(entry).replace(entry.find("\"sample_count\":3"), 16,
                                                                        "\"sample_count\":3.0") + "]",
            std::nullopt},
           {"exponent in an integer key", "[" + std::string(entry).replace(entry.find("\"sample_count\":3"), 16,
                                                                           "\"sample_count\":3e0") + "]",
            std::nullopt},
           {"integer beyond i64", "[" + std::string(entry).replace(entry.find("\"sample_count\":3"), 16,
                                                                   "\"sample_count\":9223372036854775808") + "]",
            std::nullopt},
           {"array form too short", R"([["x","",[],1,2,3,0.5,0]])", std::nullopt},
       }) {
    // Whether the text was taken is compared before the size, because dereferencing an empty
    // optional is undefined.
    const auto got = parse_session_index(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.want) << c.name;
    }
  }
  // The array form has no names, so position alone gives meaning: id, label, tags, start, end,
  // sample count, distance, average, charging. Comparing whole entries catches two swapped fields
  // that the size check above would pass. The 2 given for avg_wh_per_km also shows that a whole
  // number is accepted in a floating-point field.
  const auto both = parse_session_index("[" + entry + R"(,["x","",[],1,2,3,0.5,0,false]])");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[0], (SessionMeta{"s", "l", {"t"}, 1, 2, 3, 1.5, 2.0, true}));
  EXPECT_EQ((*both)[1], (SessionMeta{"x", "", {}, 1, 2, 3, 0.5, 0.0, false}));

  struct ConfigCase {
    const char* text;
    std::optional<bool> want;
  };
  // A refused text has to stay distinct from a stored false, hence the optional. The object form
  // ignores other keys but wants a real boolean, given once; the array form wants exactly one
  // element.
  for (const ConfigCase& c : std::vector<ConfigCase>{
           {R"({"auto_record_enabled":true,"other":1})", true},
           {"[true]", true},
           {" [false] ", false},
           {R"({"auto_record_enabled":"true"})", std::nullopt},
           {R"({"auto_record_enabled":true,"auto_record_enabled":true})", std::nullopt},
           {"[true,true]", std::nullopt},
           {"{}", std::nullopt},
           {"", std::nullopt},
           {R"({"auto_record_enabled":true}x)", std::nullopt},
       }) {
    EXPECT_EQ(parse_telemetry_config(c.text), c.want) << c.text;
  }
  EXPECT_EQ(session_index_text(std::vector<SessionMeta>{}).value(), "[]");
  // Written entry by entry, the text is the pretty form of the whole array.
  const std::vector<SessionMeta> two = {{"a", "l\x01\"", {}, 1, 2, 3, 0.5, 47.0, true},
                                        {"b", "", {"t", "\n"}, -1, 0, 0, 1e-7, 0.0, false}};
  // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them by
  // name. The pushes below must therefore follow the order in which the writer emits its fields,
  // or the texts differ.
  nlohmann::ordered_json whole = nlohmann::ordered_json::array();
  for (const SessionMeta& m : two) {
    whole.push_back({{"session_id", m.session_id}, {"label", m.label}, {"tags", m.tags},
                     {"start_unix_ms", m.start_unix_ms}, {"end_unix_ms", m.end_unix_ms},
                     {"sample_count", m.sample_count}, {"distance_km", m.distance_km},
                     {"avg_wh_per_km", m.avg_wh_per_km}, {"is_charging_session", m.is_charging_session}});
  }
  EXPECT_EQ(session_index_text(two).value(), pretty_json_text(whole));
  // The byte 0xff occurs nowhere in UTF-8, so the writer has to report an error rather than
  // produce an index its reader would refuse.
  EXPECT_FALSE(session_index_text({SessionMeta{"bad\xff"}}).ok());
  // Numbers the reader would refuse are written as 0.
  SessionMeta nan_meta{"n", "", {}, 0, 0, 0, std::nan(""), INFINITY, false};
  const auto nan_text = session_index_text({nan_meta});
  ASSERT_TRUE(nan_text.ok());
  // The text has to parse as a whole for this, so the infinite avg_wh_per_km is exercised too,
  // although only the distance is compared.
  EXPECT_EQ(parse_session_index(*nan_text).value().at(0).distance_km, 0.0);
}

// An index written under the earlier limits (64 tags of 128 bytes) by the
// index writer: 3,000 entries, 28 MB, read whole.
TEST(TelemetryFormatTest, AnIndexOfTheEarlierLimitsLoadsWhole) {
  ostrane_test::TempDir tmp;
  std::vector<SessionMeta> old(3'000);
  // Ids are an hour apart so that they are distinct. Adding i to 10,000,000 keeps the number at
  // eight digits, which with the 120 letters makes each tag exactly 128 bytes. The letters wrap
  // after 26, so tags 0 and 26 of an entry are equal, and the comparison below also shows that
  // duplicate tags are kept.
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].session_id = session_id_at(1'000'000'000 + int64_t(i) * 3600);
    old[i].label = "drive " + std::to_string(i);
    for (int t = 0; t < 64; ++t) old[i].tags.push_back(std::string(120, 'a' + t % 26) + std::to_string(10'000'000 + i));
    old[i].start_unix_ms = int64_t(i) * 3'600'000;
    old[i].end_unix_ms = old[i].start_unix_ms + 60'000;
    old[i].sample_count = 600;
    old[i].distance_km = 1.5;
  }
  const std::string text = session_index_text(old).value();
  // Guards the premise: the tags alone come to 3,000 × 64 × 128 = 24,576,000 bytes, and quotes,
  // indentation and the other fields add the rest. A smaller text would no longer test a large
  // index.
  ASSERT_GT(text.size(), 27'000'000u);
  write_file(tmp.file("sessions.json"), text);
  ostrane_test::LogCapture log("ostrane::telemetry");
  EXPECT_EQ(load_session_index(tmp.path()).sessions, old);
  // A silent load means nothing was reported or moved aside. The first log line is streamed only
  // when the check fails, so indexing it is fine when there are none.
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
}

// The index writer's text of an entry takes at most six bytes for each byte
// of its memory as counted (session_index_format.h): what the reader takes
// at start always writes back within the file's bound.
TEST(TelemetryFormatTest, AnEntrysTextIsAtMostSixTimesItsMemory) {
  // The numbers are chosen for long text in fixed memory: INT64_MIN takes 20 characters, and the
  // doubles need 17 significant digits, a sign and a three-digit exponent.
  auto entry = [](std::string id, std::string label, size_t tags, size_t tag_bytes, char byte) {
    SessionMeta m{std::move(id), std::move(label), std::vector<std::string>(tags, std::string(tag_bytes, byte)),
                  INT64_MIN, INT64_MIN, INT64_MIN, -1.2345678901234567e-300, -1.2345678901234567e-300, true};
    return m;
  };
  const std::string escaped_15(15, '\x01');
  const SessionMeta cases[] = {
      entry(std::string(128, '\x01'), std::string(256, '\x01'), 64, 128, '\x01'),
      entry(escaped_15, escaped_15, 0, 0, 'x'),
      entry(escaped_15, escaped_15, 1'000, 0, 'x'),
      entry(escaped_15, escaped_15, 1'000, 15, '\x01'),
      entry(escaped_15, escaped_15, 1'000, 16, '\x01'),
      entry("", "", 1, 1, '"'),
  };
  // The entries are measured one at a time, so the array's own brackets count against the bound as
  // well.
  for (const SessionMeta& m : cases) {
    const size_t text = session_index_text(std::vector<SessionMeta>{m}).value().size();
    EXPECT_LE(text, 6 * session_entry_memory_bytes(m)) << m.tags.size() << " tags of " << (m.tags.empty() ? 0 : m.tags[0].size());
  }
}

TEST(TelemetryFormatTest, IndexFilesAtStart) {
  ostrane_test::TempDir tmp;
  const std::string index = tmp.file("sessions.json");
  // Counts files by the prefix of the moved-aside name; sessions.json itself does not match it.
  // Earlier moved files stay in the directory, so callers compare with a running total.
  auto moved_aside = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("sessions.json.unreadable-")) ++count;
    }
    return count;
  };
  EXPECT_TRUE(load_session_index(tmp.path()).sessions.empty()) << "missing";
  EXPECT_EQ(moved_aside(), 0u);

  // More entries than the index keeps, written under other limits: read
  // whole (the next stop prunes it).
  {
    std::vector<SessionMeta> many(6'000);
    for (size_t i = 0; i < many.size(); ++i) {
      // The six digits of 100,000 + i fill the room left by the padding, so every id is distinct
      // and exactly at the length limit.
      many[i].session_id = std::string(limits::max_session_id_bytes - 6, 'x') + std::to_string(100'000 + i);
      many[i].label = std::string(limits::max_label_bytes, 'l');
      many[i].tags.assign(limits::max_tags, std::string(limits::max_tag_bytes, 't'));
    }
    write_file(index, session_index_text(many).value());
    EXPECT_EQ(load_session_index(tmp.path()).sessions, many);
    EXPECT_EQ(moved_aside(), 0u);
  }

  // An index that cannot be read is moved aside, never left for the next
  // rewrite to destroy, and start-up goes on without it.
  struct Case {
    const char* name;
    std::function<void()> make;
    // The reason expected between the parentheses of the log line, which tells the refusals apart.
    std::string why;
  };
  const Case cases[] = {
      {"unparsable", [&] { write_file(index, "[] x"); }, "not a session index"},
      {"not UTF-8", [&] { write_file(index, "[{\"session_id\":\"\xff\"}]"); }, "stream did not contain valid UTF-8"},
      {"larger than any version's reader took", [&] {
         // One byte past the limit, and the rest is a hole that takes no disk space. The expected
         // reason is the size, not the parse failure that the contents would also give.
         write_file(index, "[");
         fs::resize_file(index, max_session_index_bytes + 1);  // sparse
       }, "file is larger than " + std::to_string(max_session_index_bytes) + " bytes"},
      {"directory", [&] { fs::create_directory(index); }, "not a regular file"},
      // A small file in the compact array form can take many times its
      // size in memory: by its entries, or by the tree of one of them.
      {"more entries than the budget holds", [&] {
         std::string entries = "[";
         // Counting from 0 through the quotient makes one entry more than the budget divided by
         // the largest entry's memory.
         for (size_t i = 0; i <= max_session_index_memory_bytes / max_session_entry_memory_bytes; ++i) {
           entries += std::string(i == 0 ? "" : ",") + "[\"x\",\"\",[],1,2,3,0,0,false]";
         }
         write_file(index, entries + "]");
       }, "more sessions than its memory budget holds"},
      {"an entry whose tree passes the budget", [&] {
         std::string tags;
         // About 1.2 MB of text (2 bytes for the first tag, 3 for each later one) that parses into
         // 400,000 separate JSON values inside a single entry.
         for (int i = 0; i < 400'000; ++i) tags += i == 0 ? "\"\"" : ",\"\"";
         write_file(index, "[[\"x\",\"\",[" + tags + "],1,2,3,0,0,false]]");
       }, "an entry larger than its memory budget holds"},
  };
  size_t aside = 0;
  for (const Case& c : cases) {
    // Each case needs the path free, which the load in the previous round provides by moving the
    // old index away; create_directory could not succeed over a file left there.
    c.make();
    ostrane_test::LogCapture log("ostrane::telemetry");
    EXPECT_TRUE(load_session_index(tmp.path()).sessions.empty()) << c.name;
    EXPECT_FALSE(fs::exists(index)) << c.name;
    // The total has to grow by one per case, which also shows that a new moved-aside file does not
    // replace an earlier one, even within the same second.
    EXPECT_EQ(moved_aside(), ++aside) << c.name;
    // Asserted rather than expected, since the next check indexes the first line.
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_NE(log.lines()[0].find("could not be read (" + c.why + "); moved aside"), std::string::npos)
        << c.name << ": " << log.lines()[0];
  }

  // The same through the logger's own start: an unparsable index must not make create() fail.
  write_file(index, "[] x");
  TelemetryLoggerOptions options;
  options.dir = tmp.path();
  auto created = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  // Nor where its directory cannot be.
  write_file(tmp.file("plain"), "x");
  // A path below a regular file can never become a directory, so creation fails with ENOTDIR (20).
  // The error keeps the failed step in what() and the path with the system's reason in
  // root_cause().
  options.dir = tmp.file("plain/sub");
  created = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().what(), "create telemetry dir");
  EXPECT_EQ(created.error().root_cause(), tmp.file("plain/sub") + ": Not a directory (os error 20)");

  write_file(tmp.file("config.json"), "[true]");
  EXPECT_TRUE(load_telemetry_config(tmp.path()));
  // The file has to go first, because a directory cannot be created at a path already in use. The
  // load then moves that directory aside, which frees the name for the next write.
  fs::remove(tmp.file("config.json"));
  fs::create_directory(tmp.file("config.json"));
  EXPECT_FALSE(load_telemetry_config(tmp.path()));
  // An unreadable configuration is moved aside, as the index is.
  EXPECT_FALSE(fs::exists(tmp.file("config.json")));
  // Well-formed JSON with a number where a boolean is wanted counts as unreadable too.
  write_file(tmp.file("config.json"), "{\"auto_record_enabled\":1}");
  EXPECT_FALSE(load_telemetry_config(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.file("config.json")));
}

TEST(TelemetryFormatTest, LargestEntryStaysWithinItsBound) {
  // Every byte one that JSON escapes, every number at its longest.
  SessionMeta m;
  m.session_id = std::string(limits::max_session_id_bytes, '\x01');
  m.label = std::string(limits::max_label_bytes, '"');
  m.tags.assign(limits::max_tags, std::string(limits::max_tag_bytes, '\x1f'));
  m.start_unix_ms = m.end_unix_ms = m.sample_count = INT64_MIN;
  m.distance_km = m.avg_wh_per_km = -1.2345678901234567e-300;
  // False is the longer of the two values by one character.
  m.is_charging_session = false;
  const std::string one = session_index_text({m}).value();
  const std::string two = session_index_text({m, m}).value();
  // The difference between two entries and one is the cost of an added entry including its
  // separator; the brackets around the array cancel out. The single-entry text still has them,
  // hence the 2 extra bytes allowed below.
  EXPECT_LE(two.size() - one.size(), max_session_entry_bytes);
  EXPECT_LE(one.size(), max_session_entry_bytes + 2);
}

}  // namespace
}  // namespace ostrane
