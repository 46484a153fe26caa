#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/ip_range.h"

namespace orvane::config {

// One entry of a host limit, in the inventory's range syntax.
struct LimitEntry {
  std::string Text;
  // Where the entry came from, for messages: "" on the command line, else
  // "FILE line N".
  std::string Origin;
  std::vector<OctetBox> Boxes;
};

// A restriction of a run to the inventory hosts that match one of its
// entries. A limit never adds hosts.
struct HostLimit {
  // The list as the operator gave it ("10.0.0.1-4,10.0.1.7" or "@FILE").
  std::string Given;
  std::vector<LimitEntry> Entries;
};

// The cause of every "matches no host" error, so callers can tell a limit
// that selects nothing from a broken inventory.
extern const base::Error errLimitMatchesNothing;

// Parses a limit: comma-separated entries, or "@FILE" with one entry per
// line, where blank lines and "#" comments are skipped. Errors name the
// entry (and its file line) or the file.
base::Result<HostLimit> ParseLimit(std::string_view given);

// The parts of `boxes` that lie in some box of `limit`.
std::vector<OctetBox> intersectBoxes(const std::vector<OctetBox>& boxes, const std::vector<OctetBox>& limit);

// Cuts each include entry's boxes (and their union `all`) down to the
// addresses of `limit`, so that only limited hosts are counted and stored.
void restrictToLimit(const HostLimit& limit, std::vector<std::vector<OctetBox>>& perEntry,
                     std::vector<OctetBox>& all);

// Fails, naming the first entry of `limit` that selects no address of the
// includes outside the excludes.
base::Status checkLimitMatches(const HostLimit& limit, const std::vector<OctetBox>& includes,
                               const std::vector<OctetBox>& excludes);

// The addresses written back in the range syntax, ascending: runs of
// consecutive last octets under one prefix become one range, so
// 10.0.0.1 ... 10.0.0.40 and 10.0.1.7 read "10.0.0.1-40", "10.0.1.7".
std::vector<std::string> CompactRanges(std::vector<IPv4> addresses);

}  // namespace orvane::config
