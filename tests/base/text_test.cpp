/*
 * Pins the exact text of durations and the results of the small string helpers.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, ShortForms) {
  // Trailing zeros of a fraction are dropped, but smaller units stay once a larger one is shown:
  // 61.25 seconds are "1m1.25s" and a full hour is "1h0m0s".
  struct Row {
    int64_t ns;
    const char* want;
  } rows[] = {
      {0, "0s"},
      {15'000'000, "15ms"},
      {61'250'000'000, "1m1.25s"},
      {1'500, "1.5µs"},
      {999, "999ns"},
      {1'000'000'000, "1s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {12'345'678, "12.345678ms"},
      {-2'000'000'000, "-2s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatDuration(nanoseconds(row.ns)), row.want);
  }
}

TEST(Text, TrimSplitJoin) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // An empty text still gives one item, the empty one, and not an empty list.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(FormatList({"T400", "X1"}), "[T400 X1]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_TRUE(EqualFold("Code", "cODE"));
  EXPECT_FALSE(EqualFold("Code", "Codes"));
}

}  // namespace
}  // namespace orvane::base
