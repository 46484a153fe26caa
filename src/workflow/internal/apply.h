#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "flow/flow.h"
#include "reporter/run_plan.h"
#include "reporter/run_reporter.h"
#include "workflow/internal/request.h"
#include "workflow/internal/store_keys.h"
#include "workflow/internal/token_stage.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

using ApplyLicenseReq = HostRequest<struct ApplyTag>;

inline constexpr const char* kMatchStageName = "match licenses info";
inline constexpr const char* kApplyStageName = "apply license to Kelmora™ service";

// The one key to apply, or the reason the host can't get one.
struct LicenseMatch {
  std::string license;
  std::string failure;
  // The identifiers of the GPUs found in the list, in GPU order; never keys.
  std::vector<std::string> identifiers;
};

// The identifiers each host's GPUs matched in the licence list, and every
// identifier of the GPUs the hosts listed, filled by the matching stages of
// a run (from pool workers).
class MatchedIdentifiers {
 public:
  void Record(const std::string& ip, std::vector<std::string> ids,
              const std::vector<applyLicenseHostHardwareInfo>& gpus);
  std::map<std::string, std::vector<std::string>> ByHost() const;
  ListedGPUs Listed() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> byHost_;
  ListedGPUs listed_;
};

// Finds the licence list entries of the host's GPUs (serial before UUID, a
// GPU counting once) and requires exactly one. Keys never reach the reason.
LicenseMatch matchLicenses(const std::vector<applyLicenseHostHardwareInfo>& gpus,
                           const config::LicenseMap& licensesMap);

// The map is shared read-only by every execution of the run.
// `matched`, when given, learns the identifiers each host matched.
flow::StageFlow<ApplyLicenseReq, std::string> newApplyLicenseFlow(
    std::shared_ptr<const config::LicenseMap> licensesMap, const FleetSSHSettings& fleet = {},
    std::shared_ptr<MatchedIdentifiers> matched = nullptr);

struct ApplyLicenseMetadata : reporter::OperationMetadata {
  std::string LicenseFilePath;
  // Printed in the report when set. The driver never sets it; a caller that
  // applies from a collected file may (the report tests do).
  std::string HardwareInfoPath;
  int64_t TotalLicenses = 0;
  int64_t TotalHosts = 0;
  std::chrono::nanoseconds Timeout{0};
  // The host limit as given; empty for none.
  std::string Limit;
  // "NAME (ADDR:PORT): HOSTS" for each jump host the hosts go through.
  std::vector<std::string> Bastions{};

  std::string Format() const override;
};

// The report's block for a run of `plan` (which holds this command's part)
// over `totalHosts` hosts: the one place the plan's facts become the
// record's fields.
ApplyLicenseMetadata applyLicenseMetadata(const reporter::RunPlan& plan, int64_t totalHosts);

}  // namespace orvane::workflow::internal
