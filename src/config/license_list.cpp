#include "config/internal/ranges.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"

namespace orvane::config {

using namespace internal;

base::Result<LicenseMap> ParseApplyLicenseListFromPath(const std::string& path) {
  auto data = base::ReadFile(path, kMaxLicenseListBytes);
  if (!data) return data.error();
  return ParseApplyLicenseList(*data);
}

base::Result<LicenseMap> ParseApplyLicenseList(std::string_view data) {
  auto rows = csv::UnmarshalBytes<ApplyLicenseList>(data);
  if (!rows) return rows.error();
  LicenseMap licenses;
  int number = 0;
  for (ApplyLicenseList& row : *rows) {
    ++number;
    // A list filled in a spreadsheet may hold a formula where an identifier
    // belongs. A GPU that reports such an identifier fails before any
    // matching, so the row could never apply; say so before any host runs.
    if (!base::IsUsableIdentifier(row.Serial)) {
      return base::Error(fmt::format("license list row {} holds an unusable GPU identifier: {}", number,
                                     base::EscapeHostText(row.Serial)));
    }
    if (licenses.count(row.Serial) != 0) {
      return base::Error(fmt::format("duplicate serial number found in license list: {}", row.Serial));
    }
    if (row.License.empty()) {
      return base::Error(fmt::format("empty license key for serial number: {}", row.Serial));
    }
    licenses.emplace(std::move(row.Serial), std::move(row.License));
  }
  return licenses;
}

namespace {

std::vector<GPUIdentifierRow> identifierRows(const std::vector<std::string>& identifiers) {
  std::vector<GPUIdentifierRow> rows;
  rows.reserve(identifiers.size());
  for (const std::string& id : identifiers) rows.push_back({id});
  return rows;
}

}  // namespace

base::Status WriteGPUIdentifierFile(const std::vector<std::string>& identifiers, const std::string& path) {
  return csv::WriteFile(identifierRows(identifiers), path);
}

base::Status WriteGPUIdentifierFile(const std::vector<std::string>& identifiers, base::OutputFile& output) {
  return output.Write(csv::MarshalBytes(identifierRows(identifiers)));
}

}  // namespace orvane::config
