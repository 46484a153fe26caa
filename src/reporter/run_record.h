#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/run_plan.h"
#include "reporter/run_reporter.h"

// What a script reads of a finished run: each host's end, the results file
// and the retry list.
namespace orvane::reporter {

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
  // The jump host it was reached through; empty when dialled directly.
  std::string Bastion{};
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
  // The jump host of each host that went through one, by address.
  void SetBastions(const std::map<std::string, std::string>& bastions);
};

// The record of a finished run: the reporter's times and counts, and per
// outcome its status and reason with the stage and time the reporter saw.
RunRecord MakeRunRecord(const RunReporter& reporter, std::string operation,
                        const std::vector<Outcome>& outcomes);

// Bumped whenever a field changes meaning or goes away; new fields may be
// added within one version.
inline constexpr int kResultsSchema = 1;

// A row of the licence list that no GPU of the run's hosts matched.
struct UnusedLicenseRow {
  int Row = 0;  // the rows after the header count from 1
  std::string ID;
};

// The results file of a run: its plan gives the command, the parameters and
// the key of each host's IDs ("ids" to collect, "matched_ids" to apply).
struct ResultsDocument {
  RunPlan Plan;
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

}  // namespace orvane::reporter
