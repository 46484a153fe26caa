#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config/config.h"
#include "reporter/run_record.h"

namespace orvane::cli::internal {

// The retry file a run wrote, and how many hosts it lists.
struct RetryHint {
  std::string path;
  size_t hosts = 0;
};

// The results file beside a report: its path with ".json" for ".txt".
std::string resultsPathFor(const std::string& reportPath);

// Writes the run's results beside its report (same name, .json) and, when
// some host failed or was cancelled, the list of those hosts (.retry). Both
// replace their file atomically; a failure is a warning only.
std::optional<RetryHint> saveResults(const std::string& reportPath, const reporter::ResultsDocument& doc);

// One yellow line, when hosts presented keys that differ from the
// known_hosts file: what to check, and how to replace the keys.
void printHostKeyAdvice(const reporter::RunRecord& record, const config::Configuration& configs);

// The closing yellow line naming the retry file, when there is one.
void printRetryHint(const std::optional<RetryHint>& hint);

}  // namespace orvane::cli::internal
