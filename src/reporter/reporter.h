#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "flow/flow.h"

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

// The sort key of a request text: the 4 bytes of an IPv4 address (also when
// written IPv4-mapped), the 16 bytes of another IPv6 address, or else the
// text's own bytes. Keys compare as unsigned byte strings (std::string's
// operator< does), so "10.0.0.2" < "10.0.0.10" < "192.168.1.5" and "db1"
// sorts after "100.0.0.1".
std::string ipToSortable(std::string_view text);

// Sorts items ascending by ipToSortable of `text(item)`.
template <typename T, typename TextOf>
void sortByIP(std::vector<T>& items, TextOf text) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) keyed.emplace_back(ipToSortable(text(it)), std::move(it));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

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

// The caveat that ends the reason of a host whose licence key went out and
// got no answer that says what became of it.
inline constexpr std::string_view kLicenceMayBeApplied = "the licence may have been applied";

// The caveat with how many times the key went out: "the licence may have
// been applied (sent 4 times)"; the service may have taken each.
std::string LicenceMayBeAppliedCaveat(int sent);

// True when the reason ends with the caveat, with or without its count.
bool EndsWithLicenceCaveat(std::string_view reason);

// How one host ended, as the run returned it, with where and how long.
struct HostRecord {
  std::string IP;
  std::string Status;
  std::string Reason;
  // The last stage that holds a record of the host; empty when it reached
  // none (a run stopped before its first stage).
  std::string Stage;
  // The time its stage processes took, summed over the stages.
  std::chrono::nanoseconds Duration{0};
  // The GPU identifiers the host gave the run (collected, or matched).
  std::vector<std::string> IDs;
  // The reason ends with the licence caveat: the host must be checked
  // before a licence is applied to it again.
  bool LicenceMayBeApplied = false;
};

// What a script needs of a finished run, without any credential.
struct RunRecord {
  std::string Operation;
  std::optional<WallClock::time_point> Start;
  std::optional<WallClock::time_point> End;
  std::chrono::nanoseconds Duration{0};
  int32_t Total = 0;
  FinalCounts Counts;
  // In the order of the outcomes given (the run's requests, by IP).
  std::vector<HostRecord> Hosts;

  // The hosts that failed or were cancelled, in order.
  std::vector<std::string> Unfinished() const;
  // Sets each host's IDs from `ids`, keyed by IP.
  void SetIDs(const std::map<std::string, std::vector<std::string>>& ids);
};

// The record of a finished run: the reporter's times and counts, and per
// outcome its status and reason with the stage and time the reporter saw.
RunRecord MakeRunRecord(const RunReporter& reporter, std::string operation,
                        const std::vector<Outcome>& outcomes);

// One command parameter of the results file: a text, a number, a switch, a
// list of texts, or null for an option that was not given.
using ParameterValue = std::variant<std::nullptr_t, std::string, int64_t, bool, std::vector<std::string>>;
using Parameters = std::vector<std::pair<std::string, ParameterValue>>;

// One fleet run as its command planned it, built once by the command: the
// dry run shows it, the results file records it, and the report's
// parameters block says its facts in the same words.
struct RunPlan {
  std::string Command;  // "collect-hardware-info" or "apply-license"
  std::string Inventory;
  // --limit as given; nothing without one.
  std::optional<std::string> Limit;
  // Seconds for the whole run, 0 or less for none; defaulted when the
  // inventory does not set it.
  int64_t OperationTimeout = 0;
  bool OperationTimeoutDefaulted = false;
  // collect-hardware-info
  std::string Output;
  bool AllGPUs = false;
  int64_t Slot = 0;
  std::vector<std::string> Models;
  std::string IDField;
  // apply-license
  std::string LicenseList;
  int64_t Licenses = 0;
};

// The words of one fact, as the report's parameters block has them.
std::string GPUSelectionText(bool allGPUs);                           // "All GPUs per host"
std::string SlotFilterText(int64_t slot);                             // "PCIe Bus ID = 3"
std::string ModelFilterText(const std::vector<std::string>& models);  // "None (all models)"

// The plan's options as label and value, in the report's words where the
// report says the same fact: the head of a dry run's plan.
std::vector<std::pair<std::string, std::string>> PlanFacts(const RunPlan& plan);
// The plan as the results file's parameters.
Parameters PlanParameters(const RunPlan& plan);

// Bumped whenever a field changes meaning or goes away; new fields may be
// added within one version.
inline constexpr int kResultsSchema = 1;

// A row of the licence list that no GPU of the run's hosts matched.
struct UnusedLicenseRow {
  int Row = 0;  // the rows after the header count from 1
  std::string ID;
};

struct ResultsDocument {
  std::string Command;  // "collect-hardware-info" or "apply-license"
  Parameters Params;
  // The key under which each host's IDs go: "ids" or "matched_ids".
  std::string IDsKey;
  RunRecord Record;
  // Apply runs only: written as "unused_license_rows".
  std::optional<std::vector<UnusedLicenseRow>> UnusedLicenseRows;
};

// The results of a run as one JSON document, ending with a newline. Text
// that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string ResultsJSON(const ResultsDocument& doc);

// The hosts that did not finish, one IP per line; empty when every host
// succeeded or completed.
std::string RetryFileText(const RunRecord& record);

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
