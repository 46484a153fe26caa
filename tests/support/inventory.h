#pragma once

// Inventories for a test, made from another inventory (most often the one
// a simulated fleet wrote) by replacing top-level keys and the hosts
// section.

#include <map>
#include <string>
#include <vector>

namespace orvane::testsupport {

// One include entry: its ip and extra keys with their YAML values.
struct HostEntry {
  std::string ip;
  std::map<std::string, std::string> overrides{};
};

struct InventoryEdit {
  // Top-level keys set to YAML values (e.g. {"ssh_password", "\"wrong\""}):
  // replaced where the base has them, added before the hosts section where
  // it does not.
  std::map<std::string, std::string> top{};
  // With `keepHosts`, the base's own hosts section stays; otherwise these
  // includes replace it.
  std::vector<HostEntry> includes{};
  bool keepHosts = false;
  // When set, the whole hosts section, "hosts:" line included, in place of
  // `includes`.
  std::string hostsBlock{};
};

// The base inventory text with the edit applied.
std::string InventoryText(const std::string& base, const InventoryEdit& edit);

// Reads the base inventory, applies the edit and writes the result to `path`
// with mode 0600 (throws when it can't); returns `path`.
std::string WriteInventory(const std::string& path, const std::string& basePath, const InventoryEdit& edit);

}  // namespace orvane::testsupport
