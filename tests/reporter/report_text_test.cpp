/*
 * Exact expected strings pin down how a report words a duration, a share of hosts and a point in
 * time. The first two tests are tables whose rows run under their own trace, so a failure names
 * its row and the later rows still run.
 */
#include "reporter/internal/report_text.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::reporter {
namespace {
using internal::formatPercent;
using internal::formatReportDuration;
using internal::formatReportTime;

using namespace std::chrono_literals;

TEST(FormatReportDurationTest, RoundsToTheMillisecond) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Rounding to whole milliseconds comes before the split into units, so 999500us becomes 1000 ms
  // and prints as 1s. Smaller units stay once a larger one is shown (1h0m0s).
  const Row rows[] = {
      {"zero", 0ns, "0s"},
      {"under half a millisecond", 400us, "0s"},
      {"half a millisecond rounds up", 500us, "1ms"},
      {"milliseconds", 15ms, "15ms"},
      {"milliseconds rounded", 14600us, "15ms"},
      {"rounds up to a second", 999500us, "1s"},
      {"seconds with a fraction", 1500ms, "1.5s"},
      {"whole seconds", 42s, "42s"},
      {"minutes", 90s, "1m30s"},
      {"minutes with a fraction", 61250ms, "1m1.25s"},
      {"fraction beyond milliseconds dropped", 61250400us, "1m1.25s"},
      {"hours", 1h, "1h0m0s"},
      {"everything", 2h + 3min + 4005ms, "2h3m4.005s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatReportDuration(row.d), row.want);
  }
}

TEST(FormatPercentTest, OneDecimalFromTheDoubleValue) {
  struct Row {
    int32_t count, total;
    const char* want;
  };
  // On paper 23/80 is 28.75 and 49/80 is 61.25, both ties, yet one goes down and the other up: the
  // computed double lies just beside the tie. Rounding halves up in integers would give 28.8.
  const Row rows[] = {{23, 80, "28.7"}, {49, 80, "61.3"}, {1, 2, "50.0"},  {0, 2, "0.0"},
                      {1, 3, "33.3"},   {2, 3, "66.7"},   {6, 6, "100.0"}, {1, 8, "12.5"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.count) + " of " + std::to_string(row.total));
    EXPECT_EQ(formatPercent(row.count, row.total), row.want);
  }
}

TEST(FormatReportTimeTest, UnsetTimeIsYearOne) {
  EXPECT_EQ(formatReportTime(std::nullopt), "0001-01-01 00:00:00");
}

}  // namespace
}  // namespace orvane::reporter
