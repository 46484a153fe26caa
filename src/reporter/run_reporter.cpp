/*
 * Records a run as the runner's hooks report it and derives the duration, the final counts and the
 * text report from that record. An execution in flight lives in a map under its own mutex; when it
 * ends, its report moves to the list of the stage then running. Settled outcomes are appended to
 * the last started stage. No final status is stored: the counts come from walking the stages in
 * order, where a request's later report replaces its earlier one.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "base/text.h"
#include "reporter/internal/report_text.h"
#include "reporter/run_reporter.h"
#include "settings/settings.h"

namespace orvane::reporter {

namespace {

StageReport newStage(const std::string& name) {
  StageReport s;
  s.Name = name;
  return s;
}

}  // namespace

RunReporter::RunReporter(ClockFunc clock) : clock_(std::move(clock)) {
  auto now = clock_();
  startTime_ = now.Wall;
  startMono_ = now.Mono;
}

// Calling this again drops the stage reports recorded so far, with their executions.
void RunReporter::SetStages(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  expectedStages_ = names;
  stages_.clear();
  for (const auto& n : names) stages_.push_back(newStage(n));
  currentStage_.reset();
}

void RunReporter::StageStarted(const std::string& name, int32_t active, int32_t excluded) {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<size_t> index;
  for (size_t i = 0; i < stages_.size(); ++i) {
    if (stages_[i].Name == name) {
      index = i;
      break;
    }
  }
  // Without announced stages the list grows as stages start, so its order is the order of their
  // first start.
  if (!index) {
    if (!expectedStages_.empty()) {
      // Announced names come from the same flow, so a stranger is a bug.
      throw std::logic_error(fmt::format("unexpected stage '{}' encountered. Expected stages: {}", name,
                                         base::FormatList(expectedStages_)));
    }
    stages_.push_back(newStage(name));
    index = stages_.size() - 1;
  }
  // A stage that starts a second time gets a new start and total but keeps the executions already
  // listed under it.
  auto& stage = stages_[*index];
  stage.StartTime = now.Wall;
  stage.StartMono = now.Mono;
  stage.TotalCount = active + excluded;
  currentStage_ = index;
}

void RunReporter::StageEnded(const std::string& name, int32_t success, int32_t failed, int32_t completed,
                             int32_t cancelled, int32_t excluded) {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // An end for a stage that is not the current one is ignored, so its times and counts stay as
  // they were.
  if (!currentStage_ || stages_[*currentStage_].Name != name) return;
  auto& stage = stages_[*currentStage_];
  stage.EndTime = now.Wall;
  stage.Duration = now.Mono - stage.StartMono;
  stage.SuccessCount = success;
  stage.FailedCount = failed;
  stage.CompletedCount = completed;
  stage.CancelledCount = cancelled;
  stage.ExcludedCount = excluded;
  currentStage_.reset();
}

void RunReporter::ExecutionStarted(std::string request) {
  auto now = clock_();
  auto report = std::make_shared<ExecutionReport>();
  report->Request = std::move(request);
  report->StartTime = now.Wall;
  report->StartMono = now.Mono;
  std::lock_guard<std::mutex> lock(execMapMu_);
  auto key = report->Request;
  // A second start of the same request replaces its unfinished report.
  execMap_.insert_or_assign(std::move(key), std::move(report));
}

void RunReporter::ExecutionEnded(const std::string& request, const std::string& status,
                                 const std::string& reason) {
  std::shared_ptr<ExecutionReport> report;
  {
    std::lock_guard<std::mutex> lock(execMapMu_);
    auto it = execMap_.find(request);
    if (it == execMap_.end()) return;
    // Once it is out of the map, this thread alone holds the report and can fill it without a
    // lock. A second end for the same request finds nothing and returns above.
    report = std::move(it->second);
    execMap_.erase(it);
  }
  auto now = clock_();
  report->EndTime = now.Wall;
  report->Duration = now.Mono - report->StartMono;
  report->Status = status;
  if (status != flow::StatusSuccess) report->Error = reason;
  std::lock_guard<std::mutex> lock(mu_);
  // The report goes to the stage running now, so executions must end before StageEnded; with no
  // current stage the report is dropped.
  if (currentStage_) stages_[*currentStage_].Executions.push_back(std::move(report));
}

void RunReporter::SettleOutcomes(const std::vector<Outcome>& outcomes) {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // The last in list order, not by time: of A, B and C with A and B started, it is B.
  StageReport* lastStarted = nullptr;
  for (auto& stage : stages_) {
    if (stage.StartTime) lastStarted = &stage;
  }
  if (!lastStarted) return;
  auto last = lastStatusesLocked();
  for (const auto& o : outcomes) {
    auto it = last.find(o.Request);
    // A host recorded as success whose outcome is cancelled gets a second report here. Appended
    // after the first, it is the one that counts.
    if (it != last.end() && it->second == o.Status) continue;
    auto report = std::make_shared<ExecutionReport>();
    report->Request = o.Request;
    report->StartTime = now.Wall;
    // Both times are equal and Duration stays zero, so a settled report adds nothing to the time
    // the host took.
    report->EndTime = now.Wall;
    report->StartMono = now.Mono;
    report->Status = o.Status;
    if (o.Status != flow::StatusSuccess) report->Error = o.Reason;
    lastStarted->Executions.push_back(std::move(report));
  }
}

void RunReporter::Finish() {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  endTime_ = now.Wall;
  endMono_ = now.Mono;
}

std::optional<WallClock::time_point> RunReporter::StartTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return startTime_;
}

std::optional<WallClock::time_point> RunReporter::EndTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endTime_;
}

std::chrono::nanoseconds RunReporter::Duration() const {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  return durationLocked(now);
}

int32_t RunReporter::AllExecutionsCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return totalCount_;
}

FinalCounts RunReporter::TotalExecutions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finalCountsLocked();
}

std::vector<StageReport> RunReporter::Stages() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copied lists share their execution reports, which are const once listed, so a caller can
  // read them without the lock.
  return stages_;
}

std::string RunReporter::GenerateReport() const {
  auto now = clock_();
  internal::ReportSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snap.Version = settings::Version;
    snap.Operation = operationName_;
    // Format runs under mu_, which is not recursive, so it must not call back into this reporter's
    // locking methods.
    if (metadata_) snap.Metadata = metadata_->Format();
    snap.StartTime = startTime_;
    snap.EndTime = endTime_;
    snap.Duration = durationLocked(now);
    snap.TotalCount = totalCount_;
    snap.Counts = finalCountsLocked();
    snap.FailFastMode = failFastMode_;
    snap.Stages = stages_;
  }
  // Formatting works on the snapshot after the lock is released, so hooks wait only while it is
  // filled.
  return internal::FormatReport(snap);
}

std::chrono::nanoseconds RunReporter::durationLocked(const Instant& now) const {
  // Started at 10 s and read at 25 s, a running run gives 15 s; once finished at 40 s it gives 30
  // s however late it is read.
  return endTime_ ? endMono_ - startMono_ : now.Mono - startMono_;
}

std::unordered_map<std::string, std::string> RunReporter::lastStatusesLocked() const {
  std::unordered_map<std::string, std::string> last;
  for (const auto& stage : stages_) {
    for (const auto& e : stage.Executions) last.insert_or_assign(e->Request, e->Status);
  }
  return last;
}

FinalCounts RunReporter::finalCountsLocked() const {
  FinalCounts c;
  // A request with no report, or with a status other than these four, is counted nowhere, so the
  // sum can be below the total count.
  for (const auto& [req, status] : lastStatusesLocked()) {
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

}  // namespace orvane::reporter
