#include "config/internal/ranges.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "base/text.h"

namespace orvane::config {

using namespace internal;

namespace {

// How much of a wrong header is quoted.
constexpr size_t kShownHeaderBytes = 120;

// Why every row's identifier or key is empty, when the header is the cause:
// a header in other words, in lower case, or a semicolon file.
std::string headerCause(const csv::Record& header) {
  const std::vector<int> index = csv::MapHeader(header, {kIdentifierHeader, kLicenseHeader});
  std::string missing;
  if (index[0] < 0 && index[1] < 0) {
    missing = fmt::format("neither a \"{}\" nor a \"{}\" column", kIdentifierHeader, kLicenseHeader);
  } else if (index[0] < 0) {
    missing = fmt::format("no \"{}\" column", kIdentifierHeader);
  } else if (index[1] < 0) {
    missing = fmt::format("no \"{}\" column", kLicenseHeader);
  } else {
    return "";
  }
  std::string reads;
  for (const std::string& cell : header) reads += (reads.empty() ? "" : ",") + cell;
  return fmt::format(" (the header has {}; it reads: {})", missing,
                     base::EscapeHostText(reads, kShownHeaderBytes));
}

// Groups of rows that hold one key, for a warning: a key is bought for one
// GPU, and matching by identifier lets two hosts take it.
std::vector<std::vector<int>> sharedKeys(const std::vector<ApplyLicenseList>& rows) {
  std::map<std::string_view, std::vector<int>> byKey;
  std::vector<std::string_view> order;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& numbers = byKey[rows[i].License];
    if (numbers.empty()) order.push_back(rows[i].License);
    numbers.push_back(static_cast<int>(i) + 1);
  }
  std::vector<std::vector<int>> out;
  for (std::string_view key : order) {
    if (byKey[key].size() > 1) out.push_back(std::move(byKey[key]));
  }
  return out;
}

}  // namespace

base::Result<LicenseList> ReadLicenseList(const std::string& path) {
  auto data = base::ReadFile(path, kMaxLicenseListBytes);
  if (!data) return data.error();
  return DecodeLicenseList(*data);
}

base::Result<LicenseList> DecodeLicenseList(std::string_view data) {
  csv::Record header;
  auto rows = csv::UnmarshalBytes<ApplyLicenseList>(data, &header);
  if (!rows) return rows.error();
  LicenseList list;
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
    if (list.Map.count(row.Serial) != 0) {
      return base::Error(fmt::format("duplicate serial number found in license list: {}{}", row.Serial,
                                     headerCause(header)));
    }
    // Blanks are no key: the service would record them as one.
    if (base::TrimSpace(row.License).empty()) {
      return base::Error(
          fmt::format("empty license key for serial number: {}{}", row.Serial, headerCause(header)));
    }
    list.Rows.push_back({number, row.Serial});
    list.Map.emplace(row.Serial, row.License);
  }
  list.SharedKeys = sharedKeys(*rows);
  return list;
}

base::Result<LicenseMap> ParseApplyLicenseListFromPath(const std::string& path) {
  auto list = ReadLicenseList(path);
  if (!list) return list.error();
  return std::move(list->Map);
}

base::Result<LicenseMap> ParseApplyLicenseList(std::string_view data) {
  auto list = DecodeLicenseList(data);
  if (!list) return list.error();
  return std::move(list->Map);
}

std::vector<LicenseRow> UnusedRows(const LicenseList& list, const std::set<std::string>& seen) {
  std::vector<LicenseRow> out;
  for (const LicenseRow& row : list.Rows) {
    // An empty identifier names no GPU: an absent one is never matched.
    if (row.ID.empty() || seen.count(row.ID) == 0) out.push_back(row);
  }
  return out;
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
