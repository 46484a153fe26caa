/*
 * Registers the collect-hardware-info command, checks its input, runs the collection and writes
 * the identifiers found to a CSV file. runCollectHardwareInfo requires the two paths, then
 * onCollectHardwareInfo checks flags, inventory, filter, output file and folders in that order, so
 * that bad input is refused before the workflow starts. The output file is opened early and stays
 * open until writeIdentifiers fills it at the very end. A dry run stops before the lock, and a run
 * that failed or was interrupted saves its report and results but writes no identifiers.
 */
#include "cli/internal/collect_hardware_info.h"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"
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

// The options are described by hand here and again, more briefly, where
// addCollectHardwareInfoCommand registers them; a change of a range, default or name has to be
// made in both places.
constexpr const char* kLong = R"(Connect to the hosts of the inventory, gather their hardware information
(especially GPU data) and export the results to a CSV file, for further
processing or for license application.

Options:
  -i, --config      Path to the YAML inventory (required)
  -o, --output      Output CSV file (required)
  -m, --model       Filter by GPU model names, comma-separated (optional)
  -s, --pcie-slot   PCIe bus ID of the GPU to collect (optional)
                      0 or unspecified: the GPU with the lowest PCIe bus ID (default)
                      1-15: the GPU with that bus ID; fails if it is not found
  -a, --all         Select all GPUs on each host (optional)
      --id-field    Preferred ID field to collect (optional)
                      serial: the serial number, or the UUID when the serial number is empty (default)
                      uuid: the UUID, or the serial number when the UUID is empty
      --limit       Only the inventory hosts matching LIST: addresses or ranges,
                      comma-separated, or @FILE with one per line (optional)
      --concurrency Work on at most N hosts at once, 1-200 (default 80)
      --dry-run     Check every input and print the plan; no host is contacted

Examples:
  # Collect with the default selection (lowest PCIe bus ID)
  orvane-provision collect-hardware-info -i config.yml -o hardware_info.csv

  # Collect all GPUs
  orvane-provision collect-hardware-info -i config.yml -o output.csv --all

  # Only T400 GPUs
  orvane-provision collect-hardware-info -i config.yml -o output.csv -m "T400"

  # Several models
  orvane-provision collect-hardware-info -i config.yml -o output.csv -m "T400,A100,A5000"

  # Auto-select the GPU with the lowest PCIe bus ID
  orvane-provision collect-hardware-info -i config.yml -o output.csv --pcie-slot 0

  # The GPU at PCIe bus ID 3
  orvane-provision collect-hardware-info -i config.yml -o output.csv --pcie-slot 3

  # A T400 at PCIe bus ID 5
  orvane-provision collect-hardware-info -i config.yml -o output.csv -m "T400" --pcie-slot 5

  # Record UUIDs
  orvane-provision collect-hardware-info -i config.yml -o output.csv --id-field uuid

  # Record serial numbers
  orvane-provision collect-hardware-info -i config.yml -o output.csv --id-field serial

  # See what a run would touch, and as whom, without contacting any host
  orvane-provision collect-hardware-info -i config.yml -o output.csv --dry-run

  # Run again on the hosts of an earlier run that did not finish
  orvane-provision collect-hardware-info -i config.yml -o output.csv --limit @reports/<stem>.retry

The output CSV can be used with the 'apply-license' command to map licenses
to devices.)";

}  // namespace

// Returns the exit code of a refusal, or nothing when the flags agree. It needs the parsed command
// as well as the values, because a slot of 0 in the record looks the same whether it was typed or
// left out.
std::optional<int> precheckFlags(const CLI::App& cmd, const CollectHardwareInfoFlags& flags) {
  // Given on the command line at all counts, even "-s 0", the default.
  if (isFlagProvided(cmd, "pcie-slot") && isFlagProvided(cmd, "all")) {
    Println(color::Red("Error: --pcie-slot and --all cannot be used together"));
    return ExitInvalidInput;
  }
  // 0 stands for automatic choice and 1 to 15 for a bus ID, so -1 and 16 are both refused. The
  // completion values registered below cover the same range.
  if (flags.pciSlotIndex < 0 || flags.pciSlotIndex > 15) {
    Println(color::Red("Error: --pcie-slot must be between 0-15"));
    return ExitInvalidInput;
  }
  return std::nullopt;
}

