// The telemetry directory's names: what the recorder and the index and
// setting writers make, start-up recovery and the service read back.
#include "ostrane/telemetry/telemetry_file_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ostrane {
namespace {

TEST(SessionFileNameTest, FormatThenParseGivesBackTheId) {
  for (const int64_t second : {int64_t{0}, int64_t{1'700'000'000}, int64_t{951'782'400} /* 2000-02-29 */,
                               int64_t{253'402'300'799} /* 9999-12-31T23:59:59 */}) {
    const std::string id = session_id_at(second);
    EXPECT_EQ(session_id_second(id), second) << id;
    EXPECT_EQ(session_id_of_file_name(session_file_name(id)), id) << id;
    EXPECT_EQ(session_file_path("/d", id), "/d/" + session_file_name(id)) << id;
  }
  EXPECT_EQ(session_id_at(1'700'000'000), "20231114T221320");
  EXPECT_EQ(session_file_name("20231114T221320"), "20231114T221320.tlm");
}

TEST(SessionFileNameTest, ANameThatDoesNotParseIsNotASession) {
  for (const char* name : {
           "20231114T221320",         // no suffix
           "20231114T221320.tlm.tmp",  // suffix not at the end
           "20231114T221320.TLM",
           ".tlm",
           "notes.tlm",
           "20231114T2213.tlm",        // too short
           "20231114T2213200.tlm",     // too long
           "20231114X221320.tlm",      // no 'T'
           "2023111aT221320.tlm",      // not a digit
           "20231314T221320.tlm",      // no 13th month
           "20231114T251320.tlm",      // no 25th hour
           "20230231T221320.tlm",      // no 31st of February
       }) {
    EXPECT_EQ(session_id_of_file_name(name), std::nullopt) << name;
  }
  EXPECT_EQ(session_id_second("20231114T221320.tlm"), std::nullopt);
}

TEST(SessionFileNameTest, PathsStayInTheDirectory) {
  EXPECT_EQ(session_file_path("", "any id"), "any id.tlm");  // not a recorder's id, still a file
  for (const std::string& id : {std::string(), std::string("a/b"), std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_EQ(session_file_path("/d", id), std::nullopt) << id;
  }
}

// Start-up closes exactly these to other users: what the writers name, and
// nothing that merely looks alike.
TEST(TelemetryFileNameTest, TheServerKnowsItsOwnFilesAndNoOthers) {
  const std::string index = session_index_file_name, config = telemetry_config_file_name;
  const struct {
    std::string name;
    bool own;
  } cases[] = {
      {session_file_name(session_id_at(1'700'000'000)), true},
      {index, true},
      {config, true},
      {index + ".tmp-a1b2c3", true},
      {config + ".tmp-000000", true},
      {index + ".tmp-a1b2c", false},     // not a temporary write_file_durably makes
      {index + ".unreadable-1700000000000", false},  // moved aside: kept as found
      {"x" + index, false},
      {"notes.tlm", false},
      {session_file_name(session_id_at(1'700'000'000)) + ".tmp-a1b2c3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_telemetry_file_name(c.name), c.own) << c.name;
}

}  // namespace
}  // namespace ostrane
