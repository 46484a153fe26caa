#include "cli/internal/run_descriptions.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::cli::internal {
namespace {

std::string selectionText(const CollectHardwareInfoFlags& flags) {
  if (flags.selectAllGpu) return "all GPUs on each host";
  if (flags.pciSlotIndex > 0)
    return fmt::format("the GPU at PCIe bus ID {} (must exist)", flags.pciSlotIndex);
  return "the GPU with the lowest PCIe bus ID";
}

std::string limitText(const RunOptionFlags& run) { return run.limitGiven ? run.limit : "none (every host)"; }

reporter::ParameterValue limitValue(const RunOptionFlags& run) {
  if (!run.limitGiven) return nullptr;
  return run.limit;
}

}  // namespace

std::vector<PlanOption> collectPlanOptions(const CollectHardwareInfoFlags& flags,
                                           const std::vector<std::string>& modelNames) {
  return {{"Inventory", flags.inventoryCollectPath},
          {"Output", flags.outputCollectPath},
          {"GPU selection", selectionText(flags)},
          {"Model filter", modelNames.empty() ? "none" : base::Join(modelNames, ", ")},
          {"Preferred ID", flags.preferredIDType},
          {"Limit", limitText(flags.run)}};
}

reporter::Parameters collectParameters(const CollectHardwareInfoFlags& flags,
                                       const std::vector<std::string>& modelNames, int64_t operationTimeout) {
  return {{"inventory", flags.inventoryCollectPath},
          {"output", flags.outputCollectPath},
          {"models", modelNames},
          {"pcie_slot", flags.pciSlotIndex},
          {"all_gpus", flags.selectAllGpu},
          {"id_field", flags.preferredIDType},
          {"limit", limitValue(flags.run)},
          {"operation_timeout", operationTimeout}};
}

std::vector<PlanOption> applyPlanOptions(const ApplyLicenseFlags& flags, size_t licenses) {
  // The list refuses a repeated identifier, so each row holds a distinct one.
  return {{"Inventory", flags.applyLicenseConfigPath},
          {"License list", flags.applyLicenseListPath},
          {"License rows", fmt::format("{} ({} distinct GPU identifiers)", licenses, licenses)},
          {"Limit", limitText(flags.run)}};
}

reporter::Parameters applyParameters(const ApplyLicenseFlags& flags, size_t licenses,
                                     int64_t operationTimeout) {
  return {{"inventory", flags.applyLicenseConfigPath},
          {"license_list", flags.applyLicenseListPath},
          {"licenses", static_cast<int64_t>(licenses)},
          {"limit", limitValue(flags.run)},
          {"operation_timeout", operationTimeout}};
}

}  // namespace orvane::cli::internal
