#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// One fleet run as its command planned it, and the words of its facts.
namespace orvane::reporter {

// One command parameter of the results file: a text, a number, a switch, a
// list of texts, or null for an option that was not given.
using ParameterValue = std::variant<std::nullptr_t, std::string, int64_t, bool, std::vector<std::string>>;
using Parameters = std::vector<std::pair<std::string, ParameterValue>>;

// What collect-hardware-info plans beyond the common part. The names are
// those of the report's metadata record.
struct CollectPlan {
  std::string Output;
  bool SelectAllGpus = false;
  // The PCIe bus wanted, 0 for the lowest.
  int64_t SlotIndex = 0;
  // The model filter's names as typed, empty for no filter.
  std::vector<std::string> ModelNames;
  std::string PreferredIDType;  // "serial" or "uuid"
};

// What apply-license plans beyond the common part.
struct ApplyPlan {
  std::string LicenseFilePath;
  // Entries of the licence list.
  int64_t TotalLicenses = 0;
};

// One fleet run as its command planned it, built once by the command: the
// dry run shows it, the results file records it, the report's parameters
// block is filled from it, and the console's selection lines say it. Every
// text in it is escaped for showing.
struct RunPlan {
  std::string Inventory;
  // --limit as given; nothing without one.
  std::optional<std::string> Limit;
  // Seconds for the whole run, 0 or less for none; defaulted when the
  // inventory does not set it.
  int64_t OperationTimeout = 0;
  bool OperationTimeoutDefaulted = false;
  // Hosts worked on at once; 0 for the build's default.
  int64_t Concurrency = 0;
  std::variant<CollectPlan, ApplyPlan> Part;
};

// "collect-hardware-info" or "apply-license".
std::string_view CommandName(const RunPlan& plan);

// The words of one fact, as the report's parameters block has them.
std::string GPUSelectionText(bool allGPUs);                           // "All GPUs per host"
std::string SlotFilterText(int64_t slot);                             // "PCIe Bus ID = 3"
std::string ModelFilterText(const std::vector<std::string>& models);  // "None (all models)"

// The plan's options as label and value, in the report's words where the
// report says the same fact: the head of a dry run's plan.
std::vector<std::pair<std::string, std::string>> PlanFacts(const RunPlan& plan);
// The plan as the results file's parameters.
Parameters PlanParameters(const RunPlan& plan);

}  // namespace orvane::reporter
