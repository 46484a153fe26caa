#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "csv/csv.h"

// The range arithmetic behind expansion and host limits, and the CSV rows of
// the licence list and the identifier file.
namespace orvane::config::internal {

// The start and end of one octet range text: "N" or "N-M".
base::Result<std::pair<int, int>> parseOctetRange(std::string_view text);

// The address text of an inventory entry ("10.0.0.7", "10.0.0.1-3",
// "10.0-1.0-1.1", or a comma-separated list of these) as boxes whose
// addresses, box by box and first octet slowest, are the addresses of the
// text in order.
base::Result<std::vector<OctetBox>> parseIPRangeBoxes(std::string_view text);

// The addresses of the text, in order, duplicates kept. Materialises every
// address: callers that may meet huge ranges use the boxes instead.
base::Result<std::vector<std::string>> parseIPRange(std::string_view text);

// The number of distinct addresses in some include box and in no exclude box.
uint64_t countAddresses(const std::vector<OctetBox>& includes, const std::vector<OctetBox>& excludes);

// Calls `fn` with every address counted by countAddresses, in ascending order.
void forEachAddress(const std::vector<OctetBox>& includes, const std::vector<OctetBox>& excludes,
                    const std::function<void(IPv4)>& fn);

// The parts of `boxes` that lie in some box of `limit`.
std::vector<OctetBox> intersectBoxes(const std::vector<OctetBox>& boxes, const std::vector<OctetBox>& limit);

// Cuts each include entry's boxes (and their union `all`) down to the
// addresses of the keeping entries of `limit`, and adds the addresses of its
// "!" entries to `excludes`, so that only limited hosts are counted and
// stored.
void restrictToLimit(const HostLimit& limit, std::vector<std::vector<OctetBox>>& perEntry,
                     std::vector<OctetBox>& all, std::vector<OctetBox>& excludes);

// Fails, naming the first entry of `limit` (keeping or "!") that names no
// address of the includes outside the excludes.
base::Status checkLimitMatches(const HostLimit& limit, const std::vector<OctetBox>& includes,
                               const std::vector<OctetBox>& excludes);

// One row of the licence list.
struct ApplyLicenseList {
  std::string Serial;
  std::string License;
};

// One row of the GPU identifier file.
struct GPUIdentifierRow {
  std::string Serial;
};

}  // namespace orvane::config::internal

namespace orvane::csv {

template <>
struct RowTraits<config::internal::ApplyLicenseList> {
  static std::vector<Column<config::internal::ApplyLicenseList>> Columns() {
    return {{config::kIdentifierHeader, &config::internal::ApplyLicenseList::Serial},
            {config::kLicenseHeader, &config::internal::ApplyLicenseList::License}};
  }
};

template <>
struct RowTraits<config::internal::GPUIdentifierRow> {
  static std::vector<Column<config::internal::GPUIdentifierRow>> Columns() {
    return {{config::kIdentifierHeader, &config::internal::GPUIdentifierRow::Serial}};
  }
};

}  // namespace orvane::csv
