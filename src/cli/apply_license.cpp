/*
 * Registers the apply-license command and runs it. The parser fills a shared flags record,
 * runApplyLicense settles the two input paths, and onApplyLicense works through the rest in a
 * fixed order: inventory, license list and records folders are checked before the working folder
 * is locked and the workflow starts. A dry run leaves after those checks, without the lock. After
 * a real run the report is saved first, because the results and retry files are derived from its
 * path.
 */
#include "cli/internal/apply_license.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/host_text.h"
#include "cli/internal/command_tree.h"
#include "cli/internal/console.h"
#include "cli/internal/dry_run.h"
#include "cli/internal/exit_codes.h"
#include "cli/internal/interrupt.h"
#include "cli/internal/run_descriptions.h"
#include "cli/internal/run_results.h"
#include "cli/internal/utils.h"
#include "color/color.h"
#include "config/config.h"
#include "log/log.h"
#include "workflow/workflow.h"

namespace orvane::cli::internal {
namespace {

// Help prints this above the usage text, where Usage lists the flags from the registered options;
// a new flag needs words here only if its effect has to be explained.
constexpr const char* kLong = R"(Apply licenses read from a CSV file to the devices named by the inventory
configuration.

The CSV file holds GPU identifiers (serial numbers) and their license keys;
the inventory names the target devices and their connection settings.

Examples:
  orvane-provision apply-license licenses.csv -i config.yml
  orvane-provision apply-license /path/to/licenses.csv -i /path/to/inventory.yml
  orvane-provision apply-license licenses.csv -i config.yml --dry-run
  orvane-provision apply-license licenses.csv -i config.yml --limit @reports/<stem>.retry

With --dry-run every input is checked and the plan printed; no host is
contacted. --limit LIST keeps the inventory hosts matching LIST (addresses or
ranges, comma-separated, or @FILE with one per line). Each run writes
reports/<stem>.json beside its report and, when some host did not finish,
reports/<stem>.retry with those hosts.

CSV file columns:
  GPU Serial Number/UUID   the GPU identifier
  License Key              the license key to apply to that GPU)";

// "rows 1 and 4", "rows 2, 5 and 6".
std::string rowList(const std::vector<int>& rows) {
  std::string out = "rows ";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The separator goes before every row but the first. For {2, 5, 6}, i = 1 adds ", 5", and i =
    // 2, where i + 1 equals the size, adds " and 6".
    if (i > 0) out += i + 1 == rows.size() ? " and " : ", ";
    out += std::to_string(rows[i]);
  }
  return out;
}

// What the operator should know of the list before any host is contacted:
// keys listed for several GPUs, and a list that holds no licence at all.
void warnLicenseList(const std::string& path, const config::LicenseList& list) {
  const std::string shown = base::EscapeHostText(path);
  if (!list.SharedKeys.empty()) {
    // One text for each shared key, made of its row numbers; the warning points to the rows and
    // leaves the keys themselves out of the log and the terminal.
    std::vector<std::string> groups;
    groups.reserve(list.SharedKeys.size());
    for (const auto& rows : list.SharedKeys) groups.push_back(rowList(rows));
    const size_t keys = list.SharedKeys.size();
    log::Instance().Warn("License keys listed for more than one GPU",
                         {{"path", shown}, {"keys", static_cast<int64_t>(keys)}});
    Println(color::Yellow(fmt::format(
        "Warning: {}: {} listed for more than one GPU: {}; every host whose GPU matches one gets it", shown,
        keys == 1 ? "one licence key is" : fmt::format("{} licence keys are each", keys),
        base::JoinListed(groups, "; "))));
  }
  // An empty list is a warning and not a refusal: the caller goes on with the run.
  if (list.Map.empty()) {
    log::Instance().Warn("License list holds no license", {{"path", shown}});
    Println(
        color::Yellow(fmt::format("Warning: {} holds no licence: it needs the header row \"{},{}\" and a "
                                  "row for each GPU; no host can match",
                                  shown, config::kIdentifierHeader, config::kLicenseHeader)));
  }
}

// After the run: the rows that no GPU of the run's hosts matched, counted
// here and listed in the results file.
std::vector<reporter::UnusedLicenseRow> reportUnusedRows(const config::LicenseList& list,
                                                         const workflow::ListedGPUs& listed, size_t hosts,
                                                         const std::string& resultsPath) {
  std::vector<reporter::UnusedLicenseRow> out;
  for (const config::LicenseRow& row : config::UnusedRows(list, listed.IDs))
    out.push_back({row.Number, row.ID});
  // With no unused row nothing is printed, but the caller still records the empty list in the
  // results, which differs from the nullopt that a collect run stores.
  if (out.empty()) return out;
  std::string unlisted;
  // A row may be unmatched just because its host never listed its GPUs, so the message says how
  // many did not: 10 hosts with 8 listed give "; 2 hosts did not list their GPUs". The test also
  // keeps the unsigned subtraction from wrapping.
  if (listed.Hosts < hosts) {
    const size_t missing = hosts - listed.Hosts;
    unlisted = fmt::format("; {} {} not list {} GPUs", missing, missing == 1 ? "host did" : "hosts did",
                           missing == 1 ? "its" : "their");
  }
  log::Instance().Info("License rows matched no GPU", {{"rows", static_cast<int64_t>(out.size())}});
  Println(
      color::Yellow(fmt::format("{} of {} licence rows matched no GPU of the run's hosts (listed in {}){}",
                                out.size(), list.Rows.size(), resultsPath, unlisted)));
  return out;
}

}  // namespace

