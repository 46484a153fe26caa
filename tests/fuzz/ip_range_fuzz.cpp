// Address ranges: parseIPRange against the boxes it is built from, and the
// counting and enumeration over include and exclude boxes. The first line of
// the input is the include text, the rest the exclude text.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/internal/ranges.h"
#include "fuzz_check.h"

namespace {

using namespace orvane::config;
using namespace orvane::config::internal;

// parseIPRange materialises every address; beyond this the run would only
// measure memory.
constexpr uint64_t kMaxListed = 1 << 16;

uint64_t totalSize(const std::vector<OctetBox>& boxes) {
  uint64_t n = 0;
  for (const OctetBox& b : boxes) n += b.Size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view inclText = input.substr(0, nl);
  const std::string_view exclText = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  auto incl = parseIPRangeBoxes(inclText);
  const uint64_t listed = incl ? totalSize(*incl) : 0;
  std::set<IPv4> distinct;
  if (!incl || listed <= kMaxListed) {
    auto list = parseIPRange(inclText);
    FUZZ_CHECK(list.has_value() == incl.has_value());
    if (!list) {
      FUZZ_CHECK(list.error().message() == incl.error().message());
      return 0;
    }
    FUZZ_CHECK(list->size() == listed);
    for (const std::string& address : *list) {
      auto ip = parseIPv4(address);
      FUZZ_CHECK(ip.has_value() && formatIPv4(*ip) == address);
      distinct.insert(*ip);
    }
  }
  for (const OctetBox& box : *incl) {
    for (const OctetRange& r : box.octets) FUZZ_CHECK(0 <= r.start && r.start <= r.end && r.end <= 255);
  }

  auto excl = parseIPRangeBoxes(exclText);
  const std::vector<OctetBox> none;
  const std::vector<OctetBox>& excludes = excl ? *excl : none;
  const uint64_t count = countAddresses(*incl, excludes);
  FUZZ_CHECK(count <= listed);
  if (listed <= kMaxListed) {
    std::set<IPv4> want;
    for (IPv4 ip : distinct) {
      bool excluded = false;
      for (const OctetBox& b : excludes) excluded = excluded || b.Contains(ip);
      if (!excluded) want.insert(ip);
    }
    FUZZ_CHECK(count == want.size());
    std::vector<IPv4> got;
    forEachAddress(*incl, excludes, [&got](IPv4 ip) { got.push_back(ip); });
    FUZZ_CHECK(std::vector<IPv4>(want.begin(), want.end()) == got);
  }
  return 0;
}
