/*
 * Pins the texts an Error gives through what, debug and chain_text as context is wrapped around
 * it, and the two states a Result can hold.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, ChainAndDebugForms) {
  struct Case {
    const char* name;
    Error error;
    std::string want_what;
    std::string want_debug;
  };
  // what gives the outermost message alone. debug lists the causes below it from outer to inner,
  // numbered from 0 only when there is more than one. An error made by from_text is quoted and
  // escaped by debug, like a string literal.
  const Case cases[] = {
      {"single", Error("disk full"), "disk full", "disk full"},
      {"one context", Error("No such file").context("Failed to open graph file: a.bin"),
       "Failed to open graph file: a.bin", "Failed to open graph file: a.bin\n\nCaused by:\n    No such file"},
      {"two contexts", Error("root").context("middle").context("outer"), "outer",
       "outer\n\nCaused by:\n    0: middle\n    1: root"},
      {"text", Error::from_text("Failed \"x\"\\\n"), "Failed \"x\"\\\n", "\"Failed \\\"x\\\"\\\\\\n\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.what(), c.want_what) << c.name;
    EXPECT_EQ(c.error.debug(), c.want_debug) << c.name;
  }
  // The one-line form; a context that repeats its cause is said once.
  EXPECT_EQ(Error("root").context("middle").context("outer").chain_text(), "outer: middle: root");
  EXPECT_EQ(Error("No such file").context("open a.bin").context("open a.bin").chain_text(), "open a.bin: No such file");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "nope");
  // A Result<void> has no value to return, so success is spelled Ok{}.
  Result<void> done = Ok{};
  EXPECT_TRUE(done.ok());
  Result<void> failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace common
