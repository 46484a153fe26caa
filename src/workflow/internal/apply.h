#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/license_list.h"
#include "flow/flow.h"
#include "reporter/reporter.h"
#include "workflow/internal/request.h"
#include "workflow/internal/token_stage.h"

namespace orvane::workflow::internal {

using ApplyLicenseReq = HostRequest<struct ApplyTag>;

inline constexpr const char* kMatchStageName = "match licenses info";
inline constexpr const char* kApplyStageName = "apply license to Kelmora™ service";
inline constexpr const char* kAPIHandlerKey = "apiHandler";
inline constexpr const char* kLicenseKey = "license";

// One GPU of the host, as the service lists it; absent identifiers are empty.
struct applyLicenseHostHardwareInfo {
  std::string Serial;
  std::string UUID;
};

// The one key to apply, or the reason the host can't get one.
struct licenseMatch {
  std::string license;
  std::string failure;
};

// Finds the licence list entries of the host's GPUs (serial before UUID, a
// GPU counting once) and requires exactly one. Keys never reach the reason.
licenseMatch matchLicenses(const std::vector<applyLicenseHostHardwareInfo>& gpus,
                           const config::LicenseMap& licensesMap);

// The map is shared read-only by every execution of the run.
flow::StageFlow<ApplyLicenseReq, std::string> newApplyLicenseFlow(
    std::shared_ptr<const config::LicenseMap> licensesMap, FleetSSHSettings fleet = {});

struct ApplyLicenseMetadata : reporter::OperationMetadata {
  std::string LicenseFilePath;
  std::string HardwareInfoPath;
  int64_t TotalLicenses = 0;
  int64_t TotalHosts = 0;
  std::chrono::nanoseconds Timeout{0};

  std::string Format() const override;
};

}  // namespace orvane::workflow::internal
