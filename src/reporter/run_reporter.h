#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flow/flow.h"

// The recorder of a run: its stages, their counts and every execution's
// passage, fed through the runner's hooks, and the plain-text report.
namespace orvane::reporter {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

// A reading of both clocks: wall time for printing, monotonic time for spans.
struct Instant {
  WallClock::time_point Wall;
  MonoClock::time_point Mono;
};

// Where the reporter takes "now" from; tests pass a fixed one.
using ClockFunc = std::function<Instant()>;
Instant RealClock();

// A workflow's own block of the report: one or more lines, each ending with a
// newline.
class OperationMetadata {
 public:
  virtual ~OperationMetadata() = default;
  virtual std::string Format() const = 0;
};

// One execution's passage through one stage. It keeps the request's text
// (the host's IP) and none of the request's settings: a record carries only
// what the report shows, so no credential is copied into it.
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
  std::vector<std::shared_ptr<const ExecutionReport>> Executions;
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

// One request's outcome as the run returned it.
struct Outcome {
  std::string Request;  // the request's text
  std::string Status;
  std::string Reason;
};

// The record of one run: stages, their counts and every execution's passage,
// keyed by request text (distinct for every request of a run). Safe to feed
// from the runner's worker threads.
class RunReporter {
 public:
  explicit RunReporter(ClockFunc clock);
  RunReporter(const RunReporter&) = delete;
  RunReporter& operator=(const RunReporter&) = delete;

  // The setters take no lock: call them before the run starts.
  void SetOperationName(std::string name) { operationName_ = std::move(name); }
  void SetMetadata(std::shared_ptr<const OperationMetadata> m) { metadata_ = std::move(m); }
  void SetFailFastMode(bool on) { failFastMode_ = on; }
  void SetTotalCount(int32_t n) { totalCount_ = n; }
  // Announces the stages: a stage report per name, in this order, and any
  // other stage name starting later is a programming error.
  void SetStages(const std::vector<std::string>& names);

  // What the runner's hooks report.
  void StageStarted(const std::string& name, int32_t active, int32_t excluded);
  void StageEnded(const std::string& name, int32_t success, int32_t failed, int32_t completed,
                  int32_t cancelled, int32_t excluded);
  void ExecutionStarted(std::string request);
  void ExecutionEnded(const std::string& request, const std::string& status, const std::string& reason);

  // Records outcomes the run set after the hooks of its last stage (passed
  // hosts that fail-fast cancelled): each whose status is not the final
  // status on record is listed under the last stage that ran. The stage's
  // counts stay those its end hook received.
  void SettleOutcomes(const std::vector<Outcome>& outcomes);

  void Finish();
  // The run's start, and its end once Finish was called.
  std::optional<WallClock::time_point> StartTime() const;
  std::optional<WallClock::time_point> EndTime() const;
  std::chrono::nanoseconds Duration() const;
  int32_t AllExecutionsCount() const;
  FinalCounts TotalExecutions() const;
  // A copy of the stage reports, in stage order.
  std::vector<StageReport> Stages() const;

  // The plain-text report of the run. Changes nothing; may be called before
  // or after Finish.
  std::string GenerateReport() const;

 private:
  std::chrono::nanoseconds durationLocked(const Instant& now) const;
  // The status of each request's record in the last stage where it has one.
  std::unordered_map<std::string, std::string> lastStatusesLocked() const;
  FinalCounts finalCountsLocked() const;

  const ClockFunc clock_;
  std::string operationName_;
  std::shared_ptr<const OperationMetadata> metadata_;
  std::optional<WallClock::time_point> startTime_;
  std::optional<WallClock::time_point> endTime_;
  std::vector<std::string> expectedStages_;
  bool failFastMode_ = false;
  int32_t totalCount_ = 0;
  // Guards stages_, currentStage_, the stage reports, the times,
  // expectedStages_ and totalCount_. Never held together with execMapMu_.
  mutable std::mutex mu_;
  std::vector<StageReport> stages_;
  std::optional<size_t> currentStage_;
  MonoClock::time_point startMono_;
  MonoClock::time_point endMono_;
  // Guards execMap_ only: the executions that started their current stage
  // and have not ended it, by request text.
  mutable std::mutex execMapMu_;
  std::unordered_map<std::string, std::shared_ptr<ExecutionReport>> execMap_;
};

// A run record fed through a runner's hooks. Req needs String(), distinct
// for every request of a run.
template <typename Req>
class DefaultReporter : public RunReporter, public std::enable_shared_from_this<DefaultReporter<Req>> {
  struct Token {};

 public:
  DefaultReporter(Token, ClockFunc clock) : RunReporter(std::move(clock)) {}

  static std::shared_ptr<DefaultReporter> Create(ClockFunc clock) {
    return std::make_shared<DefaultReporter>(Token{}, std::move(clock));
  }

  DefaultReporter& WithOperationName(std::string name) {
    SetOperationName(std::move(name));
    return *this;
  }
  DefaultReporter& WithMetadata(std::shared_ptr<const OperationMetadata> m) {
    SetMetadata(std::move(m));
    return *this;
  }
  DefaultReporter& WithFailFastMode(bool on) {
    SetFailFastMode(on);
    return *this;
  }
  DefaultReporter& WithTotalCount(int32_t n) {
    SetTotalCount(n);
    return *this;
  }
  DefaultReporter& WithStages(const std::vector<std::string>& names) {
    SetStages(names);
    return *this;
  }

  // The hooks keep the reporter alive as long as the runner holds them.
  flow::StageHooks<Req> StageHooks() {
    auto self = this->shared_from_this();
    flow::StageHooks<Req> h;
    h.OnStart = [self](const std::string& stage, int32_t active, int32_t excluded) {
      self->StageStarted(stage, active, excluded);
    };
    h.OnEnd = [self](const std::string& stage, int32_t success, int32_t failed, int32_t completed,
                     int32_t cancelled, int32_t excluded) {
      self->StageEnded(stage, success, failed, completed, cancelled, excluded);
    };
    return h;
  }
  flow::ExecutionHooks<Req> ExecutionHooks() {
    auto self = this->shared_from_this();
    flow::ExecutionHooks<Req> h;
    h.OnExecutionStart = [self](const std::string&, Req req) { self->ExecutionStarted(req.String()); };
    h.OnExecutionEnd = [self](const std::string&, const flow::ExecutionSnapshot<Req>* snap) {
      if (snap) self->ExecutionEnded(snap->Request.String(), snap->Status, snap->Reason);
    };
    return h;
  }
};

// A reporter whose start time is now. `clock` is the source of "now"; tests
// pass a fixed one.
template <typename Req>
std::shared_ptr<DefaultReporter<Req>> NewDefaultReporter(ClockFunc clock = RealClock) {
  return DefaultReporter<Req>::Create(std::move(clock));
}

}  // namespace orvane::reporter
