// The trip meters through the real binary with a real gRPC client: the exact
// file a Set writes, what Get makes of fixture files and of their sample
// times, the saves that must fail, and concurrent Sets.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using ::navigation::TripMeterDto;
using ::navigation::TripMetersStateDto;

// Runs the real server on a given state directory and talks to it over loopback. The log filter
// lets the store's warnings through, because the tests count those lines in the captured output.
class TripServer {
 public:
  explicit TripServer(const std::string& state_dir)
      : server_({{"OSTRANE_STATE_DIR", state_dir}, {"OSTRANE_LOG", "ostrane::trip_meters_store=warn"}}) {
    // Waiting comes before the channel is made, so the first call meets a server that is ready. A
    // failure prints the server's own output, which is otherwise hard to get at.
    EXPECT_TRUE(server_.wait_ready()) << server_.stdout_text() << server_.stderr_text();
    stub_ = ::navigation::TripMetersPersistenceService::NewStub(testing::loopback_channel(server_.port()));
  }

  std::string stdout_text() const { return server_.stdout_text(); }

  // Returns the raw status for callers that check it. The overload below insists on an OK status
  // and hands back the reply.
  grpc::Status get(::navigation::GetTripMetersStateResponse* reply) {
    // A gRPC client context serves a single call, so each request makes its own.
    grpc::ClientContext context;
    return stub_->GetTripMetersState(&context, {}, reply);
  }
  ::navigation::GetTripMetersStateResponse get() {
    ::navigation::GetTripMetersStateResponse reply;
    EXPECT_TRUE(get(&reply).ok());
    return reply;
  }
  // With nullopt the state field stays unset in the request, which the server can tell apart from
  // a state that is present but empty.
  grpc::Status set(const std::optional<TripMetersStateDto>& state, ::navigation::SetTripMetersStateResponse* reply) {
    ::navigation::SetTripMetersStateRequest request;
    if (state) *request.mutable_state() = *state;
    grpc::ClientContext context;
    return stub_->SetTripMetersState(&context, request, reply);
  }

 private:
  // Declared before the stub and therefore destroyed after it, so the client side goes first and
  // the process last.
  testing::ServerProcess server_;
  std::unique_ptr<::navigation::TripMetersPersistenceService::Stub> stub_;
};

TripMeterDto meter(const std::string& name, double distance_km, double driving_hours = 0, double energy_kwh = 0) {
  TripMeterDto m;
  m.set_name(name);
  m.set_distance_km(distance_km);
  m.set_driving_hours(driving_hours);
  m.set_energy_used_kwh(energy_kwh);
  return m;
}

// std::to_string writes six decimals, so numbers that differ by less than that look alike in these
// texts.
std::string text_of(const TripMeterDto& m) {
  return "[" + m.name() + " " + std::to_string(m.distance_km()) + " " + std::to_string(m.driving_hours()) + " " +
         std::to_string(m.energy_used_kwh()) + "]";
}

// The state as one line: the four fixed meters, the list and the time.
std::string text_of(const TripMetersStateDto& s) {
  // Reading a meter that was never set gives protobuf's default instance, so it prints with an
  // empty name and zeroes. A default name in the text therefore came from the server.
  std::string out = text_of(s.current_trip()) + text_of(s.since_charging()) + text_of(s.trip_a()) +
                    text_of(s.trip_b()) + " list";
  for (const auto& m : s.trip_counters()) out += text_of(m);
  return out + " t=" + std::to_string(s.last_sample_unix_ms());
}