namespace {

// The model filter, or nothing after saying why it is refused.
std::optional<workflow::DeviceModelInfo> checkedModelFilter(const CollectHardwareInfoFlags& flags) {
  // The comparison is exact, so "UUID" in capitals is refused. As this comes first, a wrong ID
  // type hides a wrong model name until the next try.
  if (flags.preferredIDType != "serial" && flags.preferredIDType != "uuid") {
    const std::string shown = base::EscapeHostText(flags.preferredIDType);
    log::Instance().Error("Invalid preferred ID type. Must be 'serial' or 'uuid'", {{"provided", shown}});
    printError(fmt::format("Invalid preferred ID type '{}'. Must be 'serial' or 'uuid'", shown));
    return std::nullopt;
  }
  // The parser's own error goes to the log, while the terminal gets a fixed message and the list
  // of names that would have been accepted.
  auto filter = workflow::ParseFilterModelNames(flags.filterModelNames);
  if (!filter) {
    log::Instance().Error("Invalid model name(s) provided", {{"error", filter.error()}});
    Println(color::Red("Error: Invalid model name(s) provided"));
    Println(fmt::format("Supported models: {}", base::FormatList(workflow::SupportedModelNames())));
    return std::nullopt;
  }
  // The move selects the && overload of value(), so the filter is moved out of the Result and not
  // copied.
  return std::move(filter).value();
}

void printSelection(const reporter::CollectPlan& plan, const workflow::DeviceModelInfo& filter) {
  // precheckFlags has already refused --all together with --pcie-slot, so at most one of the first
  // two branches can apply; slot 0 falls through to the automatic choice.
  if (plan.SelectAllGpus) {
    Println("Selecting all GPUs on each host");
  } else if (plan.SlotIndex > 0) {
    Println(fmt::format("Selecting GPU at PCIe Bus ID: {} (must exist)", plan.SlotIndex));
  } else {
    Println("Auto-selecting GPU with lowest PCIe Bus ID");
  }
  Println(fmt::format("Filtering by Model Name(s): {}", base::Join(plan.ModelNames, ", ")));
  Println(fmt::format("Corresponding Device IDs: {}", base::FormatList(filter.DeviceIDs)));
  Println(fmt::format("Preferred ID: {}", plan.PreferredIDType));
}

// Writes the identifiers of a run that ended well to the CSV file.
int writeIdentifiers(const reporter::CollectPlan& plan, const workflow::DeviceModelInfo& filter,
                     const std::vector<flow::Result<std::vector<workflow::HostHardwareInfo>>>& results,
                     base::OutputFile& output) {
  // Flattens the results into one list in the order of the hosts' results. A host without data
  // adds nothing, and one with several GPUs adds an entry for each.
  std::vector<std::string> identifiers;
  for (const auto& result : results) {
    if (!result.HasData()) continue;
    for (const auto& info : result.Data) identifiers.push_back(info.Serial);
  }
  // Slot 0 is no filter. With a filter an empty collection is a failure and returns before the
  // file is written; without one it is accepted and the file is written with no identifiers.
  bool filterActive = !filter.DeviceIDs.empty() || plan.SlotIndex > 0;
  if (filterActive && identifiers.empty()) {
    if (plan.SlotIndex > 0) {
      Println(color::Red(fmt::format("Error: No GPU found at PCIe Bus ID {}", plan.SlotIndex)));
    }
    // Tested apart from the slot, so that a run with both filters, such as T400 at bus 5, names
    // both.
    if (!plan.ModelNames.empty()) {
      Println(color::Red(fmt::format("Error: No hardware found matching model name(s): {}",
                                     base::Join(plan.ModelNames, ", "))));
    }
    Println("Please check if the specified GPU exists on the target hosts");
    return ExitFailure;
  }
  Println(color::Green(
      filterActive
          ? fmt::format("Collected {} hardware info(s) matching the filter criteria", identifiers.size())
          : fmt::format("Collected {} hardware info(s)", identifiers.size())));
  // The call returns an optional error, so a true value means that the write failed.
  if (auto err = config::WriteGPUIdentifierFile(identifiers, output); err) {
    log::Instance().Error("Failed to write csv", {{"error", *err}});
    printError(fmt::format("Failed to write CSV file: {}", err->message()));
    return ExitFailure;
  }
  Println(color::Green(
      fmt::format("Successfully wrote {} hardware info(s) to {}", identifiers.size(), plan.Output)));
  return ExitOK;
}

}  // namespace

