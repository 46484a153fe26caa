#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "flow/base.h"
#include "flow/execution.h"
#include "reporter/report_text.h"
#include "settings/version.h"

namespace orvane::reporter {

// A workflow's own block of the report: one or more lines, each ending with a
// newline.
class OperationMetadata {
 public:
  virtual ~OperationMetadata() = default;
  virtual std::string Format() const = 0;
};

// One execution's passage through one stage. It keeps the request's text
// (its String(), the host's IP) and none of the request's settings: a record
// carries only what the report shows, so no credential is copied into it.
template <typename Req>
struct ExecutionReport {
  std::string Request;
  WallClock::time_point StartTime;
  WallClock::time_point EndTime;
  std::chrono::nanoseconds Duration{0};
  std::string Status;
  // The reason, for any status but "success".
  std::string Error;
  // Monotonic start, from which Duration is measured.
  MonoClock::time_point StartMono;
};

// One stage of the run. An unset StartTime means the stage never started.
template <typename Req>
struct StageReport {
  std::string Name;
  std::optional<WallClock::time_point> StartTime;
  std::optional<WallClock::time_point> EndTime;
  std::chrono::nanoseconds Duration{0};
  int32_t TotalCount = 0;
  int32_t SuccessCount = 0;
  int32_t FailedCount = 0;
  int32_t CompletedCount = 0;
  int32_t CancelledCount = 0;
  int32_t ExcludedCount = 0;
  // In the order the executions ended; never changed once appended.
  std::vector<std::shared_ptr<const ExecutionReport<Req>>> Executions;
  MonoClock::time_point StartMono;
};

// Counts of the final status of each request: the status of its execution
// report in the last stage where it has one.
struct FinalCounts {
  int32_t Success = 0;
  int32_t Failed = 0;
  int32_t Completed = 0;
  int32_t Cancelled = 0;
};

// The record of one run, fed only through the runner's hooks. Req needs
// String(), distinct for every request of a run.
template <typename Req>
class DefaultReporter : public std::enable_shared_from_this<DefaultReporter<Req>> {
  struct Token {};

 public:
  DefaultReporter(Token, ClockFunc clock) : clock_(std::move(clock)) {
    auto now = clock_();
    startTime = now.Wall;
    startMono_ = now.Mono;
  }
  DefaultReporter(const DefaultReporter&) = delete;
  DefaultReporter& operator=(const DefaultReporter&) = delete;

  static std::shared_ptr<DefaultReporter> Create(ClockFunc clock) {
    return std::make_shared<DefaultReporter>(Token{}, std::move(clock));
  }

  // The setters take no lock: call them before registering the hooks.
  DefaultReporter& WithOperationName(std::string name) {
    operationName = std::move(name);
    return *this;
  }
  DefaultReporter& WithMetadata(std::shared_ptr<const OperationMetadata> m) {
    metadata = std::move(m);
    return *this;
  }
  DefaultReporter& WithFailFastMode(bool on) {
    failFastMode = on;
    return *this;
  }
  DefaultReporter& WithTotalCount(int32_t n) {
    totalCount = n;
    return *this;
  }
  // Announces the stages: a stage report per name, in this order, and any
  // other stage name starting later is a programming error.
  DefaultReporter& WithStages(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mu);
    expectedStages = names;
    stages.clear();
    for (const auto& n : names) stages.push_back(newStage(n));
    currentStage.reset();
    return *this;
  }

  // The hooks keep the reporter alive as long as the runner holds them.
  flow::StageHooks<Req> StageHooks() {
    auto self = this->shared_from_this();
    flow::StageHooks<Req> h;
    h.OnStart = [self](const std::string& stage, int32_t active, int32_t excluded) {
      self->onStart(stage, active, excluded);
    };
    h.OnEnd = [self](const std::string& stage, int32_t success, int32_t failed, int32_t completed,
                     int32_t cancelled, int32_t excluded) {
      self->onEnd(stage, success, failed, completed, cancelled, excluded);
    };
    return h;
  }
  flow::ExecutionHooks<Req> ExecutionHooks() {
    auto self = this->shared_from_this();
    flow::ExecutionHooks<Req> h;
    h.OnExecutionStart = [self](const std::string&, Req req) { self->onExecutionStart(req); };
    h.OnExecutionEnd = [self](const std::string&, const flow::ExecutionSnapshot<Req>* snap) {
      if (snap) self->onExecutionEnd(*snap);
    };
    return h;
  }

  // One request's outcome as the run returned it.
  struct Outcome {
    std::string Request;  // the request's text
    std::string Status;
    std::string Reason;
  };

