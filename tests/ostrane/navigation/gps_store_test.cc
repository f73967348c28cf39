/*
 * Checks the two gpsd settings, the parser of gpsd's report lines and the store that holds the
 * newest fix. Settings come from the environment, so each case sets a variable before it calls the
 * getter. Parser cases feed lines in order through one GpsdSkyState: a SKY line updates that state
 * and gives no fix, and a later TPV line reads from it to build one. The store is tested apart
 * from the parser, with one writing thread and three reading ones.
 */
#include "ostrane/navigation/gps_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace ostrane {
namespace {

using ostrane_test::ScopedEnv;

// A whole number is clamped to 5 to 300 seconds, so "2" gives 5 and "1000" gives 300. Text that is
// not a plain number gives the default 30 instead, as does one too large for 64 bits. One leading
// plus and leading zeros are accepted, blanks are not.
TEST(GpsStoreSettingsTest, IdleTimeoutAndHost) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want_s;
  };
  const Case cases[] = {
      {nullptr, 30},
      {"", 30},
      {"2", 5},
      {"0", 5},
      {"10", 10},
      {"+10", 10},
      {"0010", 10},
      {"300", 300},
      {"1000", 300},
      {" 10", 30},
      {"10 ", 30},
      {"-5", 30},
      {"+", 30},
      {"++10", 30},
      {"ten", 30},
      {"1.5", 30},
      {"18446744073709551615", 300},  // the largest 64-bit number
      {"18446744073709551616", 30},   // one more: too large
      {"99999999999999999999999", 30},
      {"\xff", 30},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    ScopedEnv env("GPSD_READ_TIMEOUT_SECS", c.value);
    EXPECT_EQ(gpsd_read_idle_timeout().count(), c.want_s) << (c.value ? c.value : "unset");
  }
  {
    // The capture has to exist before the getter runs, since the warning is logged during the
    // call.
    ostrane_test::LogCapture logs("ostrane::settings", "warn");
    ScopedEnv env("GPSD_READ_TIMEOUT_SECS", "abc");
    EXPECT_EQ(gpsd_read_idle_timeout().count(), 30);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN GPSD_READ_TIMEOUT_SECS=\"abc\" ignored: not a whole "
                                                     "number of zero or more; using the default 30"});
  }

  struct HostCase {
    const char* value;
    const char* want;
  };
  // The host is taken as it stands: an empty value stays empty and blanks are kept. Unset and
  // non-UTF-8 values give the default.
  const HostCase hosts[] = {
      {nullptr, "localhost:2947"}, {"", ""}, {" gps:2947 ", " gps:2947 "}, {"\xff", "localhost:2947"}};
  for (const HostCase& c : hosts) {
    ScopedEnv env("GPSD_HOST", c.value);
    EXPECT_EQ(gps_store_host(), c.want);
  }
}

// A fix as a TPV line on a fresh connection gives it, for the table below.
GpsFix fix(double lat, double lon, bool valid) {
  GpsFix f;
  f.latitude = lat;
  f.longitude = lon;
  // Must equal the time the table loop passes to handle_gpsd_line, or each comparison of whole
  // fixes fails.
  f.unix_ms = 1234;
  // The accuracy expected when the TPV line has no epx or epy and no SKY line has given an hdop.
  f.accuracy_m = 5.0f;
  f.valid = valid;
  return f;
}

// Takes the fix by value, so a row can change its own copy and leave the shared `good` as it is.
template <class F>
GpsFix with(GpsFix f, F change) {
  change(f);
  return f;
}