int onCollectHardwareInfo(const CLI::App& cmd, const CollectHardwareInfoFlags& flags) {
  // The optional is true whenever it holds a code, so this returns on a refusal and goes on when
  // precheckFlags had nothing to say.
  if (auto code = precheckFlags(cmd, flags)) return *code;
  std::optional<config::HostLimit> limit;
  if (!checkRunOptions(flags.run, limit)) return ExitInvalidInput;

  auto configs = loadCheckedInventory(flags.inventoryCollectPath, limit ? &*limit : nullptr);
  if (!configs) return ExitInvalidInput;
  auto filter = checkedModelFilter(flags);
  if (!filter) return ExitInvalidInput;
  // A path that can't take the file would lose the whole collection at the end.
  const std::string limitGiven = flags.run.limitGiven ? flags.run.limit : "";
  // The file is opened here but filled only by writeIdentifiers, so `output` has to stay in scope
  // for the whole run. The run's own input files are handed over with the path; --limit counts
  // among them only when it was given.
  auto output = openOutputFile(flags.outputCollectPath,
                               operatorFiles(flags.inventoryCollectPath, limitGiven, *configs));
  if (!output) return ExitInvalidInput;
  // The plan is shared by the dry run, the workflow and the saved results, so all three describe
  // the same selection.
  const reporter::RunPlan plan = collectPlan(flags, filter->ModelName, *configs);
  if (!checkRecordsFolders(!flags.run.dryRun)) return ExitInvalidInput;
  if (flags.run.dryRun) return RunDryRun(plan, *configs);
  // Held to the end of the process; a dry run contacts no host and may run
  // beside another run.
  const auto lock = lockWorkingFolder();
  if (!lock) return ExitInvalidInput;
  // std::get throws unless the plan holds a CollectPlan, so collectPlan has to put one there. The
  // reference points into `plan`, which must outlive it.
  const auto& collect = std::get<reporter::CollectPlan>(plan.Part);
  // Comes after the dry run has returned, so these lines appear for real runs only.
  printSelection(collect, *filter);

  auto run = workflow::CollectHardwareInfo(InterruptContext(), *configs, plan, filter->DeviceIDs);

  // Report and results are saved before the outcome is judged, so a failed run still leaves them,
  // and the retry hint below can name what saveResults returned.
  auto reportPath = saveReport("collect-hardware-info", run.report, /*logWriteFailure=*/true);
  // nullopt, as this command reads no license list and so has no unused rows to record.
  auto retry = saveResults(reportPath, {plan, run.record, std::nullopt});
  // One failed run means no CSV at all, even if some hosts delivered data: a partial file could
  // pass for a full inventory.
  if (run.err || Interrupted()) {
    printHostKeyAdvice(run.record, *configs);
    printRetryHint(retry);
    return ExitFailure;
  }
  // The run can still end with ExitFailure here, when the filter matched nothing or the file can't
  // be written.
  return writeIdentifiers(collect, *filter, run.results, *output);
}

