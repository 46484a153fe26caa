#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "config/config.h"
#include "flow/flow.h"

namespace orvane::cli::internal {

// The options both fleet commands share beyond -i.
struct RunOptionFlags {
  std::string limit;        // --limit LIST or @FILE
  bool limitGiven = false;  // set by the run action: an empty --limit is an error
  bool dryRun = false;      // --dry-run
  // --concurrency: hosts worked on at once.
  int64_t concurrency = flow::kDefaultPoolSize;
};

// The range of --concurrency: one host at a time, up to every host a run
// may have.
inline constexpr int64_t kMinConcurrency = 1;
inline constexpr int64_t kMaxConcurrency = 200;

class CommandTree;

// Registers --limit, --concurrency and --dry-run on a fleet command.
void addRunOptions(CommandTree& tree, CLI::App* cmd, RunOptionFlags& flags);

// Notes whether --limit was given, from the parsed command.
void noteRunOptions(const CLI::App& cmd, RunOptionFlags& flags);

// Checks --concurrency, then parses --limit into `out` (left empty when the
// option was not given). A bad value or list is printed as a red
// "Error: ..." line (a bad list is logged too); returns false then, and the
// command exits with 2.
bool checkRunOptions(const RunOptionFlags& flags, std::optional<config::HostLimit>& out);

}  // namespace orvane::cli::internal
