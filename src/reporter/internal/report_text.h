#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reporter/run_reporter.h"

namespace orvane::reporter::internal {

// Everything the report shows, copied out of a run record: plain strings,
// times and counts.
struct ReportSnapshot {
  std::string Version;
  std::string Operation;
  // The workflow's own block, when it has one.
  std::optional<std::string> Metadata;
  std::optional<WallClock::time_point> StartTime;
  std::optional<WallClock::time_point> EndTime;
  std::chrono::nanoseconds Duration{0};
  int32_t TotalCount = 0;
  FinalCounts Counts;
  bool FailFastMode = false;
  std::vector<StageReport> Stages;
};

// The plain-text report.
std::string FormatReport(const ReportSnapshot& snap);

// "2026-01-22 11:40:42" in the local zone; an unset time prints as
// "0001-01-01 00:00:00".
std::string formatReportTime(std::optional<WallClock::time_point> t);
// The span rounded to the millisecond, written "1m1.25s", "15ms", "0s".
std::string formatReportDuration(std::chrono::nanoseconds d);
// count / total * 100 with one decimal ("23 of 80" is "28.7").
std::string formatPercent(int32_t count, int32_t total);

// "2026-01-22T11:40:42.125+01:00": local time with milliseconds and the
// zone offset (RFC 3339).
std::string formatRFC3339(WallClock::time_point t);

}  // namespace orvane::reporter::internal
