#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::reporter {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;

// A reading of both clocks: wall time for printing, monotonic time for spans.
struct Instant {
  WallClock::time_point Wall;
  MonoClock::time_point Mono;
};

// Where the reporter takes "now" from; tests pass a fixed one.
using ClockFunc = std::function<Instant()>;
Instant RealClock();

// The sort key of a request text: the 4 bytes of an IPv4 address (also when
// written IPv4-mapped), the 16 bytes of another IPv6 address, or else the
// text's own bytes. Keys compare as unsigned byte strings (std::string's
// operator< does), so "10.0.0.2" < "10.0.0.10" < "192.168.1.5" and "db1"
// sorts after "100.0.0.1".
std::string ipToSortable(std::string_view text);

// Sorts items ascending by ipToSortable of `text(item)`.
template <typename T, typename TextOf>
void sortByIP(std::vector<T>& items, TextOf text) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) keyed.emplace_back(ipToSortable(text(it)), std::move(it));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// "2026-01-22 11:40:42" in the local zone; an unset time prints as
// "0001-01-01 00:00:00".
std::string formatReportTime(std::optional<WallClock::time_point> t);
// The span rounded to the millisecond, written "1m1.25s", "15ms", "0s".
std::string formatReportDuration(std::chrono::nanoseconds d);
// count / total * 100 with one decimal ("23 of 80" is "28.7").
std::string formatPercent(int32_t count, int32_t total);

}  // namespace orvane::reporter
