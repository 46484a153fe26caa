#include "config/internal/ranges.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::config {

using namespace internal;
namespace {

constexpr int kMaxOctet = 255;

// A decimal number in an octet range text: an optional "+" and one or
// more digits, leading zeros allowed, fitting a signed 64-bit integer.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<IPv4> parseDottedDecimal(std::string_view text) {
  const std::vector<std::string> parts = base::Split(text, ".");
  if (parts.size() != 4) return std::nullopt;
  IPv4 ip = 0;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > kMaxOctet) return std::nullopt;
    ip = (ip << 8) | static_cast<IPv4>(v);
  }
  return ip;
}

OctetBox pointBox(IPv4 ip) {
  OctetBox box;
  for (int i = 0; i < 4; ++i) {
    int v = static_cast<int>((ip >> (8 * (3 - i))) & 0xFF);
    box.octets[static_cast<size_t>(i)] = {v, v};
  }
  return box;
}

// One piece without a comma.
base::Result<std::vector<OctetBox>> parsePiece(std::string_view text) {
  if (auto ip = parseIPv4(text)) return std::vector<OctetBox>{pointBox(*ip)};

  const size_t lastDot = text.rfind('.');
  const bool lastOctetRange = std::count(text.begin(), text.end(), '.') == 3 &&
                              text.find('-') != std::string_view::npos &&
                              text.substr(lastDot + 1).find('-') != std::string_view::npos;
  if (lastOctetRange) {
    auto range = parseOctetRange(text.substr(lastDot + 1));
    if (!range) return base::Wrapf(range.error(), "invalid last octet range in {1}: {0}", text);
    // The first three octets stay text: each formed address must be valid as
    // written, so a prefix in any other form yields nothing.
    const std::string prefix(text.substr(0, lastDot + 1));
    std::vector<OctetBox> boxes;
    for (int v = range->first; v <= range->second; ++v) {
      auto ip = parseIPv4(prefix + std::to_string(v));
      if (!ip) continue;
      OctetBox point = pointBox(*ip);
      // Consecutive last octets of one prefix share a box.
      if (!boxes.empty()) {
        OctetBox& last = boxes.back();
        if (std::equal(last.octets.begin(), last.octets.begin() + 3, point.octets.begin()) &&
            last.octets[3].end + 1 == point.octets[3].start) {
          last.octets[3].end = point.octets[3].end;
          continue;
        }
      }
      boxes.push_back(point);
    }
    if (boxes.empty()) return base::Error(fmt::format("no valid IPs generated from range: {}", text));
    return boxes;
  }

  const std::vector<std::string> parts = base::Split(text, ".");
  if (parts.size() != 4) {
    return base::Error(fmt::format("invalid IP format or range: {} (must have 4 octets)", text));
  }
  OctetBox box;
  for (size_t i = 0; i < 4; ++i) {
    auto range = parseOctetRange(parts[i]);
    if (!range) return base::Wrapf(range.error(), "error parsing octet {1} in {2}: {0}", i + 1, text);
    box.octets[i] = {range->first, range->second};
  }
  return std::vector<OctetBox>{box};
}

// Segments of one octet axis on which every box is either wholly in or out.
std::vector<OctetRange> segments(const std::vector<const OctetBox*>& a, const std::vector<const OctetBox*>& b,
                                 size_t axis) {
  std::vector<int> cuts;
  cuts.reserve(2 * (a.size() + b.size()));
  for (const auto* list : {&a, &b}) {
    for (const OctetBox* box : *list) {
      cuts.push_back(box->octets[axis].start);
      cuts.push_back(box->octets[axis].end + 1);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<OctetRange> out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) out.push_back({cuts[i], cuts[i + 1] - 1});
  return out;
}

std::vector<const OctetBox*> covering(const std::vector<const OctetBox*>& boxes, size_t axis,
                                      const OctetRange& seg) {
  std::vector<const OctetBox*> out;
  for (const OctetBox* box : boxes) {
    if (box->octets[axis].start <= seg.start && seg.end <= box->octets[axis].end) out.push_back(box);
  }
  return out;
}

using BoxSet = std::vector<const OctetBox*>;

// Counts already made, by axis and the include and exclude boxes in play.
// Nested or overlapping boxes give many cells with the same boxes; without
// the cache a few kilobytes of ranges take minutes to count.
using CountCache = std::map<std::tuple<size_t, BoxSet, BoxSet>, uint64_t>;

// Counts, over the axes from `axis` on, the addresses inside some include and
// no exclude; the earlier axes are fixed to values every given box holds. On
// each axis, the values of one segment lead to the same count below, so the
// work depends on the number of boxes, not on the number of addresses.
uint64_t countFrom(size_t axis, const BoxSet& incl, const BoxSet& excl, CountCache& cache) {
  if (incl.empty()) return 0;
  auto key = std::make_tuple(axis, incl, excl);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  uint64_t total = 0;
  for (const OctetRange& seg : segments(incl, excl, axis)) {
    auto in = covering(incl, axis, seg);
    if (in.empty()) continue;
    auto out = covering(excl, axis, seg);
    const uint64_t width = static_cast<uint64_t>(seg.end) - static_cast<uint64_t>(seg.start) + 1;
    if (axis == 3) {
      if (out.empty()) total += width;
    } else {
      total += width * countFrom(axis + 1, in, out, cache);
    }
  }
  cache.emplace(std::move(key), total);
  return total;
}

void enumerateFrom(size_t axis, IPv4 prefix, const BoxSet& incl, const BoxSet& excl,
                   const std::function<void(IPv4)>& fn, CountCache& cache) {
  for (const OctetRange& seg : segments(incl, excl, axis)) {
    auto in = covering(incl, axis, seg);
    if (in.empty()) continue;
    auto out = covering(excl, axis, seg);
    if (axis == 3) {
      if (!out.empty()) continue;
      for (int v = seg.start; v <= seg.end; ++v) fn((prefix << 8) | static_cast<IPv4>(v));
      continue;
    }
    // Skip whole segments with nothing left, so that only values leading to
    // an address are visited.
    if (countFrom(axis + 1, in, out, cache) == 0) continue;
    for (int v = seg.start; v <= seg.end; ++v) {
      enumerateFrom(axis + 1, (prefix << 8) | static_cast<IPv4>(v), in, out, fn, cache);
    }
  }
}

std::vector<const OctetBox*> pointers(const std::vector<OctetBox>& boxes) {
  std::vector<const OctetBox*> out;
  out.reserve(boxes.size());
  for (const OctetBox& b : boxes) out.push_back(&b);
  return out;
}

}  // namespace