// Binary mode keeps the bytes as they are for the size and equality checks. A file that cannot be
// opened reads as empty text.
std::string read_file(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // the server's next read finds all of it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Takes the digest from the sha256sum command, whose output line starts with 64 hex digits. If the
// command cannot run the result is empty or too short, and the comparison fails.
std::string sha256_of(const std::string& path) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[128];
  if (fgets(buffer, sizeof buffer, pipe) != nullptr) out = std::string(buffer).substr(0, 64);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The system clock in whole milliseconds, the unit of the sample times. Tests read it before and
// after a call to bound a time that the server picked.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The state directory is only named here, not created, so a test can check that the first save
// makes it. GoogleTest builds a new fixture for every test, and with it a new temporary directory.
class TripMetersBinaryTest : public ::testing::Test {
 protected:
  std::string state_dir() const { return dir_.file("state"); }
  std::string state_file() const { return dir_.file("state/trip_meters.json"); }

  ostrane_test::TempDir dir_;
};

// Goes from no file, through a request without a state, to a real save, then checks the bytes on
// disk and what Get returns from them.
TEST_F(TripMetersBinaryTest, SetWritesTheExactFileAndGetPutsTheDefaultNamesBack) {
  TripServer server(state_dir());
  const int64_t before = now_ms();
  const auto fresh = server.get();
  EXPECT_FALSE(fresh.success());
  // The time is cut off because with no file the server answers with the current one; the bounds
  // below check it instead. The default list holds Trip A and Trip B besides the two fixed meters
  // of the same names.
  EXPECT_EQ(text_of(fresh.state()).substr(0, text_of(fresh.state()).find(" t=")),
            "[Current Trip 0.000000 0.000000 0.000000][Since last charge 0.000000 0.000000 0.000000]"
            "[Trip A 0.000000 0.000000 0.000000][Trip B 0.000000 0.000000 0.000000] list"
            "[Trip A 0.000000 0.000000 0.000000][Trip B 0.000000 0.000000 0.000000]");
  EXPECT_GE(fresh.state().last_sample_unix_ms(), before);
  EXPECT_LE(fresh.state().last_sample_unix_ms(), now_ms());

  ::navigation::SetTripMetersStateResponse reply;
  // A request without a state is answered with an OK status and success false, so a caller has to
  // look at both. Nothing is written, not even the directory.
  ASSERT_TRUE(server.set(std::nullopt, &reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "missing state");
  EXPECT_FALSE(fs::exists(state_dir()));

  TripMetersStateDto state;
  *state.mutable_current_trip() = meter("", 12.5);
  *state.mutable_trip_a() = meter("Trip A", 3.25, 0.5, 0.75);
  *state.add_trip_counters() = meter("X", 1.0);
  // This is 2023-11-14T22:13:20.123Z, the text looked for in the file below.
  state.set_last_sample_unix_ms(1700000000123);
  ASSERT_TRUE(server.set(state, &reply).ok());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "saved");

  const std::string file = read_file(state_file());
  // The size and digest pin the file byte for byte, so any change to key order, spacing or number
  // format fails here. The file's text is printed on a mismatch because the digest alone would not
  // show what moved.
  EXPECT_EQ(file.size(), 635u);
  EXPECT_EQ(sha256_of(state_file()), "e6f4d4045c099d0ae270cfac8bb05675d2d81de6a38af714df56beffbed9cba9") << file;
  EXPECT_NE(file.find("\"lastSampleUtc\": \"2023-11-14T22:13:20.123Z\"\n}"), std::string::npos);
  // A temporary file left behind by the save would appear as a second entry.
  EXPECT_EQ(entries(state_dir()), std::vector<std::string>{"trip_meters.json"});

  const auto got = server.get();
  EXPECT_TRUE(got.success());
  // The meter saved without a name comes back as Current Trip, and the two that were never set
  // come back with their default names. The list holds X alone: the default entries are not added
  // to a saved list.
  EXPECT_EQ(text_of(got.state()),
            "[Current Trip 12.500000 0.000000 0.000000][Since last charge 0.000000 0.000000 0.000000]"
            "[Trip A 3.250000 0.500000 0.750000][Trip B 0.000000 0.000000 0.000000] list"
            "[X 1.000000 0.000000 0.000000] t=1700000000123");
}

// Fixture files and what Get makes of each: the values read, or the
// defaults with success false and one WARN line; the file stays as it was.
TEST_F(TripMetersBinaryTest, GetReadsFixtureFilesByTheStrictRules) {
  // The directory must exist before the first fixture is written, since no Set comes before it to
  // create it.
  fs::create_directories(state_dir());
  TripServer server(state_dir());
  const std::string zeros = " 0.000000 0.000000 0.000000]";
  // What a readable file gives for meters it leaves out: default names, zeroes and an empty list.
  const std::string fixed_defaults =
      "[Current Trip" + zeros + "[Since last charge" + zeros + "[Trip A" + zeros + "[Trip B" + zeros + " list";
  // What a failed read gives. It differs from the above in the list, which then holds Trip A and
  // Trip B.
  const std::string defaults = fixed_defaults + "[Trip A" + zeros + "[Trip B" + zeros;
  struct Case {
    const char* name;
    std::string text;
    std::string warn;  // "" for a file that reads; else the start of the WARN reason
    std::string want;  // the state without its time, when the file reads
  };
  // A null is accepted in place of a whole meter, but not for a name, a number, the list or one of
  // its entries. Unknown keys are skipped, while repeated ones are refused. Arrays are read by
  // position, with the root as the four meters, the list and the time. A short array is filled up
  // with defaults, so ["A"] is a meter with zeroes, and a long one is refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", "", fixed_defaults},
      {"null number", R"({"tripA": {"name": "A", "distanceKm": null}})", "parse", ""},
      {"null meter and integers",
       R"({"currentTrip": null, "tripA": {"name": "A", "distanceKm": 2, "energyUsedKwh": -1}, "x": [1]})", "",
       "[Current Trip" + zeros + "[Since last charge" + zeros + "[A 2.000000 0.000000 -1.000000][Trip B" + zeros +
           " list"},
      {"null name", R"({"tripB": {"name": null}})", "parse", ""},
      {"duplicate key", R"({"tripA": {"name": "A"}, "tripA": {"name": "B"}})", "parse", ""},
      {"duplicate key in a meter", R"({"tripA": {"name": "A", "name": "B"}})", "parse", ""},
      {"text after the root", "{} x", "parse", ""},
      {"root a number", "42", "parse", ""},
      {"meter a string", R"({"tripA": "A"})", "parse", ""},
      {"array forms",
       R"([["Cur", 1, 2, 3], null, ["A"], [], [["L", 4]], "2023-11-14T22:13:20.123Z"])", "",
       "[Cur 1.000000 2.000000 3.000000][Since last charge" + zeros + "[A" + zeros + "[Trip B" + zeros +
           " list[L 4.000000 0.000000 0.000000]"},
      {"root array too long", R"([null, null, null, null, null, "", 7])", "parse", ""},
      {"meter array too long", R"({"tripA": ["A", 1, 2, 3, 4]})", "parse", ""},
      {"null list entry", R"({"tripCounters": [null]})", "parse", ""},
      {"list a number", R"({"tripCounters": 3})", "parse", ""},
      {"invalid UTF-8", "{\"tripA\": {\"name\": \"\xff\"}}", "read", ""},
  };
  for (const Case& c : cases) {
    write_file(state_file(), c.text);
    // The whole start of the line is compared: level, target, reason and path. Only the detail
    // after the last colon is left open.
    const std::string warn_line = " WARN ostrane::trip_meters_store: trip_meters: " + c.warn + " " + state_file() + ": ";
    // The captured output keeps growing over the cases, so each one counts the lines before and
    // after its own Get and compares the difference.
    const std::string before = server.stdout_text();
    const auto got = server.get();
    const std::string out = server.stdout_text();
    EXPECT_EQ(count_of(out, " WARN ostrane::trip_meters_store:") - count_of(before, " WARN ostrane::trip_meters_store:"),
              c.warn.empty() ? 0u : 1u)
        << c.name << "\n" << out;
    if (c.warn.empty()) {
      EXPECT_TRUE(got.success()) << c.name;
      const std::string text = text_of(got.state());
      // The time is left out because most of these fixtures do not give one.
      EXPECT_EQ(text.substr(0, text.find(" t=")), c.want) << c.name;
    } else {
      EXPECT_FALSE(got.success()) << c.name;
      const std::string text = text_of(got.state());
      EXPECT_EQ(text.substr(0, text.find(" t=")), defaults) << c.name;
      EXPECT_EQ(count_of(out, warn_line) - count_of(before, warn_line), 1u)
          << c.name << ": no line with \"" << warn_line << "\"\n" << out;
    }
    // Reading must not repair or replace a file, not even one it could not parse.
    EXPECT_EQ(read_file(state_file()), c.text) << c.name;
  }
  // The reader's texts name what it expected.
  const std::string out = server.stdout_text();
  EXPECT_NE(out.find("expected struct TripMetersFile"), std::string::npos) << out;
  EXPECT_NE(out.find("expected struct MeterRec at tripA"), std::string::npos) << out;
  EXPECT_NE(out.find("duplicate field `tripA`"), std::string::npos) << out;
  EXPECT_NE(out.find("stream did not contain valid UTF-8"), std::string::npos) << out;
}

