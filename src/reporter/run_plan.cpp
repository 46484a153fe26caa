// The one description of a run, in the words of the report.

#include <fmt/format.h>

#include "base/text.h"
#include "reporter/run_plan.h"

namespace orvane::reporter {

std::string GPUSelectionText(bool allGPUs) {
  return allGPUs ? "All GPUs per host" : "First GPU only per host";
}

// Zero and negative slots both mean automatic choice; 3 gives "PCIe Bus ID = 3".
std::string SlotFilterText(int64_t slot) {
  return slot > 0 ? fmt::format("PCIe Bus ID = {}", slot) : "Lowest PCIe Bus ID (auto-select)";
}

std::string ModelFilterText(const std::vector<std::string>& models) {
  return models.empty() ? "None (all models)" : base::Join(models, ", ");
}

namespace {

using Facts = std::vector<std::pair<std::string, std::string>>;

// Each command's own facts and parameters, which stand between the
// inventory and the limit.
Facts partFacts(const CollectPlan& c) {
  // The order here is the order in which the facts are shown.
  return {{"Output", c.Output},
          {"GPU Selection", GPUSelectionText(c.SelectAllGpus)},
          {"Slot Filter", SlotFilterText(c.SlotIndex)},
          {"Model Filter", ModelFilterText(c.ModelNames)},
          {"Preferred ID", c.PreferredIDType}};
}
Facts partFacts(const ApplyPlan& a) {
  return {{"License File", a.LicenseFilePath}, {"Total Licenses", std::to_string(a.TotalLicenses)}};
}
Parameters partParameters(const CollectPlan& c) {
  // Values keep their own types, so the slot stays a number and the models a list. Unlike the
  // facts above, a slot of 0 or an empty filter is passed on as it is, not put into words.
  return {{"output", c.Output},
          {"models", c.ModelNames},
          {"pcie_slot", c.SlotIndex},
          {"all_gpus", c.SelectAllGpus},
          {"id_field", c.PreferredIDType}};
}
Parameters partParameters(const ApplyPlan& a) {
  return {{"license_list", a.LicenseFilePath}, {"licenses", a.TotalLicenses}};
}

}  // namespace

std::string_view CommandName(const RunPlan& plan) {
  // The variant has two alternatives, so whatever isn't a collect plan is an apply plan. A third
  // kind of plan would be named "apply-license" here until it got its own case.
  return std::holds_alternative<CollectPlan>(plan.Part) ? "collect-hardware-info" : "apply-license";
}

std::vector<std::pair<std::string, std::string>> PlanFacts(const RunPlan& plan) {
  Facts out = {{"Inventory", plan.Inventory}};
  // The visit selects the partFacts overload for the command at compile time, so a new kind of
  // plan won't build without one. The returned list lives until the loop ends, which makes moving
  // out of its elements fine.
  for (auto& fact : std::visit([](const auto& part) { return partFacts(part); }, plan.Part))
    out.push_back(std::move(fact));
  out.emplace_back("Limit", plan.Limit ? *plan.Limit : "none (every host)");
  out.emplace_back("Concurrency", plan.Concurrency == 1 ? "1 host at a time"
                                                        : fmt::format("{} hosts at once", plan.Concurrency));
  return out;
}

Parameters PlanParameters(const RunPlan& plan) {
  Parameters out = {{"inventory", plan.Inventory}};
  for (auto& param : std::visit([](const auto& part) { return partParameters(part); }, plan.Part))
    out.push_back(std::move(param));
  // Both branches are wrapped because a string and nullptr share no common type. The null keeps
  // the key present when no limit was given.
  out.emplace_back("limit", plan.Limit ? ParameterValue(*plan.Limit) : ParameterValue(nullptr));
  // Written as the plain number of seconds, whether it was set or defaulted.
  out.emplace_back("operation_timeout", plan.OperationTimeout);
  out.emplace_back("concurrency", plan.Concurrency);
  return out;
}

}  // namespace orvane::reporter