int onApplyLicense(const ApplyLicenseFlags& flags) {
  std::optional<config::HostLimit> limit;
  if (!checkRunOptions(flags.run, limit)) return ExitInvalidInput;
  auto configs = loadCheckedInventory(flags.applyLicenseConfigPath, limit ? &*limit : nullptr);
  if (!configs) return ExitInvalidInput;
  auto licenses = config::ReadLicenseList(flags.applyLicenseListPath);
  if (!licenses) {
    log::Instance().Error("Failed to read license list from CSV file",
                          {{"path", flags.applyLicenseListPath}});
    printError(licenses.error().message());
    return ExitInvalidInput;
  }
  warnLicenseList(flags.applyLicenseListPath, *licenses);
  const reporter::RunPlan plan = applyPlan(flags, licenses->Map.size(), *configs);
  // Asked before the lock and the run, so that a problem with the folders is met while no license
  // has been applied yet.
  if (!checkRecordsFolders(!flags.run.dryRun)) return ExitInvalidInput;
  if (flags.run.dryRun) return RunDryRun(plan, *configs);
  // Held to the end of the process; a dry run contacts no host and may run
  // beside another run.
  const auto lock = lockWorkingFolder();
  if (!lock) return ExitInvalidInput;

  // The workflow fills this through the pointer during the run; reportUnusedRows then compares its
  // IDs with the rows of the list.
  workflow::ListedGPUs listed;
  auto run = workflow::ApplyLicense(InterruptContext(), *configs, licenses->Map, plan, &listed);

  auto reportPath = saveReport("apply-license", run.report, /*logWriteFailure=*/false);
  auto unused = reportUnusedRows(*licenses, listed, configs->Hosts.size(), resultsPathFor(reportPath));
  // Comes after reportUnusedRows, whose rows are moved into the record here, and before the
  // outcome is judged, so that a failed or interrupted run also leaves its results.
  auto retry = saveResults(reportPath, {plan, run.record, std::move(unused)});
  // An interrupt counts as a failure even when the workflow returned no error.
  if (run.err || Interrupted()) {
    log::Instance().Error(
        "License application encountered errors, please check the detailed report for more information");
    Println(color::Red("License application encountered errors on some hosts."));
    Println("Please check the detailed report for more information");
    printHostKeyAdvice(run.record, *configs);
    printRetryHint(retry);
    return ExitFailure;
  }
  Println(color::Green("License application completed successfully!"));
  return ExitOK;
}

int runApplyLicense(const std::vector<std::string>& args, ApplyLicenseFlags& flags) {
  // A path given as a plain word wins over --license-list-file, and words after the first are
  // ignored: "a.csv --license-list-file b.csv" reads a.csv.
  if (!args.empty()) {
    flags.applyLicenseListPath = args.front();
  } else if (!flags.licenseListFile.empty()) {
    flags.applyLicenseListPath = flags.licenseListFile;
  } else {
    Println("Error: please provide license file path");
    return ExitInvalidInput;
  }
  if (flags.applyLicenseConfigPath.empty()) {
    Println("Error: please use -i to specify the config file path");
    return ExitInvalidInput;
  }
  return onApplyLicense(flags);
}

void addApplyLicenseCommand(CommandTree& tree) {
  // The options below are bound to fields of this record, so it must live as long as they do; the
  // copy of the pointer in the run callback, which the tree stores, sees to that.
  auto flags = std::make_shared<ApplyLicenseFlags>();
  CommandInfo info;
  info.use = "apply-license <license_file_path> -i <inventory_path>";
  info.longHelp = kLong;
  info.args = CommandInfo::Args::Files;
  info.onFlagError = flagErrorHandler;
  // The words are fetched from the tree when the callback runs, since they are filled in by the
  // parse. `tree` is held by reference and must outlive the callback.
  info.run = [&tree, flags](const CLI::App& cmd) {
    noteRunOptions(cmd, flags->run);
    return runApplyLicense(tree.Args(&cmd), *flags);
  };
  CLI::App* cmd = tree.AddCommand(tree.root(), "apply-license",
                                  "Apply licenses to devices based on CSV file and inventory configuration",
                                  std::move(info));
  // A repeated option takes its last value, "-i a.yml -i b.yml" reading b.yml, where CLI11 would
  // otherwise refuse the line.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  cmd->add_option("-i,--config", flags->applyLicenseConfigPath,
                  "Path to YAML config with hosts and connection settings")
      ->type_name(kTypeString)
      ->multi_option_policy(last);
  cmd->add_option("--license-list-file", flags->licenseListFile,
                  "Path to CSV file with serial numbers and license keys")
      ->type_name(kTypeString)
      ->multi_option_policy(last);
  addRunOptions(tree, cmd, flags->run);
}

}  // namespace orvane::cli::internal
