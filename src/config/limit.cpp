#include "config/internal/ranges.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"

namespace orvane::config {

using namespace internal;

const base::Error errLimitMatchesNothing("matches no host of the inventory");

namespace {

std::string entryName(const LimitEntry& entry) {
  if (entry.Origin.empty()) return fmt::format("--limit entry '{}'", entry.Text);
  return fmt::format("--limit entry '{}' ({})", entry.Text, entry.Origin);
}

base::Status addEntry(HostLimit& limit, std::string_view text, std::string origin) {
  LimitEntry entry{std::string(base::TrimSpace(text)), std::move(origin), {}};
  if (entry.Text.empty()) {
    if (entry.Origin.empty()) return base::Error("--limit: empty entry in the list");
    return base::Error(fmt::format("--limit: empty entry ({})", entry.Origin));
  }
  auto boxes = parseIPRangeBoxes(entry.Text);
  if (!boxes) return base::Wrapf(boxes.error(), "invalid {1}: {0}", entryName(entry));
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
    if (base::TrimSpace(line).empty()) continue;
    if (auto err = addEntry(limit, line, fmt::format("{} line {}", path, i + 1)); err) return err;
  }
  if (limit.Entries.empty()) return base::Error(fmt::format("--limit: {} lists no host", path));
  return std::nullopt;
}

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
  if (base::TrimSpace(given).empty()) return base::Error("--limit: no host entry given");
  if (given.front() == '@') {
    if (auto err = readLimitFile(limit, std::string(given.substr(1))); err) return *err;
    return limit;
  }
  for (const auto& piece : base::Split(given, ",")) {
    if (auto err = addEntry(limit, piece, ""); err) return *err;
  }
  return limit;
}

namespace internal {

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

void restrictToLimit(const HostLimit& limit, std::vector<std::vector<OctetBox>>& perEntry,
                     std::vector<OctetBox>& all) {
  std::vector<OctetBox> limitBoxes;
  for (const LimitEntry& entry : limit.Entries)
    limitBoxes.insert(limitBoxes.end(), entry.Boxes.begin(), entry.Boxes.end());
  all.clear();
  for (auto& boxes : perEntry) {
    boxes = intersectBoxes(boxes, limitBoxes);
    all.insert(all.end(), boxes.begin(), boxes.end());
  }
}

base::Status checkLimitMatches(const HostLimit& limit, const std::vector<OctetBox>& includes,
                               const std::vector<OctetBox>& excludes) {
  for (const LimitEntry& entry : limit.Entries) {
    if (countAddresses(intersectBoxes(includes, entry.Boxes), excludes) > 0) continue;
    return base::Wrapf(errLimitMatchesNothing, "{1} {0}", entryName(entry));
  }
  return std::nullopt;
}

}  // namespace internal

std::vector<std::string> CompactRanges(std::vector<IPv4> addresses) {
  std::sort(addresses.begin(), addresses.end());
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
