#pragma once

#include <any>
#include <string>
#include <unordered_map>

namespace orvane::workflow {

// The text stored under `key`, or empty when the entry is missing or holds
// another type.
inline std::string storedText(const std::unordered_map<std::string, std::any>& store, const std::string& key) {
  auto it = store.find(key);
  if (it == store.end()) return {};
  const auto* text = std::any_cast<std::string>(&it->second);
  return text ? *text : std::string();
}

}  // namespace orvane::workflow
