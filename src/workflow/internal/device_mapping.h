#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/workflow.h"

namespace orvane::workflow::internal {

// The supported GPU models and their device IDs: "0x", the 16-bit PCI device
// ID, then the vendor ID 10DE, in upper-case hex. Built once on first use and
// read-only afterwards, so concurrent readers need no lock. Iterates in
// model-name order.
const std::map<std::string, std::vector<std::string>>& modelToDeviceIDs();

// True when the ID, compared case-insensitively, is in some row's list.
bool isDeviceIDSupported(std::string_view deviceID);

// The device IDs of the comma-separated model names, upper-cased ("0X" prefix
// included), first occurrence kept. Names matching no row add nothing.
std::vector<std::string> GetDeviceIDsByModelNames(std::string_view modelNames);

// True when a row has this name, compared case-insensitively (not trimmed).
bool IsValidModelName(std::string_view name);

}  // namespace orvane::workflow::internal
