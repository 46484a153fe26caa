#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace orvane::cli::internal {

// One option of the command as the plan shows it ("Inventory", "config.yml").
struct PlanOption {
  std::string label;
  std::string value;
};

// The plan of a run that is not made: the command and its options, the
// hosts, the groups of hosts sharing their settings, the hosts missing from
// known_hosts and the time limits. Lines fit 80 columns (a path longer than
// a line stays whole); each is coloured as a whole.
std::vector<std::string> DryRunPlan(const std::string& command, const std::vector<PlanOption>& options,
                                    const config::Configuration& configs);

// Prints the plan, logs the dry run and returns the exit code 0. No host is
// contacted and no file is written.
int RunDryRun(const std::string& command, const std::vector<PlanOption>& options,
              const config::Configuration& configs);

}  // namespace orvane::cli::internal
