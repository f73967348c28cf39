// Request values shared by the route methods: the profile name a route is
// planned with and the per-request toll choices.
#include "ostrane/routing/route_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrane::routing {
namespace {

// Checks how raw request values become the ones a route is planned with, using tables of named
// cases. Profile names are trimmed before they are judged, and a refused name comes back as a gRPC
// status instead of a value. Toll entries are folded into one map keyed by country code, and a
// step budget of zero or less gives way to the default passed with it.
TEST(RouteOptionsTest, ResolvesProfileNames) {
  const std::string refusal = "Car profiles are disabled. Use ev-default or ev-efficient.";
  struct Case {
    std::string name;
    std::string profile;
    bool allow_preview;
    std::optional<std::string> want;  // none: refused
  };
  // Trimming comes first, so a car name behind an em space is still refused. The refusal looks for
  // a lower-case "car-" at the very start: "car-" alone is refused, while "CAR-FAST" and
  // "my-car-fast" pass.
  const Case cases[] = {
      {"empty", "", true, "ev-default"},
      {"blank, Unicode spaces too", " \t\u00a0\u3000", false, "ev-default"},
      {"trimmed", "  ev-efficient\n", false, "ev-efficient"},
      {"car profile", "car-fast", true, std::nullopt},
      {"car profile after trimming", "\u2003car-fast ", true, std::nullopt},
      {"bare prefix", "car-", false, std::nullopt},
      {"case-sensitive test", "CAR-FAST", false, "CAR-FAST"},
      {"prefix must start the name", "my-car-fast", false, "my-car-fast"},
      {"unknown names pass", "tractor", false, "tractor"},
      {"preview allowed", " coarse-preview ", true, "coarse-preview"},
      {"preview passes unchanged anyway", "coarse-preview", false, "coarse-preview"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_ev_profile(c.profile, c.allow_preview);
    if (!c.want) {
      ASSERT_FALSE(resolved.ok()) << c.name;
      EXPECT_EQ(resolved.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
      EXPECT_EQ(resolved.error().error_message(), refusal) << c.name;
      // A refused result holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << c.name;
    EXPECT_EQ(*resolved, *c.want) << c.name;
  }
}

TEST(RouteOptionsTest, TollOverridesByCountry) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> entries;
    std::optional<velmora_routing::FlagByName> want;
  };
  // A list with nothing but blank codes gives no map at all, not an empty one, just like an empty
  // list. Duplicates are matched after upper-casing, so "AT" and "at" share a key and the second
  // sets it to false.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"only blank codes", {{"", true}, {"  ", false}}, std::nullopt},
      {"trimmed and upper-cased", {{" ch ", true}, {"de", false}}, velmora_routing::FlagByName{{"CH", true}, {"DE", false}}},
      {"later entry wins", {{"AT", true}, {"at", false}}, velmora_routing::FlagByName{{"AT", false}}},
  };
  for (const Case& c : cases) {
    ::routing::CalculateRouteV2Request request;
    for (const auto& [code, avoid] : c.entries) {
      auto* o = request.add_toll_overrides();
      o->set_country_code(code);
      o->set_avoid_tolls(avoid);
    }
    EXPECT_EQ(toll_override_map(request.toll_overrides()), c.want) << c.name;
  }
  EXPECT_EQ(step_budget(0, 30'000'000), 30'000'000u);
  // A negative request must take the default before it becomes unsigned, or -5 would turn into an
  // enormous budget.
  EXPECT_EQ(step_budget(-5, 30'000'000), 30'000'000u);
  EXPECT_EQ(step_budget(1000, 30'000'000), 1000u);
}

}  // namespace
}  // namespace ostrane::routing
