#include "common/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"

namespace common::log {
namespace {

TEST(LogFilterTest, DirectiveTable) {
  struct Probe {
    Level level;
    const char* target;
    bool want;
  };
  struct Case {
    const char* filter;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // Empty or wholly invalid: ERROR only.
      {"", {{Level::error, "ostrane", true}, {Level::warn, "ostrane", false}, {Level::info, "grpc", false}}},
      {"loud", {{Level::error, "ostrane", true}, {Level::warn, "ostrane", false}}},  // a target, not a level
      {"ostrane=verbose,=info,a b=info,[x]=info",
       {{Level::error, "ostrane", true}, {Level::warn, "ostrane", false}, {Level::info, "a b", false}}},
      // A bare level sets the default; case-insensitive.
      {"info", {{Level::info, "ostrane", true}, {Level::debug, "ostrane", false}, {Level::info, "grpc", true}}},
      {"WaRn", {{Level::warn, "x", true}, {Level::info, "x", false}}},
      // TARGET=LEVEL leaves other targets at ERROR.
      {"ostrane=warn",
       {{Level::warn, "ostrane", true},
        {Level::info, "ostrane", false},
        {Level::warn, "ostrane::routing::graph", true},
        {Level::warn, "velmora_routing::router", false},
        {Level::error, "velmora_routing::router", true}}},
      // Prefix match; the longest matching target wins, in any order.
      {"ostrane::routing=debug,ostrane=warn",
       {{Level::debug, "ostrane::routing::graph", true},
        {Level::info, "ostrane", false},
        {Level::warn, "ostrane::runtime", true},
        {Level::trace, "ostrane::routing", false}}},
      {"ostrane=warn,ostrane::routing=debug", {{Level::debug, "ostrane::routing::graph", true}}},
      // A bare target lets every level through for it.
      {"velmora_routing", {{Level::trace, "velmora_routing::router", true}, {Level::warn, "ostrane", false}}},
      // off silences, also ERROR; a later directive for a target replaces an earlier one.
      {"off", {{Level::error, "ostrane", false}}},
      {"info,grpc=off", {{Level::error, "grpc", false}, {Level::info, "ostrane", true}}},
      {"ostrane=trace,ostrane=error", {{Level::warn, "ostrane", false}}},
      // Invalid items are dropped, valid ones kept; blanks around items are ignored.
      {" ostrane=debug , bogus=nonsense ,warn",
       {{Level::debug, "ostrane", true}, {Level::warn, "bogus", true}, {Level::info, "bogus", false}}},
  };
  for (const Case& c : cases) {
    set_filter(c.filter);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(enabled(p.level, p.target), p.want)
          << "filter '" << c.filter << "', " << level_name(p.level) << " " << p.target;
    }
  }
  set_filter("");
}

TEST(LogTest, DisabledEventEvaluatesNothing) {
  set_filter("ostrane=info");
  std::vector<std::string> seen;
  test_clear_sinks();
  add_sink([&](const Event& e) { seen.push_back(std::string(e.target) + ":" + std::string(e.message)); });
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("text");
  };
  LOG_DEBUG("ostrane", costly(), {{"n", costly()}});
  LOG_INFO("velmora_routing", costly());
  LOG_INFO("ostrane", costly(), {{"n", 1}});
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"ostrane:text"});
  test_clear_sinks();
  set_filter("");
}

TEST(LogTest, SinksSeeLongTextsCut) {
  set_filter("ostrane=info");
  std::vector<std::string> seen;
  test_clear_sinks();
  add_sink([&](const Event& e) {
    seen.emplace_back(e.message);
    for (const Field& f : e.fields) seen.push_back(format_value(f.value));
  });
  const std::string huge(1 << 20, 'p');
  LOG_INFO("ostrane", huge, {{"path", huge}, {"n", 7}});
  LOG_INFO("ostrane", "short", {{"path", "/a"}});
  test_clear_sinks();
  set_filter("");
  const std::string cut = std::string(max_event_text_bytes, 'p') + " [... 1046528 more bytes]";
  EXPECT_EQ(seen, (std::vector<std::string>{cut, cut, "7", "short", "/a"}));
}

TEST(LogTest, FieldValueForms) {
  struct Case {
    FieldValue value;
    const char* want;
  };
  const Case cases[] = {
      {std::string("a b"), "a b"},
      {int64_t{-3}, "-3"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "true"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5e-10, "-0.00000000025"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e17, "123456789012345680"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_value(c.value), c.want);
  EXPECT_EQ(format_value(Field("error", Error("root").context("outer")).value), "outer");
}

TEST(TextTest, ClipKeepsWholeCharactersAndSaysHowMuchWasCut) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"cut", "abcdef", 2, "ab [... 4 more bytes]"},
      {"inside a character", "a\xc3\xa9z", 2, "a [... 3 more bytes]"},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(common::clip_text(c.text, c.max), c.want) << c.name;
}

TEST(TextTest, EscapesControlsAndMasksPasswords) {
  using common::escape_controls;
  using common::mask_url_password;
  EXPECT_EQ(escape_controls("a\nb\r\t\x1b[31m\x7f \"q\" \\ \xc2\x9b ok \xc3\xa9"),
            "a\\nb\\r\\t\\u{1b}[31m\\u{7f} \"q\" \\ \\u{9b} ok \xc3\xa9");
  EXPECT_EQ(mask_url_password("https://user:secret@tiles.example/x?y=1"), "https://user:***@tiles.example/x?y=1");
  EXPECT_EQ(mask_url_password("http://user@host/"), "http://user@host/");
  EXPECT_EQ(mask_url_password("http://host/a:b@c"), "http://host/a:b@c");
  EXPECT_EQ(mask_url_password(""), "");
}

}  // namespace
}  // namespace common::log
