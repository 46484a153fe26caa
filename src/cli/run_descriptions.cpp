#include "cli/internal/run_descriptions.h"

#include <cstdint>

#include "base/host_text.h"

namespace orvane::cli::internal {
namespace {

reporter::RunPlan commonPlan(std::string command, const std::string& inventory, const RunOptionFlags& run,
                             const config::Configuration& configs) {
  reporter::RunPlan plan;
  plan.Command = std::move(command);
  plan.Inventory = base::EscapeHostText(inventory, SIZE_MAX);
  // Shown and saved: a path after "@" may hold any byte.
  if (run.limitGiven) plan.Limit = base::EscapeHostText(run.limit);
  plan.OperationTimeout = configs.OperationTimeout;
  plan.OperationTimeoutDefaulted = !configs.OperationTimeoutGiven;
  return plan;
}

}  // namespace

reporter::RunPlan collectPlan(const CollectHardwareInfoFlags& flags,
                              const std::vector<std::string>& modelNames,
                              const config::Configuration& configs) {
  reporter::RunPlan plan =
      commonPlan("collect-hardware-info", flags.inventoryCollectPath, flags.run, configs);
  plan.Output = base::EscapeHostText(flags.outputCollectPath, SIZE_MAX);
  plan.AllGPUs = flags.selectAllGpu;
  plan.Slot = flags.pciSlotIndex;
  plan.Models = modelNames;
  plan.IDField = flags.preferredIDType;  // checked: "serial" or "uuid"
  return plan;
}

reporter::RunPlan applyPlan(const ApplyLicenseFlags& flags, size_t licenses,
                            const config::Configuration& configs) {
  reporter::RunPlan plan = commonPlan("apply-license", flags.applyLicenseConfigPath, flags.run, configs);
  plan.LicenseList = base::EscapeHostText(flags.applyLicenseListPath, SIZE_MAX);
  plan.Licenses = static_cast<int64_t>(licenses);
  return plan;
}

}  // namespace orvane::cli::internal
