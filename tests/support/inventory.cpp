/*
 * Edits inventories as lines of text, without parsing YAML, so untouched top-level lines keep
 * their order and wording. InventoryText has topLevel split the base at its hosts line, then
 * appends one hosts section: hostsBlock if not empty, else the base's own with keepHosts, else one
 * built from the includes.
 */
#include "support/inventory.h"

#include <sys/stat.h>

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/files.h"

namespace orvane::testsupport {
namespace {

// The base's top-level lines with the edit's keys set; `hosts` receives
// the base's hosts section, from its "hosts:" line on.
std::string topLevel(const std::string& base, const InventoryEdit& edit, std::string& hosts) {
  std::istringstream in(base);
  std::string out;
  std::set<std::string> done;
  bool inHosts = false;
  for (std::string line; std::getline(in, line);) {
    // Once set, this stays set, so everything after the hosts line counts as part of that section.
    inHosts = inHosts || line.rfind("hosts:", 0) == 0;
    if (inHosts) {
      hosts += line + "\n";
      continue;
    }
    for (const auto& [key, value] : edit.top) {
      // The colon keeps ssh_key from matching ssh_key_path, and position 0 leaves indented keys
      // alone.
      if (line.rfind(key + ":", 0) == 0) {
        line = key + ": " + value;
        done.insert(key);
      }
    }
    out += line + "\n";
  }
  // Keys not found are added in the map's sorted order.
  for (const auto& [key, value] : edit.top)
    if (done.count(key) == 0) out += key + ": " + value + "\n";
  return out;
}

std::string includesSection(const std::vector<HostEntry>& includes) {
  std::string text = "hosts:\n  includes:\n";
  for (const auto& h : includes) {
    text += fmt::format("    - ip: \"{}\"\n", h.ip);
    for (const auto& [key, value] : h.overrides) text += fmt::format("      {}: {}\n", key, value);
  }
  return text;
}

}  // namespace

std::string InventoryText(const std::string& base, const InventoryEdit& edit) {
  std::string hosts;
  std::string text = topLevel(base, edit, hosts);
  if (!edit.hostsBlock.empty()) return text + edit.hostsBlock;
  if (edit.keepHosts) return text + hosts;
  return text + includesSection(edit.includes);
}

std::string WriteInventory(const std::string& path, const std::string& basePath, const InventoryEdit& edit) {
  WriteFile(path, InventoryText(ReadFile(basePath), edit));
  ::chmod(path.c_str(), 0600);
  return path;
}

}  // namespace orvane::testsupport
