/*
 * Turns the text of a --limit option into address boxes and applies them to an inventory's boxes.
 * ParseLimit takes either the comma-separated pieces or the lines of a file and passes them to
 * addEntry, which parses and stores one entry; the first bad one ends the parse. restrictToLimit
 * then cuts the include boxes down to the keeping entries and adds the "!" entries to the
 * excludes, while checkLimitMatches names an entry that selects nothing. Intersections work octet
 * by octet, without listing addresses. CompactRanges goes the other way, from single addresses
 * back to range text.
 */
#include "config/internal/ranges.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "base/text.h"

namespace orvane::config {

using namespace internal;

const base::Error errLimitMatchesNothing("matches no host of the inventory");
const base::Error errLimitEntryRejected("not an address or range");

namespace {

// How much of a rejected entry is shown: "@FILE" may name a key or a
// password file, whose first line must not reach the screen or the log.
constexpr size_t kShownRejectedBytes = 3;

// Puts back the "!" that addEntry cut off, so the message shows the entry as an exclusion.
std::string entryName(const LimitEntry& entry) {
  const std::string text = (entry.Exclude ? "!" : "") + entry.Text;
  if (entry.Origin.empty()) return fmt::format("--limit entry '{}'", text);
  return fmt::format("--limit entry '{}' ({})", text, entry.Origin);
}

// "FILE line N" or "entry N": where a rejected entry stands, without it.
base::Error rejectedEntry(std::string_view text, const std::string& origin, size_t position) {
  const std::string where = origin.empty() ? fmt::format("entry {}", position) : origin;
  // This message holds no byte of the entry and goes along as the second argument of the returned
  // error, whose own text adds the first three bytes. For "myhost" as the second piece of a list
  // that text ends in: entry 2 is not an address or range (6 bytes, begins "myh").
  const base::Error safe(
      fmt::format("--limit: {} is {} ({} bytes)", where, errLimitEntryRejected.message(), text.size()),
      errLimitEntryRejected);
  const std::string shown = base::EscapeHostText(text.substr(0, kShownRejectedBytes));
  return base::Error(fmt::format("--limit: {} is {} ({} bytes, begins \"{}\")", where,
                                 errLimitEntryRejected.message(), text.size(), shown),
                     safe);
}

base::Status addEntry(HostLimit& limit, std::string_view text, std::string origin, size_t position) {
  LimitEntry entry{std::string(base::TrimSpace(text)), std::move(origin), {}, false};
  if (!entry.Text.empty() && entry.Text.front() == '!') {
    entry.Exclude = true;
    entry.Text = std::string(base::TrimSpace(std::string_view(entry.Text).substr(1)));
  }
  if (entry.Text.empty()) {
    if (entry.Origin.empty()) return base::Error("--limit: empty entry in the list");
    return base::Error(fmt::format("--limit: empty entry ({})", entry.Origin));
  }
  auto boxes = parseIPRangeBoxes(entry.Text);
  if (!boxes) return rejectedEntry(base::TrimSpace(text), entry.Origin, position);
  entry.Boxes = std::move(*boxes);
  limit.Entries.push_back(std::move(entry));
  return std::nullopt;
}

base::Status readLimitFile(HostLimit& limit, const std::string& path) {
  if (path.empty()) return base::Error("--limit: no file name after '@'");
  // A retry file lists at most a run's hosts; the default limit of an input
  // file is far more than that.
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap("--limit: failed to read the host list", data.error());
  const auto lines = base::Split(*data, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Skipped lines still count, so the number in a message is the line's place in the file.
    if (base::TrimSpace(line).empty()) continue;
    if (auto err = addEntry(limit, line, fmt::format("{} line {}", path, i + 1), i + 1); err) return err;
  }
  if (limit.Entries.empty()) return base::Error(fmt::format("--limit: {} lists no host", path));
  return std::nullopt;
}

// The overlap of two boxes is the overlap of each octet range: 1-10 and 5-20 give 5-10. One octet
// without overlap, such as 1-3 and 5-9, empties the whole box; `out` then holds a reversed range
// and must not be used.
OctetBox intersect(const OctetBox& a, const OctetBox& b, bool& empty) {
  OctetBox out;
  empty = false;
  for (size_t i = 0; i < 4; ++i) {
    out.octets[i].start = std::max(a.octets[i].start, b.octets[i].start);
    out.octets[i].end = std::min(a.octets[i].end, b.octets[i].end);
    if (out.octets[i].start > out.octets[i].end) empty = true;
  }
  return out;
}

}  // namespace

base::Result<HostLimit> ParseLimit(std::string_view given) {
  HostLimit limit;
  limit.Given = std::string(given);
  // Also ensures that front() below has a character to read.
  if (base::TrimSpace(given).empty()) return base::Error("--limit: no host entry given");
  if (given.front() == '@') {
    if (auto err = readLimitFile(limit, std::string(given.substr(1))); err) return *err;
    return limit;
  }
  const auto pieces = base::Split(given, ",");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (auto err = addEntry(limit, pieces[i], "", i + 1); err) return *err;
  }
  return limit;
}