std::optional<IPv4> parseIPv4(std::string_view text) {
  if (auto ip = parseDottedDecimal(text)) return ip;
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  // IPv4-mapped IPv6 (::ffff:a.b.c.d) stands for the IPv4 address.
  const std::string copy(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, copy.c_str(), buf) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(buf, kMapped, sizeof kMapped) != 0) return std::nullopt;
  return (IPv4{buf[12]} << 24) | (IPv4{buf[13]} << 16) | (IPv4{buf[14]} << 8) | IPv4{buf[15]};
}

std::string formatIPv4(IPv4 ip) {
  return fmt::format("{}.{}.{}.{}", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

bool OctetBox::Contains(IPv4 ip) const {
  for (size_t i = 0; i < 4; ++i) {
    int v = static_cast<int>((ip >> (8 * (3 - i))) & 0xFF);
    if (v < octets[i].start || v > octets[i].end) return false;
  }
  return true;
}

uint64_t OctetBox::Size() const {
  uint64_t n = 1;
  for (const OctetRange& r : octets) n *= static_cast<uint64_t>(r.end - r.start + 1);
  return n;
}

namespace internal {

base::Result<std::pair<int, int>> parseOctetRange(std::string_view text) {
  const std::vector<std::string> parts = base::Split(text, "-");
  if (parts.size() == 1) {
    auto v = parseDecimal(parts[0]);
    if (!v) return base::Error(fmt::format("invalid octet value: {}", text));
    if (*v > kMaxOctet) return base::Error(fmt::format("octet value out of range (0-255): {}", *v));
    return std::pair<int, int>{static_cast<int>(*v), static_cast<int>(*v)};
  }
  if (parts.size() == 2) {
    auto start = parseDecimal(parts[0]);
    auto end = parseDecimal(parts[1]);
    if (!start || !end) return base::Error(fmt::format("invalid octet range format: {}", text));
    if (*start > kMaxOctet || *end > kMaxOctet || *end < *start) {
      return base::Error(fmt::format("octet range invalid or out of range (0-255): {}", text));
    }
    return std::pair<int, int>{static_cast<int>(*start), static_cast<int>(*end)};
  }
  return base::Error(fmt::format("invalid octet format: {}", text));
}

base::Result<std::vector<OctetBox>> parseIPRangeBoxes(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return parsePiece(text);
  std::vector<OctetBox> boxes;
  for (const std::string& piece : base::Split(text, ",")) {
    auto part = parsePiece(base::TrimSpace(piece));
    if (!part) return part.error();
    boxes.insert(boxes.end(), part->begin(), part->end());
  }
  return boxes;
}

base::Result<std::vector<std::string>> parseIPRange(std::string_view text) {
  auto boxes = parseIPRangeBoxes(text);
  if (!boxes) return boxes.error();
  std::vector<std::string> out;
  for (const OctetBox& box : *boxes) {
    const auto& o = box.octets;
    for (int a = o[0].start; a <= o[0].end; ++a) {
      for (int b = o[1].start; b <= o[1].end; ++b) {
        for (int c = o[2].start; c <= o[2].end; ++c) {
          for (int d = o[3].start; d <= o[3].end; ++d) out.push_back(fmt::format("{}.{}.{}.{}", a, b, c, d));
        }
      }
    }
  }
  return out;
}

uint64_t countAddresses(const std::vector<OctetBox>& includes, const std::vector<OctetBox>& excludes) {
  CountCache cache;
  return countFrom(0, pointers(includes), pointers(excludes), cache);
}

void forEachAddress(const std::vector<OctetBox>& includes, const std::vector<OctetBox>& excludes,
                    const std::function<void(IPv4)>& fn) {
  CountCache cache;
  enumerateFrom(0, 0, pointers(includes), pointers(excludes), fn, cache);
}

}  // namespace internal

}  // namespace orvane::config
