// The one description of a run, in the words of the report.

#include <fmt/format.h>

#include "base/text.h"
#include "reporter/reporter.h"

namespace orvane::reporter {

std::string GPUSelectionText(bool allGPUs) {
  return allGPUs ? "All GPUs per host" : "First GPU only per host";
}

std::string SlotFilterText(int64_t slot) {
  return slot > 0 ? fmt::format("PCIe Bus ID = {}", slot) : "Lowest PCIe Bus ID (auto-select)";
}

std::string ModelFilterText(const std::vector<std::string>& models) {
  return models.empty() ? "None (all models)" : base::Join(models, ", ");
}

namespace {

bool collects(const RunPlan& plan) { return plan.Command == "collect-hardware-info"; }

ParameterValue limitValue(const RunPlan& plan) {
  if (!plan.Limit) return nullptr;
  return *plan.Limit;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PlanFacts(const RunPlan& plan) {
  const std::string limit = plan.Limit ? *plan.Limit : "none (every host)";
  if (collects(plan)) {
    return {{"Inventory", plan.Inventory},
            {"Output", plan.Output},
            {"GPU Selection", GPUSelectionText(plan.AllGPUs)},
            {"Slot Filter", SlotFilterText(plan.Slot)},
            {"Model Filter", ModelFilterText(plan.Models)},
            {"Preferred ID", plan.IDField},
            {"Limit", limit}};
  }
  return {{"Inventory", plan.Inventory},
          {"License File", plan.LicenseList},
          {"Total Licenses", std::to_string(plan.Licenses)},
          {"Limit", limit}};
}

Parameters PlanParameters(const RunPlan& plan) {
  if (collects(plan)) {
    return {{"inventory", plan.Inventory}, {"output", plan.Output},
            {"models", plan.Models},       {"pcie_slot", plan.Slot},
            {"all_gpus", plan.AllGPUs},    {"id_field", plan.IDField},
            {"limit", limitValue(plan)},   {"operation_timeout", plan.OperationTimeout}};
  }
  return {{"inventory", plan.Inventory},
          {"license_list", plan.LicenseList},
          {"licenses", plan.Licenses},
          {"limit", limitValue(plan)},
          {"operation_timeout", plan.OperationTimeout}};
}

}  // namespace orvane::reporter
