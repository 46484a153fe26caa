/*
 * Resolves GPU model names to device IDs, and checks IDs, against one fixed table. Both sides of a
 * comparison are upper-cased, so callers may use either case. ParseFilterModelNames checks each
 * name before it asks GetDeviceIDsByModelNames for the IDs, because that lookup skips unknown
 * names without reporting them.
 */
#include "workflow/internal/device_mapping.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace orvane::workflow::internal {
namespace {

// Every name and ID in the table is ASCII, and no non-ASCII letter
// upper-cases to one of their letters, so ASCII upper-casing compares the
// same as full Unicode upper-casing here.
std::string upper(std::string_view s) { return base::ToUpper(s); }

// Flattens the table once into a set. Entries are stored upper-cased, as in "0X1FB010DE", so a
// lookup must upper-case its argument too, prefix included.
const std::set<std::string>& allDeviceIDs() {
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    for (const auto& [model, list] : modelToDeviceIDs()) {
      for (const std::string& id : list) out.insert(upper(id));
    }
    return out;
  }();
  return ids;
}

// Walks the rows because the map orders its keys by exact spelling, so its own find would miss
// "rtx a4000". Inner spaces count: "RTXA4000" matches no row. The returned pointer stays valid
// because the table is static and const.
const std::vector<std::string>* findModel(std::string_view name) {
  const std::string wanted = upper(name);
  for (const auto& [model, list] : modelToDeviceIDs()) {
    if (upper(model) == wanted) return &list;
  }
  return nullptr;
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& modelToDeviceIDs() {
  // Some models have two rows, such as "A4000" and "RTX A4000", with equal lists; change both
  // together, or the result will depend on the spelling typed.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"T1000", {"0x1FB010DE", "0x1FF010DE"}},
      {"T400", {"0x1FB210DE", "0x1FF210DE"}},
      {"A100", {"0x20B010DE", "0x20B210DE", "0x20B510DE", "0x20F110DE"}},
      {"A30", {"0x20B710DE", "0x20B910DE"}},
      {"A10", {"0x223610DE"}},
      {"A10G", {"0x223710DE"}},
      {"A10M", {"0x223810DE"}},
      {"A40", {"0x223510DE"}},
      {"A5000", {"0x223110DE", "0x24B610DE"}},
      {"A4000", {"0x24B010DE", "0x24B710DE", "0x25B210DE"}},
      {"RTX A4000", {"0x24B010DE", "0x24B710DE", "0x25B210DE"}},
      {"A2000", {"0x253110DE", "0x257110DE"}},
      {"RTX A2000", {"0x253110DE", "0x257110DE"}},
      {"A2", {"0x25B610DE"}},
      {"A1000", {"0x25B010DE"}},
      {"RTX A1000", {"0x25B010DE"}},
      {"A400", {"0x25B210DE"}},
      {"RTX 2000 Ada", {"0x28B010DE"}},
      {"2000 Ada", {"0x28B010DE"}},
  };
  return table;
}

bool isDeviceIDSupported(std::string_view deviceID) { return allDeviceIDs().count(upper(deviceID)) != 0; }

std::vector<std::string> GetDeviceIDsByModelNames(std::string_view modelNames) {
  std::vector<std::string> ids;
  if (modelNames.empty()) return ids;
  for (const std::string& item : base::Split(modelNames, ",")) {
    const auto* list = findModel(base::TrimSpace(item));
    if (list == nullptr) continue;
    for (const std::string& id : *list) {
      std::string u = upper(id);
      // Rows can share IDs: "A4000,A400" yields three, since A400's only ID, 0x25B210DE, already
      // came with A4000. The linear search keeps first-seen order.
      if (std::find(ids.begin(), ids.end(), u) == ids.end()) ids.push_back(std::move(u));
    }
  }
  return ids;
}

bool IsValidModelName(std::string_view name) { return findModel(name) != nullptr; }

}  // namespace orvane::workflow::internal

namespace orvane::workflow {

using internal::GetDeviceIDsByModelNames;
using internal::IsValidModelName;
using internal::modelToDeviceIDs;

const base::Error errInvalidModelName("invalid model name");

std::vector<std::string> SupportedModelNames() {
  std::vector<std::string> names;
  names.reserve(modelToDeviceIDs().size());
  for (const auto& [model, list] : modelToDeviceIDs()) names.push_back(model);
  return names;
}

base::Result<DeviceModelInfo> ParseFilterModelNames(std::string_view filter) {
  DeviceModelInfo info;
  if (filter.empty()) return info;
  bool allValid = true;
  for (const std::string& item : base::Split(filter, ",")) {
    std::string_view name = base::TrimSpace(item);
    // Lets a trailing or doubled comma pass, as in "A10,".
    if (name.empty()) continue;
    if (!IsValidModelName(name)) allValid = false;
    // Names keep their typed case and repeats, while IDs do not repeat: "a10, A10" gives two names
    // and one ID.
    info.ModelName.emplace_back(name);
  }
  // Must come before the ID lookup, which would drop an unknown name and return a narrower filter
  // as a success.
  if (!allValid) return errInvalidModelName;
  info.DeviceIDs = GetDeviceIDsByModelNames(filter);
  return info;
}

}  // namespace orvane::workflow
