#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvane::workflow::hardware {

// The supported GPU models and their device IDs: "0x", the 16-bit PCI device
// ID, then the vendor ID 10DE, in upper-case hex. Built once on first use and
// read-only afterwards, so concurrent readers need no lock. Iterates in
// model-name order.
const std::map<std::string, std::vector<std::string>>& modelToDeviceIDs();

// The table's model names, in its iteration order.
std::vector<std::string> SupportedModelNames();

// "invalid model name": returned unwrapped by ParseFilterModelNames; compare
// with base::Is.
extern const base::Error errInvalidModelName;

// The model filter: the names as typed (trimmed) and their device IDs,
// upper-cased, each once.
struct deviceModelInfo {
  std::vector<std::string> ModelName;
  std::vector<std::string> DeviceIDs;
};

// True when the ID, compared case-insensitively, is in some row's list.
bool isDeviceIDSupported(std::string_view deviceID);

// The device IDs of the comma-separated model names, upper-cased ("0X" prefix
// included), first occurrence kept. Names matching no row add nothing.
std::vector<std::string> GetDeviceIDsByModelNames(std::string_view modelNames);

// True when a row has this name, compared case-insensitively (not trimmed).
bool IsValidModelName(std::string_view name);

// Parses the operator's filter: comma-separated names, trimmed, empty items
// dropped. An empty filter is no filter. Any unknown name fails with
// errInvalidModelName itself and no record.
base::Result<deviceModelInfo> ParseFilterModelNames(std::string_view filter);

}  // namespace orvane::workflow::hardware
