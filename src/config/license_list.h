#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "csv/csv.h"

namespace orvane::config {

// The identifier column shared by the GPU identifier file and the licence
// list, so that a collected file can be completed with keys and fed back.
inline constexpr std::string_view kIdentifierHeader = "GPU Serial Number/UUID";
inline constexpr std::string_view kLicenseHeader = "License Key";

// One row of the licence list.
struct ApplyLicenseList {
  std::string Serial;
  std::string License;
};

// One row of the GPU identifier file.
struct GPUIdentifierRow {
  std::string Serial;
};

// Licence key by GPU identifier; identifiers are exact texts.
using LicenseMap = std::map<std::string, std::string>;

// Reads the licence list. Fails with the file's read or CSV error, with
// "license list row N holds an unusable GPU identifier: ID" (N counts the
// rows after the header from 1; see base::IsUsableIdentifier), with
// "duplicate serial number found in license list: ID" or with
// "empty license key for serial number: ID", whichever comes first in file
// order (a row's identifier check, then its duplicate check, then its key
// check).
base::Result<LicenseMap> ParseApplyLicenseListFromPath(const std::string& path);
// The same checks over the file's bytes, with the CSV error when they are not
// a valid list.
base::Result<LicenseMap> ParseApplyLicenseList(std::string_view data);

// Writes the GPU identifier file: the header "GPU Serial Number/UUID" and
// one row per identifier, in order. Creates (0644) or truncates the file.
base::Status WriteGPUIdentifierFile(const std::vector<std::string>& identifiers, const std::string& path);

}  // namespace orvane::config

namespace orvane::csv {

template <>
struct RowTraits<config::ApplyLicenseList> {
  static std::vector<Column<config::ApplyLicenseList>> Columns() {
    return {{config::kIdentifierHeader, &config::ApplyLicenseList::Serial},
            {config::kLicenseHeader, &config::ApplyLicenseList::License}};
  }
};

template <>
struct RowTraits<config::GPUIdentifierRow> {
  static std::vector<Column<config::GPUIdentifierRow>> Columns() {
    return {{config::kIdentifierHeader, &config::GPUIdentifierRow::Serial}};
  }
};

}  // namespace orvane::csv