TEST(GpsdLineTest, ReportsOnOneConnection) {
  // Left without its closing brace so that rows can append more keys before they add "}".
  const std::string tpv = R"({"class":"TPV","mode":3,"lat":52.5,"lon":13.25)";
  // Three of the four satellites are used, and hdop 1.2 stands for 6 m: 5 m for each unit of hdop.
  // By the same rule hdop 0.1 would be 0.5 m, which the 1 m floor raises.
  const std::string sky4 =
      R"({"class":"SKY","satellites":[{"PRN":1,"used":true},{"PRN":2,"used":false},{"PRN":3,"used":true},)"
      R"({"PRN":4,"used":true}],"hdop":1.2})";
  const GpsFix good = fix(52.5, 13.25, true);

  struct Case {
    const char* name;
    std::vector<std::string> lines;  // on one connection, in order
    std::optional<GpsFix> want;      // the fix of the last TPV line
  };
  const std::vector<Case> cases = {
      {"3D fix", {tpv + "}"}, good},
      {"2D fix with integer coordinates", {R"({"class":"TPV","mode":2,"lat":52,"lon":13})"}, fix(52, 13, true)},
      {"mode 1 keeps the coordinates it has", {R"({"class":"TPV","mode":1,"lat":1.5})"}, fix(1.5, 0, false)},
      {"mode 3 without lon", {R"({"class":"TPV","mode":3,"lat":1.5})"}, fix(1.5, 0, false)},
      {"mode 3.0 is not a mode", {R"({"class":"TPV","mode":3.0,"lat":1,"lon":2})"}, fix(1, 2, false)},
      {"negative mode", {R"({"class":"TPV","mode":-3,"lat":1,"lon":2})"}, fix(1, 2, false)},
      {"mode as text", {R"({"class":"TPV","mode":"3","lat":1,"lon":2})"}, fix(1, 2, false)},
      {"no mode", {R"({"class":"TPV","lat":1,"lon":2})"}, fix(1, 2, false)},
      {"lat as text", {R"({"class":"TPV","mode":3,"lat":"1","lon":2})"}, fix(0, 2, false)},
      {"altitude, speed m/s to km/h, track",
       {tpv + R"(,"alt":120.5,"speed":10,"track":45})"},
       with(good, [](GpsFix& f) {
         f.altitude_m = 120.5f;
         // 10 m/s times 3.6.
         f.speed_kmh = 36.0f;
         f.heading_deg = 45.0f;
       })},
      {"a missing key is 0, not the previous fix's value",
       {tpv + R"(,"speed":10,"alt":3,"track":9,"epx":4})", tpv + "}"},
       good},
      {"epx and epy: the larger", {tpv + R"(,"epx":3.0,"epy":7.5})"}, with(good, [](GpsFix& f) { f.accuracy_m = 7.5f; })},
      {"epy alone", {tpv + R"(,"epy":7.5})"}, with(good, [](GpsFix& f) { f.accuracy_m = 7.5f; })},
      {"epx alone", {tpv + R"(,"epx":3})"}, with(good, [](GpsFix& f) { f.accuracy_m = 3.0f; })},
      {"SKY hdop 1.2 and three of four used",
       {sky4, tpv + "}"},
       with(good, [](GpsFix& f) {
         f.accuracy_m = 6.0f;
         f.satellites = 3;
       })},
      {"SKY hdop 0.1 gives at least 1 m",
       {R"({"class":"SKY","hdop":0.1})", tpv + "}"},
       with(good, [](GpsFix& f) { f.accuracy_m = 1.0f; })},
      {"epx/epy win over SKY", {sky4, tpv + R"(,"epx":2})"}, with(good, [](GpsFix& f) {
         f.accuracy_m = 2.0f;
         f.satellites = 3;
       })},
      {"only the boolean true counts as used",
       {R"({"class":"SKY","satellites":[{"used":"true"},{"used":1},{},7,{"used":true}]})", tpv + "}"},
       with(good, [](GpsFix& f) { f.satellites = 1; })},
      {"satellites absent or not an array keeps the count; empty gives 0",
       {sky4, R"({"class":"SKY","satellites":null,"hdop":"x"})", tpv + "}"},
       with(good, [](GpsFix& f) {
         f.satellites = 3;
         f.accuracy_m = 6.0f;
       })},
      {"empty satellite list", {sky4, R"({"class":"SKY","satellites":[]})", tpv + "}"},
       with(good, [](GpsFix& f) { f.accuracy_m = 6.0f; })},
      {"satellites_used wins", {sky4, tpv + R"(,"satellites_used":7})"}, with(good, [](GpsFix& f) {
         f.accuracy_m = 6.0f;
         f.satellites = 7;
       })},
      {"satellites_used not an integer, negative or beyond 32 bits",
       {sky4, tpv + R"(,"satellites_used":7.0})", tpv + R"(,"satellites_used":-1})",
        tpv + R"(,"satellites_used":4294967296})"},
       with(good, [](GpsFix& f) {
         // 4294967296 is one more than a uint32_t can hold. The count falls back to the 3 from the
         // SKY line, not to 0.
         f.accuracy_m = 6.0f;
         f.satellites = 3;
       })},
      {"SKY alone stores nothing", {sky4}, std::nullopt},
      {"other classes, blank and broken lines change nothing",
       {R"({"class":"VERSION","release":"3.22"})", R"({"class":"tpv","mode":3,"lat":1,"lon":1})",
        R"({"class":["SKY"],"hdop":9})", R"(["SKY",{"hdop":9}])", "", "   ", "not json", R"({"class":"SKY","hdop":)",
        "null", R"({"hdop":9,"satellites":[{"used":true}]})", tpv + "}"},
       good},
      {"line ending and blanks trimmed", {"  " + tpv + "}\r\n"}, good},
      {"deep nesting inside a report", {tpv + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
       good},
  };
  for (const Case& c : cases) {
    // New for each row, because a row stands for one connection: satellites and accuracy carry
    // over between its lines but must not reach the next row.
    GpsdSkyState sky;
    std::optional<GpsFix> last;
    for (const std::string& line : c.lines) {
      // Lines that give no fix leave `last` alone, so a broken line after a good one does not
      // erase it.
      if (auto got = handle_gpsd_line(line, sky, 1234)) last = got;
    }
    EXPECT_EQ(last.has_value(), c.want.has_value()) << c.name;
    if (last && c.want) {
      EXPECT_EQ(*last, *c.want) << c.name << ": got lat " << last->latitude << " lon " << last->longitude
                                << " valid " << last->valid << " acc " << last->accuracy_m << " sats "
                                << last->satellites << " speed " << last->speed_kmh;
    }
  }
}

TEST(GpsdLineTest, HostileLinesDoNotCrash) {
  GpsdSkyState sky;
  // The results are dropped: returning at all is the test. The megabyte of open brackets would
  // exhaust the stack of a parser that recurses per level. The string with a NUL inside needs its
  // length of 16, or it would end at the NUL.
  for (const std::string& line : std::vector<std::string>{std::string(1 << 20, '['), std::string(1 << 20, '{'),
                                  R"({"class":"TPV","mode":3,"lat":1e999,"lon":-1e999})",
                                  R"({"class":"SKY","hdop":1e300})", std::string("{\"class\":\"TPV\"\0}", 16),
                                  R"({"class":"TPV","mode":18446744073709551616,"lat":1,"lon":1})"}) {
    handle_gpsd_line(line, sky, 1);
  }
  // 1e300 m of accuracy narrows to infinity, not to undefined behaviour.
  EXPECT_TRUE(std::isinf(sky.accuracy_m));
}

TEST(GpsStoreTest, EmptyUntilReplacedAndReadersSeeWholeFixes) {
  GpsStore store;
  EXPECT_FALSE(store.latest().has_value());

  // One writer, several readers: a reader never sees half of a fix.
  std::atomic<bool> stop{false};
  // Each field is derived from the same i, so a fix mixed from two writes breaks at least one
  // relation the readers check. For i = 7 that is latitude 7, longitude -7, time 7, 7 satellites
  // and not valid.
  std::thread writer([&] {
    for (int i = 1; i <= 5000; ++i) {
      GpsFix f;
      f.latitude = i;
      f.longitude = -i;
      f.unix_ms = i;
      f.satellites = static_cast<uint32_t>(i);
      f.valid = i % 2 == 0;
      store.replace(f);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto f = store.latest();
        // A reader can start before the first replace, when the store is still empty.
        if (!f) continue;
        const auto i = static_cast<int64_t>(f->latitude);
        if (f->longitude != -f->latitude || f->unix_ms != i || f->satellites != i || f->valid != (i % 2 == 0)) ++torn;
      }
    });
  }
  // The writer sets `stop` as its last step, so once it is joined the readers' loops end and their
  // joins return.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.latest()->unix_ms, 5000);
}

}  // namespace
}  // namespace ostrane
