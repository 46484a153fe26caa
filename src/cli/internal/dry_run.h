#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "reporter/run_plan.h"

namespace orvane::cli::internal {

// The plan of a run that is not made: the command and its options, the
// hosts, the groups of hosts sharing their settings, the hosts missing from
// known_hosts and the time limits. Lines fit 80 columns (a path longer than
// a line stays whole); each is coloured as a whole.
std::vector<std::string> DryRunPlan(const reporter::RunPlan& plan, const config::Configuration& configs);

// Prints the plan, logs the dry run and returns the exit code 0. No host is
// contacted and no file is written.
int RunDryRun(const reporter::RunPlan& plan, const config::Configuration& configs);

}  // namespace orvane::cli::internal
