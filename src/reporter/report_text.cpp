/*
 * Builds the plain-text report of a run from a snapshot, and supplies the real clock. FormatReport
 * joins a header, a summary and one block per stage, in snapshot order; each builder returns its
 * own string. What they print about the run comes from the snapshot alone, so formatting reads no
 * clock and takes no lock. The time, duration and percentage helpers at the end turn single values
 * into text for those blocks.
 */
#include "reporter/internal/report_text.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "config/address_order.h"

namespace orvane::reporter {

// Wall time is for display; spans belong to the monotonic reading, which clock adjustments don't
// move.
Instant RealClock() { return Instant{WallClock::now(), MonoClock::now()}; }

namespace internal {

namespace {

const std::string kRulerEq = std::string(70, '=') + "\n";
const std::string kRulerDash = std::string(70, '-') + "\n";

std::string headerBlock(const ReportSnapshot& snap) {
  std::string out = kRulerEq + "EXECUTION REPORT\n" + kRulerEq;
  out += fmt::format("Version:  {}\n", snap.Version);
  out += fmt::format("Operation:  {}\n", snap.Operation);
  out += fmt::format("Start Time: {}\n", formatReportTime(snap.StartTime));
  out += fmt::format("End Time:   {}\n", formatReportTime(snap.EndTime));
  out += fmt::format("Duration:   {}\n", formatReportDuration(snap.Duration));
  // The block must end with its own newline, or the blank line before SUMMARY is lost.
  if (snap.Metadata) out += "\n" + *snap.Metadata;
  return out;
}

bool failFastWarning(const ReportSnapshot& snap) { return snap.FailFastMode && snap.Counts.Failed > 0; }

std::string summaryBlock(const ReportSnapshot& snap) {
  std::string out = "\nSUMMARY\n" + kRulerDash;
  out += fmt::format("Total Executions: {}\n", snap.TotalCount);
  // Guards the division in formatPercent: a total of zero would print as not-a-number.
  if (snap.TotalCount > 0) {
    const auto& c = snap.Counts;
    auto pct = [&](int32_t n) { return formatPercent(n, snap.TotalCount); };
    out += fmt::format("  Success: {} ({}%)\n", c.Success, pct(c.Success));
    out += fmt::format("  Failed:  {} ({}%)\n", c.Failed, pct(c.Failed));
    out += fmt::format("  Completed: {} ({}%)\n", c.Completed, pct(c.Completed));
    out += fmt::format("  Cancelled: {} ({}%)\n", c.Cancelled, pct(c.Cancelled));
  }
  if (failFastWarning(snap)) {
    out += "\n\u26a0\ufe0f  FAIL-FAST MODE: Successful executions were marked as cancelled due to failures\n";
  }
  return out;
}

// The stage's executions that ended with `status`, in IP order, under
// "<title> executions:"; nothing when there are none.
std::string listing(const StageReport& stage, std::string_view status, std::string_view title) {
  // Sorting works on a copy of the pointers, so the stage keeps its own order.
  std::vector<std::shared_ptr<const ExecutionReport>> picked;
  for (const auto& e : stage.Executions) {
    if (e->Status == status) picked.push_back(e);
  }
  if (picked.empty()) return "";
  config::sortByIP(picked, [](const auto& e) { return e->Request; });
  std::string out = fmt::format("   {} executions:\n", title);
  for (const auto& e : picked) {
    out += fmt::format("     - {}: {}\n", e->Request, e->Error.empty() ? "No reason provided" : e->Error);
  }
  return out;
}

// `failFast` is the result of failFastWarning, not the bare mode: without a failed request, an
// unstarted stage gets no skip line.
std::string stageBlock(const StageReport& stage, int number, bool failFast) {
  std::string out = fmt::format("\n{}. {}", number, stage.Name);
  if (!stage.StartTime) {
    out += " (not executed)\n";
    if (failFast) out += "   Skipped due to fail-fast mode\n";
    return out;
  }
  out += fmt::format(" ({})\n", formatReportDuration(stage.Duration));
  // Active is the sum of the four outcomes, without the excluded: 5, 2, 0 and 1 give 8.
  out += fmt::format(
      "   Active: {} | Success: {} | Failed: {} | Completed: {} | Cancelled: {} | Excluded: {}\n",
      stage.SuccessCount + stage.FailedCount + stage.CompletedCount + stage.CancelledCount,
      stage.SuccessCount, stage.FailedCount, stage.CompletedCount, stage.CancelledCount, stage.ExcludedCount);
  out += listing(stage, flow::StatusFailed, "Failed");
  out += listing(stage, flow::StatusCompleted, "Completed");
  out += listing(stage, flow::StatusCancelled, "Cancelled");
  return out;
}

}  // namespace

std::string FormatReport(const ReportSnapshot& snap) {
  std::string out = headerBlock(snap) + summaryBlock(snap);
  out += "\nSTAGE DETAILS\n" + kRulerDash;
  int number = 0;
  // Stages that never started take a number too.
  for (const auto& stage : snap.Stages) out += stageBlock(stage, ++number, failFastWarning(snap));
  out += "\n" + kRulerEq;
  return out;
}

std::string formatReportTime(std::optional<WallClock::time_point> t) {
  if (!t) return "0001-01-01 00:00:00";
  std::time_t secs = WallClock::to_time_t(*t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string formatReportDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kNsPerMs = 1000000;
  int64_t ns = d.count();
  // Rounds halves away from zero. Division truncates towards zero, so a negative span is negated
  // first: 1,500,000 ns gives 2 ms and -1,500,000 ns gives -2 ms.
  int64_t ms = ns >= 0 ? (ns + kNsPerMs / 2) / kNsPerMs : -((-ns + kNsPerMs / 2) / kNsPerMs);
  return base::FormatDuration(std::chrono::milliseconds(ms));
}

std::string formatPercent(int32_t count, int32_t total) {
  // The casts keep the fraction that integer division would drop: 1 of 3 gives 33.3, not 0.0.
  double pct = static_cast<double>(count) / static_cast<double>(total) * 100;
  return fmt::format("{:.1f}", pct);
}

}  // namespace internal

}  // namespace orvane::reporter
