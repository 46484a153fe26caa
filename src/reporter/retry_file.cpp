/*
 * Picks the failed and cancelled hosts out of a run record, in record order, and writes them as
 * the retry list.
 */
#include "reporter/results_json.h"

namespace orvane::reporter {

std::vector<std::string> RunRecord::Unfinished() const {
  std::vector<std::string> out;
  for (const auto& h : Hosts) {
    if (h.Status == flow::StatusFailed || h.Status == flow::StatusCancelled) out.push_back(h.IP);
  }
  return out;
}

void RunRecord::SetIDs(const std::map<std::string, std::vector<std::string>>& ids) {
  for (auto& h : Hosts) {
    auto it = ids.find(h.IP);
    // A host missing from the map ends with an empty list, so IDs from an earlier call don't
    // survive.
    h.IDs = it == ids.end() ? std::vector<std::string>{} : it->second;
  }
}

std::string RetryFileText(const RunRecord& record) {
  std::string out;
  for (const auto& ip : record.Unfinished()) out += ip + "\n";
  return out;
}

}  // namespace orvane::reporter
