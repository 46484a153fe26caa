#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvane::config {

// An IPv4 address as a number, first octet in the high byte.
using IPv4 = uint32_t;

// The address in standard dotted-decimal notation (four numbers 0-255
// without leading zeros), or its IPv4-mapped IPv6 form; nothing otherwise.
std::optional<IPv4> parseIPv4(std::string_view text);
std::string formatIPv4(IPv4 ip);

// An inclusive range of values of one octet.
struct OctetRange {
  int start = 0;
  int end = 0;
  bool operator==(const OctetRange&) const = default;
};

// A box of addresses: every combination of the four octet ranges.
struct OctetBox {
  std::array<OctetRange, 4> octets;
  bool Contains(IPv4 ip) const;
  uint64_t Size() const;
  bool operator==(const OctetBox&) const = default;
};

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

}  // namespace orvane::config