TEST_F(TripMetersBinaryTest, SampleTimesReadWithAnyOffsetAndWrittenInUtc) {
  fs::create_directories(state_dir());
  TripServer server(state_dir());
  struct Case {
    const char* stored;
    int64_t want;
  };
  // At +02:00, 00:13:20 on the 15th is 22:13:20 UTC on the 14th, the same moment as the first row.
  // The doubled backslash puts a JSON escape in the file, which the reader turns into a tab before
  // the text is trimmed. The fraction is cut to three characters, so .123456xy passes as .123,
  // while .12x is not a number. Text that gives no time reads as 0.
  const Case cases[] = {
      {"2023-11-14T22:13:20.123Z", 1700000000123},
      {"2023-11-15T00:13:20.123+02:00", 1700000000123},  // two hours ahead of UTC
      {" 2023-11-14T22:13:20.1239Z\\t", 1700000000123},  // trimmed, cut to the millisecond
      {"1969-12-31T23:59:59.9995Z", -1},                  // floored toward the past
      {"1960-01-01T00:00:00Z", -315619200000},
      {"2023-11-14T22:13:20.123456xyZ", 1700000000123},  // the fraction's first three characters
      {"2023-11-14T22:13:20.12xZ", 0},                   // too little between "." and "Z"
      {"2023-11-14T22:13:20.xyzwZ", 0},                  // the cut text is no date-time either
      {"not a date", 0},
      {"   ", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    write_file(state_file(), std::string(R"({"lastSampleUtc": ")") + c.stored + "\"}");
    const auto got = server.get();
    // An unusable time costs only the time: the file still reads with success true, unlike a wrong
    // number in a meter.
    EXPECT_TRUE(got.success()) << c.stored;
    EXPECT_EQ(got.state().last_sample_unix_ms(), c.want) << "[" << c.stored << "]";
  }

  // Writing: a year beyond 9999 is stored empty; 0 or below means now.
  ::navigation::SetTripMetersStateResponse reply;
  TripMetersStateDto state;
  // The first millisecond past the year 9999.
  state.set_last_sample_unix_ms(253402300800000);  // 10000-01-01T00:00:00Z
  ASSERT_TRUE(server.set(state, &reply).ok());
  EXPECT_NE(read_file(state_file()).find("\"lastSampleUtc\": \"\"\n}"), std::string::npos);
  // The empty text reads back as 0, so the time is lost in storing although the save itself
  // succeeds.
  EXPECT_EQ(server.get().state().last_sample_unix_ms(), 0);

  state.set_last_sample_unix_ms(-5);
  const int64_t before = now_ms();
  ASSERT_TRUE(server.set(state, &reply).ok());
  // Taken after the Set but before the Get. A time no later than this shows that it was stamped
  // while saving and not while reading.
  const int64_t after = now_ms();
  const int64_t got = server.get().state().last_sample_unix_ms();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

// Two kinds of refusal, each with its own server: values turned away before anything is written,
// and a state directory that cannot be made.
TEST_F(TripMetersBinaryTest, FailedSavesAnswerInternalAndKeepTheOldFile) {
  {
    TripServer server(state_dir());
    TripMetersStateDto state;
    *state.mutable_trip_a() = meter("Trip A", 3.25);
    ::navigation::SetTripMetersStateResponse reply;
    // A good file has to be there first, so that the refused Sets have something they could
    // damage.
    const grpc::Status first = server.set(state, &reply);
    ASSERT_TRUE(first.ok()) << first.error_message() << server.stdout_text();
    const std::string before = read_file(state_file());

    // Numbers JSON cannot hold are refused at the edge, naming the field.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Pairs the field name expected in the error with a change that spoils that one field. Between
    // them the rows cover NaN and both infinities. A list entry is named without its index.
    const std::pair<const char*, std::function<void(TripMetersStateDto&)>> non_finite[] = {
        {"trip_a.distance_km", [&](TripMetersStateDto& s) { s.mutable_trip_a()->set_distance_km(nan); }},
        {"current_trip.driving_hours", [&](TripMetersStateDto& s) { s.mutable_current_trip()->set_driving_hours(inf); }},
        {"since_charging.energy_used_kwh",
         [&](TripMetersStateDto& s) { s.mutable_since_charging()->set_energy_used_kwh(-inf); }},
        {"trip_counters.distance_km", [&](TripMetersStateDto& s) { *s.add_trip_counters() = meter("L", nan); }},
    };
    for (const auto& [field, spoil] : non_finite) {
      // Each row spoils a fresh copy, so only one field is bad at a time and the error must name
      // that one.
      TripMetersStateDto spoilt = state;
      spoil(spoilt);
      const grpc::Status status = server.set(spoilt, &reply);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << field;
      EXPECT_EQ(status.error_message(), std::string(field) + ": must be finite");
      EXPECT_EQ(read_file(state_file()), before) << field;
    }
    // The refused Sets leave no partial or temporary file either.
    EXPECT_EQ(entries(state_dir()), std::vector<std::string>{"trip_meters.json"});
    const auto got = server.get();
    EXPECT_TRUE(got.success());
    EXPECT_EQ(got.state().trip_a().distance_km(), 3.25);
  }
  {
    // A plain file stands where the parent directory should be, so creating the directory fails
    // whatever rights the test runs with.
    write_file(dir_.file("plain"), "x");
    TripServer server(dir_.file("plain/state"));
    TripMetersStateDto state;
    ::navigation::SetTripMetersStateResponse reply;
    // The state is present and holds no bad number, so the request passes those checks and fails
    // at the directory. The error gives the directory's last name only, not its full path.
    const grpc::Status status = server.set(state, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "create_dir_all state");
    EXPECT_EQ(read_file(dir_.file("plain")), "x");
    // Get still answers with an OK status here, which the helper checks, and shows the failure
    // only in the success flag.
    EXPECT_FALSE(server.get().success());
  }
}

// 16 clients Set at once while another keeps reading: every Get sees one
// whole state, and the file ends as one of the Sets left it.
TEST_F(TripMetersBinaryTest, ConcurrentSetsLeaveOneWholeFile) {
  TripServer server(state_dir());
  std::vector<TripMetersStateDto> states;
  // Every state carries its number in all its names and in its time, and state i has i list
  // entries. A mixture of two states therefore matches none of the sixteen texts.
  for (int i = 0; i < 16; ++i) {
    TripMetersStateDto s;
    const std::string tag = std::to_string(i);
    *s.mutable_current_trip() = meter("current " + tag, i);
    *s.mutable_since_charging() = meter("since " + tag, 0.5 * i);
    *s.mutable_trip_a() = meter("a " + tag, i, i, i);
    *s.mutable_trip_b() = meter("b " + tag, 2.0 * i);
    for (int k = 0; k < i; ++k) *s.add_trip_counters() = meter("c" + tag, k);
    s.set_last_sample_unix_ms(1700000000000 + i);
    states.push_back(s);
  }
  std::vector<std::string> texts;
  for (const auto& s : states) texts.push_back(text_of(s));
  ::navigation::SetTripMetersStateResponse first;
  // Saved before the reader starts, because a Get without a file answers success false and would
  // count as bad.
  ASSERT_TRUE(server.set(states[0], &first).ok());

  std::atomic<bool> done{false};
  std::atomic<int> gets{0};
  std::atomic<int> bad_gets{0};
  // Reads without pause while the Sets run. A half-written file would fail to parse, and a mixed
  // one would not match any of the texts, so both end up in bad_gets.
  std::thread reader([&] {
    while (!done.load()) {
      const auto got = server.get();
      ++gets;
      // Failures are only counted on this thread; the test checks the total after the join.
      if (!got.success() || std::find(texts.begin(), texts.end(), text_of(got.state())) == texts.end()) ++bad_gets;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> saved{0};
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop changes it while the thread runs; the rest
    // is shared by reference and outlives the joins.
    clients.emplace_back([&, i] {
      ::navigation::SetTripMetersStateResponse reply;
      if (server.set(states[size_t(i)], &reply).ok() && reply.success()) ++saved;
    });
  }
  // The clients are joined before the flag is set, so the reader keeps going until the last Set
  // has been answered. The reader is joined before the counters are checked.
  for (auto& t : clients) t.join();
  done = true;
  reader.join();
  // Every Set must succeed: a client that meets another one saving waits its turn or overwrites,
  // but is not refused.
  EXPECT_EQ(saved.load(), 16);
  EXPECT_GT(gets.load(), 0);
  EXPECT_EQ(bad_gets.load(), 0);
  EXPECT_EQ(entries(state_dir()), std::vector<std::string>{"trip_meters.json"});
  const auto final_state = server.get();
  EXPECT_TRUE(final_state.success());
  // Which Set comes last is not fixed, so any one of the sixteen states is right as long as it is
  // whole.
  EXPECT_NE(std::find(texts.begin(), texts.end(), text_of(final_state.state())), texts.end());
}

}  // namespace
}  // namespace ostrane
