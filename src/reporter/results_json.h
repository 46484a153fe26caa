#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "reporter/run_record.h"

namespace orvane::reporter {

// One command parameter of the results file: a text, a number, a switch, a
// list of texts, or null for an option that was not given.
using ParameterValue = std::variant<std::nullptr_t, std::string, int64_t, bool, std::vector<std::string>>;
using Parameters = std::vector<std::pair<std::string, ParameterValue>>;

// Bumped whenever a field changes meaning or goes away; new fields may be
// added within one version.
inline constexpr int kResultsSchema = 1;

struct ResultsDocument {
  std::string Command;  // "collect-hardware-info" or "apply-license"
  Parameters Params;
  // The key under which each host's IDs go: "ids" or "matched_ids".
  std::string IDsKey;
  RunRecord Record;
};

// The results of a run as one JSON document, ending with a newline. Text
// that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string ResultsJSON(const ResultsDocument& doc);

// "2026-01-22T11:40:42.125+01:00": local time with milliseconds and the
// zone offset (RFC 3339).
std::string formatRFC3339(WallClock::time_point t);

// The hosts that did not finish, one IP per line; empty when every host
// succeeded or completed.
std::string RetryFileText(const RunRecord& record);

}  // namespace orvane::reporter