int runCollectHardwareInfo(const CLI::App& cmd, const CollectHardwareInfoFlags& flags) {
  // Missing paths are caught here and not by marking the options as required, which would make the
  // parser throw its own error before this callback.
  if (flags.inventoryCollectPath.empty()) {
    Println("Error: please use -i to specify the config file path");
    return ExitInvalidInput;
  }
  if (flags.outputCollectPath.empty()) {
    Println("Error: please use -o to specify the output file path");
    return ExitInvalidInput;
  }
  return onCollectHardwareInfo(cmd, flags);
}

void addCollectHardwareInfoCommand(CommandTree& tree) {
  // Options and run callback share this record; the callback's copy of the pointer keeps it alive
  // for as long as the tree keeps the command.
  auto flags = std::make_shared<CollectHardwareInfoFlags>();
  CommandInfo info;
  info.use = "collect-hardware-info -i <config_path> -o <output_path>";
  info.longHelp = kLong;
  info.run = [flags](const CLI::App& cmd) {
    // Has to come before the run, which reads from flags->run whether --limit was given.
    noteRunOptions(cmd, flags->run);
    return runCollectHardwareInfo(cmd, *flags);
  };
  info.onFlagError = flagErrorHandler;
  CLI::App* cmd =
      tree.AddCommand(tree.root(), "collect-hardware-info",
                      "Collect hardware information from devices and export to CSV file", std::move(info));
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  cmd->add_option("-i,--config", flags->inventoryCollectPath,
                  "Path to YAML config with hosts and connection settings")
      ->type_name(kTypeString)
      ->multi_option_policy(last);
  cmd->add_option("-o,--output", flags->outputCollectPath,
                  "Output CSV file for collected GPU IDs (serial/UUID)")
      ->type_name(kTypeString)
      ->multi_option_policy(last);
  CLI::Option* model = cmd->add_option("-m,--model", flags->filterModelNames,
                                       "Filter by GPU model names (comma-separated, e.g., 'T400,A100')")
                           ->type_name(kTypeString)
                           ->multi_option_policy(last);
  // Registered as a list, since several models may be given in one value, "T400,A100"; the slot
  // and ID field below take a single choice.
  tree.SetCompletionList(model, workflow::SupportedModelNames());
  // default_str sets just the text shown as the default, not the value, which comes from the flags
  // record. Usage leaves a default of "0" out, so the description has to explain it.
  CLI::Option* slot =
      cmd->add_option("-s,--pcie-slot", flags->pciSlotIndex,
                      "Only collect from PCIe slot N; if omitted, auto-select lowest PCI bus. "
                      "(0=auto select lowest, 1-15=specific Bus ID)")
          ->type_name(kTypeInt)
          ->default_str("0")
          ->multi_option_policy(last);
  std::vector<std::string> slots;
  // Both ends are included, which gives 16 values, "0" to "15", the range that precheckFlags
  // accepts.
  for (int bus = 0; bus <= 15; ++bus) slots.push_back(std::to_string(bus));
  tree.SetCompletionValues(slot, std::move(slots));
  cmd->add_flag("-a,--all", flags->selectAllGpu,
                "Select all GPUs (default: select first GPU with lowest Bus ID)")
      ->multi_option_policy(last);
  CLI::Option* idField =
      cmd->add_option("--id-field", flags->preferredIDType, "Preferred ID field to collect (serial|uuid)")
          ->type_name(kTypeString)
          ->default_str("serial")
          ->multi_option_policy(last);
  // The same two spellings that checkedModelFilter accepts; a new one has to be added in both
  // places.
  tree.SetCompletionValues(idField, {"serial", "uuid"});
  addRunOptions(tree, cmd, flags->run);
}

}  // namespace orvane::cli::internal
