#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reporter/default.h"
#include "reporter/report_text.h"

namespace orvane::reporter {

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
template <typename Req>
RunRecord MakeRunRecord(const DefaultReporter<Req>& reporter, std::string operation,
                        const std::vector<typename DefaultReporter<Req>::Outcome>& outcomes) {
  RunRecord record;
  record.Operation = std::move(operation);
  record.Start = reporter.StartTime();
  record.End = reporter.EndTime();
  record.Duration = reporter.Duration();
  record.Total = reporter.AllExecutionsCount();
  record.Counts = reporter.TotalExecutions();
  std::map<std::string, HostRecord> seen;
  for (const auto& stage : reporter.Stages()) {
    for (const auto& e : stage.Executions) {
      HostRecord& h = seen[e->Request];
      h.Stage = stage.Name;
      h.Duration += e->Duration;
    }
  }
  for (const auto& o : outcomes) {
    HostRecord h = seen[o.Request];
    h.IP = o.Request;
    h.Status = o.Status;
    h.Reason = o.Reason;
    record.Hosts.push_back(std::move(h));
  }
  return record;
}

}  // namespace orvane::reporter
