#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/internal/apply_license.h"
#include "cli/internal/collect_hardware_info.h"
#include "config/config.h"
#include "reporter/run_plan.h"

namespace orvane::cli::internal {

// The plan of each fleet command, built once from its options, its filter
// and the checked inventory: the dry run, the console's selection lines, the
// workflow's report and the results file render it.
reporter::RunPlan collectPlan(const CollectHardwareInfoFlags& flags,
                              const std::vector<std::string>& modelNames,
                              const config::Configuration& configs);
reporter::RunPlan applyPlan(const ApplyLicenseFlags& flags, size_t licenses,
                            const config::Configuration& configs);

}  // namespace orvane::cli::internal