  // Records outcomes the run set after the hooks of its last stage (passed
  // hosts that fail-fast cancelled): each whose status is not the final
  // status on record is listed under the last stage that ran. The stage's
  // counts stay those its end hook received.
  void SettleOutcomes(const std::vector<Outcome>& outcomes) {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    StageReport<Req>* lastStarted = nullptr;
    for (auto& stage : stages) {
      if (stage.StartTime) lastStarted = &stage;
    }
    if (!lastStarted) return;
    auto last = lastStatusesLocked();
    for (const auto& o : outcomes) {
      auto it = last.find(o.Request);
      if (it != last.end() && it->second == o.Status) continue;
      auto report = std::make_shared<ExecutionReport<Req>>();
      report->Request = o.Request;
      report->StartTime = now.Wall;
      report->EndTime = now.Wall;
      report->StartMono = now.Mono;
      report->Status = o.Status;
      if (o.Status != flow::StatusSuccess) report->Error = o.Reason;
      lastStarted->Executions.push_back(std::move(report));
    }
  }

  void Finish() {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    endTime = now.Wall;
    endMono_ = now.Mono;
  }
  // The run's start, and its end once Finish was called.
  std::optional<WallClock::time_point> StartTime() const {
    std::lock_guard<std::mutex> lock(mu);
    return startTime;
  }
  std::optional<WallClock::time_point> EndTime() const {
    std::lock_guard<std::mutex> lock(mu);
    return endTime;
  }
  std::chrono::nanoseconds Duration() const {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    return durationLocked(now);
  }
  int32_t AllExecutionsCount() const {
    std::lock_guard<std::mutex> lock(mu);
    return totalCount;
  }
  FinalCounts TotalExecutions() const {
    std::lock_guard<std::mutex> lock(mu);
    return finalCountsLocked();
  }
  // A copy of the stage reports, in stage order.
  std::vector<StageReport<Req>> Stages() const {
    std::lock_guard<std::mutex> lock(mu);
    return stages;
  }

  // The plain-text report of the run. Changes nothing; may be called before
  // or after Finish.
  std::string GenerateReport() const {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    const std::string rulerEq = std::string(70, '=') + "\n";
    const std::string rulerDash = std::string(70, '-') + "\n";
    auto counts = finalCountsLocked();
    bool failFastWarning = failFastMode && counts.Failed > 0;

    std::string out;
    out += rulerEq;
    out += "EXECUTION REPORT\n";
    out += rulerEq;
    out += fmt::format("Version:  {}\n", settings::Version);
    out += fmt::format("Operation:  {}\n", operationName);
    out += fmt::format("Start Time: {}\n", formatReportTime(startTime));
    out += fmt::format("End Time:   {}\n", formatReportTime(endTime));
    out += fmt::format("Duration:   {}\n", formatReportDuration(durationLocked(now)));
    if (metadata) {
      out += "\n";
      out += metadata->Format();
    }
    out += "\n";
    out += "SUMMARY\n";
    out += rulerDash;
    out += fmt::format("Total Executions: {}\n", totalCount);
    if (totalCount > 0) {
      out += fmt::format("  Success: {} ({}%)\n", counts.Success, formatPercent(counts.Success, totalCount));
      out += fmt::format("  Failed:  {} ({}%)\n", counts.Failed, formatPercent(counts.Failed, totalCount));
      out += fmt::format("  Completed: {} ({}%)\n", counts.Completed,
                         formatPercent(counts.Completed, totalCount));
      out += fmt::format("  Cancelled: {} ({}%)\n", counts.Cancelled,
                         formatPercent(counts.Cancelled, totalCount));
    }
    if (failFastWarning) {
      out +=
          "\n\u26a0\ufe0f  FAIL-FAST MODE: Successful executions were marked as cancelled due to failures\n";
    }
    out += "\n";
    out += "STAGE DETAILS\n";
    out += rulerDash;
    int number = 0;
    for (const auto& stage : stages) {
      out += fmt::format("\n{}. {}", ++number, stage.Name);
      if (stage.StartTime) {
        out += fmt::format(" ({})\n", formatReportDuration(stage.Duration));
        out += fmt::format(
            "   Active: {} | Success: {} | Failed: {} | Completed: {} | Cancelled: {} | Excluded: {}\n",
            stage.SuccessCount + stage.FailedCount + stage.CompletedCount + stage.CancelledCount,
            stage.SuccessCount, stage.FailedCount, stage.CompletedCount, stage.CancelledCount,
            stage.ExcludedCount);
        out += listing(stage, flow::StatusFailed, "Failed");
        out += listing(stage, flow::StatusCompleted, "Completed");
        out += listing(stage, flow::StatusCancelled, "Cancelled");
      } else {
        out += " (not executed)\n";
        if (failFastWarning) out += "   Skipped due to fail-fast mode\n";
      }
    }
    out += "\n";
    out += rulerEq;
    return out;
  }

 private:
  void onStart(const std::string& name, int32_t active, int32_t excluded) {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    std::optional<size_t> index;
    for (size_t i = 0; i < stages.size(); ++i) {
      if (stages[i].Name == name) {
        index = i;
        break;
      }
    }
    if (!index) {
      if (!expectedStages.empty()) {
        // Announced names come from the same flow, so a stranger is a bug.
        throw std::logic_error(fmt::format("unexpected stage '{}' encountered. Expected stages: {}", name,
                                           base::FormatList(expectedStages)));
      }
      stages.push_back(newStage(name));
      index = stages.size() - 1;
    }
    auto& stage = stages[*index];
    stage.StartTime = now.Wall;
    stage.StartMono = now.Mono;
    stage.TotalCount = active + excluded;
    currentStage = index;
  }

