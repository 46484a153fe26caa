/*
 * Builds the plan of a fleet command from its parsed options and the inventory. Both builders
 * start from commonPlan, which fills the fields the commands share, and then set Part, whose type
 * tells one command's plan from the other's. Paths are escaped on the way in, so the plan holds
 * text to show and not a path to open.
 */
#include "cli/internal/run_descriptions.h"

#include <cstdint>

#include "base/host_text.h"

namespace orvane::cli::internal {
namespace {

reporter::RunPlan commonPlan(const std::string& inventory, const RunOptionFlags& run,
                             const config::Configuration& configs) {
  reporter::RunPlan plan;
  plan.Inventory = base::EscapeHostText(inventory, SIZE_MAX);
  // Shown and saved: a path after "@" may hold any byte.
  if (run.limitGiven) plan.Limit = base::EscapeHostText(run.limit);
  plan.OperationTimeout = configs.OperationTimeout;
  // Kept beside the value so that a default can be told from the same number written in the
  // inventory.
  plan.OperationTimeoutDefaulted = !configs.OperationTimeoutGiven;
  plan.Concurrency = run.concurrency;
  return plan;
}

}  // namespace

reporter::RunPlan collectPlan(const CollectHardwareInfoFlags& flags,
                              const std::vector<std::string>& modelNames,
                              const config::Configuration& configs) {
  reporter::RunPlan plan = commonPlan(flags.inventoryCollectPath, flags.run, configs);
  reporter::CollectPlan collect;
  collect.Output = base::EscapeHostText(flags.outputCollectPath, SIZE_MAX);
  collect.SelectAllGpus = flags.selectAllGpu;
  collect.SlotIndex = flags.pciSlotIndex;
  collect.ModelNames = modelNames;
  collect.PreferredIDType = flags.preferredIDType;  // checked: "serial" or "uuid"
  plan.Part = std::move(collect);
  return plan;
}

reporter::RunPlan applyPlan(const ApplyLicenseFlags& flags, size_t licenses,
                            const config::Configuration& configs) {
  reporter::RunPlan plan = commonPlan(flags.applyLicenseConfigPath, flags.run, configs);
  // The cast is needed because braces refuse an implicit narrowing from size_t to a signed type.
  plan.Part = reporter::ApplyPlan{base::EscapeHostText(flags.applyLicenseListPath, SIZE_MAX),
                                  static_cast<int64_t>(licenses)};
  return plan;
}

}  // namespace orvane::cli::internal
