#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "config/config.h"

namespace orvane::cli::internal {

// The options both fleet commands share beyond -i.
struct RunOptionFlags {
  std::string limit;        // --limit LIST or @FILE
  bool limitGiven = false;  // set by the run action: an empty --limit is an error
  bool dryRun = false;      // --dry-run
};

class CommandTree;

// Registers --limit and --dry-run on a fleet command.
void addRunOptions(CommandTree& tree, CLI::App* cmd, RunOptionFlags& flags);

// Notes whether --limit was given, from the parsed command.
void noteRunOptions(const CLI::App& cmd, RunOptionFlags& flags);

// The parsed --limit into `out` (left empty when the option was not given).
// A bad list is logged and printed as a red "Error: ..." line; returns false
// then, and the command exits with 2.
bool parseLimitOption(const RunOptionFlags& flags, std::optional<config::HostLimit>& out);

}  // namespace orvane::cli::internal