  void onEnd(const std::string& name, int32_t success, int32_t failed, int32_t completed, int32_t cancelled,
             int32_t excluded) {
    auto now = clock_();
    std::lock_guard<std::mutex> lock(mu);
    if (!currentStage || stages[*currentStage].Name != name) return;
    auto& stage = stages[*currentStage];
    stage.EndTime = now.Wall;
    stage.Duration = now.Mono - stage.StartMono;
    stage.SuccessCount = success;
    stage.FailedCount = failed;
    stage.CompletedCount = completed;
    stage.CancelledCount = cancelled;
    stage.ExcludedCount = excluded;
    currentStage.reset();
  }

  void onExecutionStart(const Req& req) {
    auto now = clock_();
    auto report = std::make_shared<ExecutionReport<Req>>();
    report->Request = requestText(req);
    report->StartTime = now.Wall;
    report->StartMono = now.Mono;
    std::lock_guard<std::mutex> lock(execMapMu);
    auto key = report->Request;
    execMap.insert_or_assign(std::move(key), std::move(report));
  }

  void onExecutionEnd(const flow::ExecutionSnapshot<Req>& snap) {
    std::shared_ptr<ExecutionReport<Req>> report;
    {
      std::lock_guard<std::mutex> lock(execMapMu);
      auto it = execMap.find(requestText(snap.Request));
      if (it == execMap.end()) return;
      report = std::move(it->second);
      execMap.erase(it);
    }
    auto now = clock_();
    report->EndTime = now.Wall;
    report->Duration = now.Mono - report->StartMono;
    report->Status = snap.Status;
    if (snap.Status != flow::StatusSuccess) report->Error = snap.Reason;
    std::lock_guard<std::mutex> lock(mu);
    if (currentStage) stages[*currentStage].Executions.push_back(std::move(report));
  }

  static std::string requestText(const Req& req) { return req.String(); }

  static StageReport<Req> newStage(const std::string& name) {
    StageReport<Req> s;
    s.Name = name;
    return s;
  }

  std::chrono::nanoseconds durationLocked(const Instant& now) const {
    return endTime ? endMono_ - startMono_ : now.Mono - startMono_;
  }

  // The status of each request's record in the last stage where it has one.
  std::unordered_map<std::string, std::string> lastStatusesLocked() const {
    std::unordered_map<std::string, std::string> last;
    for (const auto& stage : stages) {
      for (const auto& e : stage.Executions) last.insert_or_assign(e->Request, e->Status);
    }
    return last;
  }

  FinalCounts finalCountsLocked() const {
    auto last = lastStatusesLocked();
    FinalCounts c;
    for (const auto& [req, status] : last) {
      if (status == flow::StatusSuccess) {
        ++c.Success;
      } else if (status == flow::StatusFailed) {
        ++c.Failed;
      } else if (status == flow::StatusCompleted) {
        ++c.Completed;
      } else if (status == flow::StatusCancelled) {
        ++c.Cancelled;
      }
    }
    return c;
  }

  static std::string listing(const StageReport<Req>& stage, std::string_view status, std::string_view title) {
    std::vector<std::shared_ptr<const ExecutionReport<Req>>> picked;
    for (const auto& e : stage.Executions) {
      if (e->Status == status) picked.push_back(e);
    }
    if (picked.empty()) return "";
    sortByIP(picked, [](const auto& e) { return e->Request; });
    std::string out = fmt::format("   {} executions:\n", title);
    for (const auto& e : picked) {
      out += fmt::format("     - {}: {}\n", e->Request,
                         e->Error.empty() ? "No reason provided" : e->Error);
    }
    return out;
  }

  const ClockFunc clock_;
  std::string operationName;
  std::shared_ptr<const OperationMetadata> metadata;
  std::optional<WallClock::time_point> startTime;
  std::optional<WallClock::time_point> endTime;
  std::vector<std::string> expectedStages;
  bool failFastMode = false;
  int32_t totalCount = 0;
  // Guards stages, currentStage, the stage reports, the times, expectedStages
  // and totalCount. Never held together with execMapMu.
  mutable std::mutex mu;
  std::vector<StageReport<Req>> stages;
  std::optional<size_t> currentStage;
  MonoClock::time_point startMono_;
  MonoClock::time_point endMono_;
  // Guards execMap only: the executions that started their current stage
  // and have not ended it, by request text (distinct per host).
  mutable std::mutex execMapMu;
  std::unordered_map<std::string, std::shared_ptr<ExecutionReport<Req>>> execMap;
};

// A reporter whose start time is now. `clock` is the source of "now"; tests
// pass a fixed one.
template <typename Req>
std::shared_ptr<DefaultReporter<Req>> NewDefaultReporter(ClockFunc clock = RealClock) {
  return DefaultReporter<Req>::Create(std::move(clock));
}

}  // namespace orvane::reporter
