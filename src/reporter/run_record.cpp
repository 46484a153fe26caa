/*
 * Joins what the reporter saw with the outcomes the run returned, giving one record per outcome.
 * Status and reason come from the outcome, stage and time from the reporter's execution records,
 * matched by request text. IDs and bastions are filled in afterwards through the setters, matched
 * by IP.
 */
#include "reporter/run_record.h"

#include <fmt/format.h>

namespace orvane::reporter {

std::vector<std::string> RunRecord::Unfinished() const {
  std::vector<std::string> out;
  for (const auto& h : Hosts) {
    if (h.Status == flow::StatusFailed || h.Status == flow::StatusCancelled) out.push_back(h.IP);
  }
  return out;
}

void RunRecord::SetBastions(const std::map<std::string, std::string>& bastions) {
  for (HostRecord& h : Hosts) {
    // A host missing from the map keeps the bastion it has, whereas SetIDs clears the list of such
    // a host.
    if (auto it = bastions.find(h.IP); it != bastions.end()) h.Bastion = it->second;
  }
}

void RunRecord::SetIDs(const std::map<std::string, std::vector<std::string>>& ids) {
  for (auto& h : Hosts) {
    auto it = ids.find(h.IP);
    h.IDs = it == ids.end() ? std::vector<std::string>{} : it->second;
  }
}

RunRecord MakeRunRecord(const RunReporter& reporter, std::string operation,
                        const std::vector<Outcome>& outcomes) {
  RunRecord record;
  record.Operation = std::move(operation);
  // Each getter is a separate read of the reporter, so the run must be over for times and counts
  // to agree; the end is unset before Finish.
  record.Start = reporter.StartTime();
  record.End = reporter.EndTime();
  record.Duration = reporter.Duration();
  record.Total = reporter.AllExecutionsCount();
  record.Counts = reporter.TotalExecutions();
  std::map<std::string, HostRecord> seen;
  for (const auto& stage : reporter.Stages()) {
    for (const auto& e : stage.Executions) {
      HostRecord& h = seen[e->Request];
      // Stages come in order, so the last one with a record of the host wins, while durations add
      // up: 2 s and then 3 s give 5 s.
      h.Stage = stage.Name;
      h.Duration += e->Duration;
    }
  }
  for (const auto& o : outcomes) {
    // A request without any execution record gets a fresh entry here, with an empty stage and zero
    // duration.
    HostRecord h = seen[o.Request];
    h.IP = o.Request;
    h.Status = o.Status;
    h.Reason = o.Reason;
    h.LicenceMayBeApplied = EndsWithLicenceCaveat(h.Reason);
    record.Hosts.push_back(std::move(h));
  }
  return record;
}

std::string LicenceMayBeAppliedCaveat(int sent) {
  if (sent <= 0) return std::string(kLicenceMayBeApplied);
  if (sent == 1) return fmt::format("{} (sent once)", kLicenceMayBeApplied);
  return fmt::format("{} (sent {} times)", kLicenceMayBeApplied, sent);
}

bool EndsWithLicenceCaveat(std::string_view reason) {
  // The mark includes the "; " separator, so a reason made of the caveat alone doesn't match.
  const std::string mark = fmt::format("; {}", kLicenceMayBeApplied);
  const auto at = reason.rfind(mark);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = reason.substr(at + mark.size());
  // After the last mark only nothing or a count may follow, such as " (sent 4 times)". A further
  // ";" means that more text was appended, so the caveat no longer ends the reason.
  return rest.empty() ||
         (rest.starts_with(" (sent ") && rest.ends_with(")") && rest.find(';') == std::string_view::npos);
}

std::string RetryFileText(const RunRecord& record) {
  std::string out;
  for (const auto& ip : record.Unfinished()) out += ip + "\n";
  return out;
}

}  // namespace orvane::reporter
