/*
 * Registers, notes and checks the options the fleet commands share. The order matters:
 * addRunOptions binds the fields before parsing, noteRunOptions reads the parsed command, and
 * checkRunOptions relies on the limitGiven it set. The parser writes into the flags by reference,
 * so they must outlive the parse.
 */
#include "cli/internal/run_options.h"

#include <fmt/format.h>

#include "base/host_text.h"

#include "cli/internal/command_tree.h"
#include "cli/internal/console.h"
#include "cli/internal/utils.h"
#include "color/color.h"
#include "log/log.h"

namespace orvane::cli::internal {

void addRunOptions(CommandTree& tree, CLI::App* cmd, RunOptionFlags& flags) {
  CLI::Option* limit =
      cmd->add_option("--limit", flags.limit,
                      "Only run on the inventory hosts matching LIST: comma-separated addresses or ranges, "
                      "or @FILE with one per line")
          ->type_name("LIST")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  tree.SetCompletionAtFile(limit);
  // default_str only sets the text shown in the help; the value used without the option is the
  // field's own initialiser, so both must name the same constant. Given twice, as 5 and then 9,
  // the option yields 9.
  cmd->add_option("--concurrency", flags.concurrency,
                  fmt::format("Work on at most N hosts at once ({}-{})", kMinConcurrency, kMaxConcurrency))
      ->type_name(kTypeInt)
      ->default_str(std::to_string(flow::kDefaultPoolSize))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cmd->add_flag("--dry-run", flags.dryRun,
                "Check every input and print the plan of the run without contacting any host")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void noteRunOptions(const CLI::App& cmd, RunOptionFlags& flags) {
  flags.limitGiven = isFlagProvided(cmd, "limit");
}

bool checkRunOptions(const RunOptionFlags& flags, std::optional<config::HostLimit>& out) {
  out.reset();
  // Both ends are allowed: 1 and 200 pass, 0 and 201 are refused.
  if (flags.concurrency < kMinConcurrency || flags.concurrency > kMaxConcurrency) {
    Println(color::Red(
        fmt::format("Error: --concurrency must be between {}-{}", kMinConcurrency, kMaxConcurrency)));
    return false;
  }
  // The test is on the option's presence, not its text, so an empty --limit still reaches the
  // parser.
  if (!flags.limitGiven) return true;
  auto limit = config::ParseLimit(flags.limit);
  if (!limit) {
    // A rejected entry is logged by its place and length only, and a list
    // given inline not at all: either may be the line of a secret.
    const base::Error& err = limit.error();
    const std::optional<base::Error> cause = err.cause();
    log::Attrs attrs = {{"error", base::Is(err, config::errLimitEntryRejected) && cause ? *cause : err}};
    if (flags.limit.starts_with('@')) attrs.push_back({"limit", base::EscapeHostText(flags.limit)});
    log::Instance().Error("Invalid host limit", std::move(attrs));
    printError(err.message());
    return false;
  }
  out = std::move(limit).value();
  return true;
}

}  // namespace orvane::cli::internal
