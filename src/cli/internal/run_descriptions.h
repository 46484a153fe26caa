#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/internal/apply_license.h"
#include "cli/internal/collect_hardware_info.h"
#include "cli/internal/dry_run.h"
#include "reporter/reporter.h"

namespace orvane::cli::internal {

// How each fleet command describes its options: as lines of a dry run's
// plan, and as the parameters of its results file.
std::vector<PlanOption> collectPlanOptions(const CollectHardwareInfoFlags& flags,
                                           const std::vector<std::string>& modelNames);
reporter::Parameters collectParameters(const CollectHardwareInfoFlags& flags,
                                       const std::vector<std::string>& modelNames, int64_t operationTimeout);
std::vector<PlanOption> applyPlanOptions(const ApplyLicenseFlags& flags, size_t licenses);
reporter::Parameters applyParameters(const ApplyLicenseFlags& flags, size_t licenses,
                                     int64_t operationTimeout);

}  // namespace orvane::cli::internal
