// The one description of a run, in the words of the report.

#include <fmt/format.h>

#include "base/text.h"
#include "reporter/run_plan.h"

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

// The plan's facts in one overload per command.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

ParameterValue limitValue(const RunPlan& plan) {
  if (!plan.Limit) return nullptr;
  return *plan.Limit;
}

std::string concurrencyText(const RunPlan& plan) {
  return plan.Concurrency == 1 ? "1 host at a time" : fmt::format("{} hosts at once", plan.Concurrency);
}

}  // namespace

std::string_view CommandName(const RunPlan& plan) {
  return std::holds_alternative<CollectPlan>(plan.Part) ? "collect-hardware-info" : "apply-license";
}

std::vector<std::pair<std::string, std::string>> PlanFacts(const RunPlan& plan) {
  const std::string limit = plan.Limit ? *plan.Limit : "none (every host)";
  return std::visit(Overloaded{[&](const CollectPlan& c) -> std::vector<std::pair<std::string, std::string>> {
                                 return {{"Inventory", plan.Inventory},
                                         {"Output", c.Output},
                                         {"GPU Selection", GPUSelectionText(c.SelectAllGpus)},
                                         {"Slot Filter", SlotFilterText(c.SlotIndex)},
                                         {"Model Filter", ModelFilterText(c.ModelNames)},
                                         {"Preferred ID", c.PreferredIDType},
                                         {"Limit", limit},
                                         {"Concurrency", concurrencyText(plan)}};
                               },
                               [&](const ApplyPlan& a) -> std::vector<std::pair<std::string, std::string>> {
                                 return {{"Inventory", plan.Inventory},
                                         {"License File", a.LicenseFilePath},
                                         {"Total Licenses", std::to_string(a.TotalLicenses)},
                                         {"Limit", limit},
                                         {"Concurrency", concurrencyText(plan)}};
                               }},
                    plan.Part);
}

Parameters PlanParameters(const RunPlan& plan) {
  return std::visit(
      Overloaded{[&](const CollectPlan& c) -> Parameters {
                   return {{"inventory", plan.Inventory},    {"output", c.Output},
                           {"models", c.ModelNames},         {"pcie_slot", c.SlotIndex},
                           {"all_gpus", c.SelectAllGpus},    {"id_field", c.PreferredIDType},
                           {"limit", limitValue(plan)},      {"operation_timeout", plan.OperationTimeout},
                           {"concurrency", plan.Concurrency}};
                 },
                 [&](const ApplyPlan& a) -> Parameters {
                   return {{"inventory", plan.Inventory},
                           {"license_list", a.LicenseFilePath},
                           {"licenses", a.TotalLicenses},
                           {"limit", limitValue(plan)},
                           {"operation_timeout", plan.OperationTimeout},
                           {"concurrency", plan.Concurrency}};
                 }},
      plan.Part);
}

}  // namespace orvane::reporter