namespace internal {

// Limit boxes that overlap each other yield overlapping results, so sizes of the returned boxes
// can't simply be added up.
std::vector<OctetBox> intersectBoxes(const std::vector<OctetBox>& boxes, const std::vector<OctetBox>& limit) {
  std::vector<OctetBox> out;
  for (const OctetBox& box : boxes) {
    for (const OctetBox& l : limit) {
      bool empty = false;
      OctetBox both = intersect(box, l, empty);
      if (!empty) out.push_back(both);
    }
  }
  return out;
}

// `all` is rebuilt from the cut boxes, whereas `excludes` is only appended to. An entry left
// without boxes keeps its place in `perEntry`, so indexes into it stay valid.
void restrictToLimit(const HostLimit& limit, std::vector<std::vector<OctetBox>>& perEntry,
                     std::vector<OctetBox>& all, std::vector<OctetBox>& excludes) {
  std::vector<OctetBox> keep;
  for (const LimitEntry& entry : limit.Entries) {
    auto& into = entry.Exclude ? excludes : keep;
    into.insert(into.end(), entry.Boxes.begin(), entry.Boxes.end());
  }
  all.clear();
  for (auto& boxes : perEntry) {
    // Only "!" entries: every host is kept but theirs.
    if (!keep.empty()) boxes = intersectBoxes(boxes, keep);
    all.insert(all.end(), boxes.begin(), boxes.end());
  }
}

// Needs `excludes` without the limit's own "!" boxes, which restrictToLimit adds: with them, a "!"
// entry would count no address and be reported as matching nothing.
base::Status checkLimitMatches(const HostLimit& limit, const std::vector<OctetBox>& includes,
                               const std::vector<OctetBox>& excludes) {
  // A "!" entry that names no host is as likely a typo as a keeping one.
  for (const LimitEntry& entry : limit.Entries) {
    if (countAddresses(intersectBoxes(includes, entry.Boxes), excludes) > 0) continue;
    return base::Wrapf(errLimitMatchesNothing, "{1} {0}", entryName(entry));
  }
  return std::nullopt;
}

}  // namespace internal

std::vector<std::string> CompactRanges(std::vector<IPv4> addresses) {
  std::sort(addresses.begin(), addresses.end());
  // A repeated address would end a run early, since the loop below expects each next address to be
  // exactly one higher.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < addresses.size();) {
    size_t j = i;
    // Stays under one prefix: x.y.z.255 is never followed within a run.
    while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1 && (addresses[j] & 0xFF) != 0xFF)
      ++j;
    std::string text = formatIPv4(addresses[i]);
    if (j > i) text += fmt::format("-{}", addresses[j] & 0xFF);
    out.push_back(std::move(text));
    i = j + 1;
  }
  return out;
}

}  // namespace orvane::config
