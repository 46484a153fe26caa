#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/internal/run_options.h"

namespace orvane::cli::internal {

// The options and arguments of apply-license, filled by the parser before the
// run action starts.
struct ApplyLicenseFlags {
  std::string applyLicenseConfigPath;  // -i/--config
  std::string licenseListFile;         // --license-list-file
  std::string applyLicenseListPath;    // the licence list path, set by the run action
  RunOptionFlags run;                  // --limit, --dry-run
};

// The run action: the licence list path and -i, then onApplyLicense. The path
// is the first positional argument; --license-list-file names it when no
// positional argument is given.
int runApplyLicense(const std::vector<std::string>& args, ApplyLicenseFlags& flags);

// Everything after the required arguments; returns the exit code.
int onApplyLicense(const ApplyLicenseFlags& flags);

}  // namespace orvane::cli::internal
