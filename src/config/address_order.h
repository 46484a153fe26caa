#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one order of hosts: the report's listings, the runner's requests, the
// dry run's plan and the inventory's checks all sort by it.
namespace orvane::config {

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

}  // namespace orvane::config
