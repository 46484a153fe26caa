// The CSV reader with the licence-list checks, and the typed rows' round
// trip through the writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/internal/ranges.h"
#include "csv/csv.h"
#include "fuzz_check.h"

namespace {

using namespace orvane;

// Row order counts: the lists match only if the same index holds the same Serial and License, so a
// writer that reordered rows would fail the round trip.
bool sameRows(const std::vector<config::internal::ApplyLicenseList>& a,
              const std::vector<config::internal::ApplyLicenseList>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Serial != b[i].Serial || a[i].License != b[i].License) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = csv::UnmarshalBytes<config::internal::ApplyLicenseList>(text);
  auto licenses = config::ParseApplyLicenseList(text);
  if (!rows) {
    // A text the row reader refuses must be refused by the list parser too, with the identical
    // message.
    FUZZ_CHECK(!licenses && licenses.error().message() == rows.error().message());
    return 0;
  }
  if (licenses) {
    // Equal sizes show that no row was folded into another under a repeated serial.
    FUZZ_CHECK(licenses->size() == rows->size());
    for (const auto& row : *rows) {
      auto it = licenses->find(row.Serial);
      FUZZ_CHECK(it != licenses->end() && it->second == row.License && !row.License.empty());
    }
  } else {
    // The rows themselves decoded, so only a repeated serial or an empty license may be the reason
    // here.
    const std::string& msg = licenses.error().message();
    FUZZ_CHECK(msg.rfind("duplicate serial number found in license list: ", 0) == 0 ||
               msg.rfind("empty license key for serial number: ", 0) == 0);
  }

  // What the writer makes of the rows reads back as the same rows.
  const std::string encoded = csv::MarshalBytes(*rows);
  // This runs even when the list was refused, so rows with repeated serials or empty licenses must
  // survive the writer too.
  auto again = csv::UnmarshalBytes<config::internal::ApplyLicenseList>(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameRows(*rows, *again));
  return 0;
}
