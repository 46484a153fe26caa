#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/home.h"
#include "config/internal/ranges.h"

namespace orvane::config {

using namespace internal;
namespace {

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

base::Error decodeError(const YAML::Node& key, std::string_view what) {
  return base::Error(fmt::format("yaml: line {}: {}", lineOf(key), what));
}

// A key given twice in one mapping is refused: the later one would silently
// win, and a second "excludes:" would drop the hosts the first one spares.
base::Status checkUniqueKeys(const YAML::Node& mapping) {
  std::unordered_map<std::string, int> seen;  // key, its first line
  for (const auto& kv : mapping) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    auto [it, fresh] = seen.emplace(key, lineOf(kv.first));
    if (!fresh) {
      return base::Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                     lineOf(kv.first), key, it->second));
    }
  }
  return std::nullopt;
}

// A text value; null leaves it unset.
base::Status decodeText(const YAML::Node& key, const YAML::Node& value, std::string& out) {
  if (value.IsNull()) {
    out.clear();
    return std::nullopt;
  }
  if (!value.IsScalar()) return decodeError(key, fmt::format("{}: expected a text value", key.Scalar()));
  out = value.Scalar();
  return std::nullopt;
}

base::Status decodePort(const YAML::Node& key, const YAML::Node& value, uint16_t& out) {
  if (value.IsNull()) {
    out = 0;
    return std::nullopt;
  }
  auto bad = [&] {
    return decodeError(key,
                       fmt::format("{}: cannot use {} as a port number (0-65535)", key.Scalar(),
                                   value.IsScalar() ? value.Scalar() : std::string("a non-scalar value")));
  };
  if (!value.IsScalar()) return bad();
  std::string_view s = value.Scalar();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v > 65535) return bad();
  out = static_cast<uint16_t>(v);
  return std::nullopt;
}

base::Status decodeSeconds(const YAML::Node& key, const YAML::Node& value, int64_t& out) {
  if (value.IsNull()) {
    out = 0;
    return std::nullopt;
  }
  auto bad = [&] {
    return decodeError(key,
                       fmt::format("{}: cannot use {} as a number of seconds", key.Scalar(),
                                   value.IsScalar() ? value.Scalar() : std::string("a non-scalar value")));
  };
  if (!value.IsScalar()) return bad();
  std::string_view s = value.Scalar();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return bad();
  out = v;
  return std::nullopt;
}

// Whole seconds within [min, max]; null leaves the default.
base::Status decodeBoundedSeconds(const YAML::Node& key, const YAML::Node& value, int64_t min, int64_t max,
                                  int64_t fallback, int64_t& out) {
  if (value.IsNull()) {
    out = fallback;
    return std::nullopt;
  }
  auto bad = [&] {
    return decodeError(
        key, fmt::format("{}: cannot use {} as whole seconds from {} to {}", key.Scalar(),
                         value.IsScalar() ? value.Scalar() : std::string("a non-scalar value"), min, max));
  };
  if (!value.IsScalar()) return bad();
  std::string_view s = value.Scalar();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < min || v > max) return bad();
  out = v;
  return std::nullopt;
}

// The keys shared by the top level and the host entries. Returns true when
// the key was one of them.
bool decodeShared(const YAML::Node& key, const YAML::Node& value, SSHConfig& ssh, TLSConfig& tls,
                  base::Status& status) {
  const std::string& k = key.Scalar();
  if (k == "ssh_user") {
    status = decodeText(key, value, ssh.SSHUser);
  } else if (k == "ssh_password") {
    status = decodeText(key, value, ssh.SSHPassword);
  } else if (k == "ssh_port") {
    status = decodePort(key, value, ssh.SSHPort);
  } else if (k == "ssh_key") {
    status = decodeText(key, value, ssh.SSHKey);
  } else if (k == "tls_ca") {
    status = decodeText(key, value, tls.TLSCa);
  } else if (k == "tls_crt") {
    status = decodeText(key, value, tls.TLSCrt);
  } else if (k == "tls_key") {
    status = decodeText(key, value, tls.TLSKey);
  } else {
    return false;
  }
  return true;
}

base::Status decodeEntry(const YAML::Node& node, InventoryHost& host) {
  if (!node.IsMap())
    return base::Error(fmt::format("yaml: line {}: a host entry must be a mapping", lineOf(node)));
  if (auto err = checkUniqueKeys(node); err) return err;
  for (const auto& kv : node) {
    const YAML::Node& key = kv.first;
    const YAML::Node& value = kv.second;
    if (!key.IsScalar()) continue;
    base::Status status;
    if (decodeShared(key, value, host, host, status)) {
      // handled
    } else if (key.Scalar() == "ip") {
      status = decodeText(key, value, host.IP);
    } else if (key.Scalar() == "api_port") {
      status = decodePort(key, value, host.APIPort);
    }
    if (status) return status;
  }
  return std::nullopt;
}

base::Status decodeEntries(const YAML::Node& key, const YAML::Node& value, std::vector<InventoryHost>& out) {
  out.clear();
  if (value.IsNull()) return std::nullopt;
  if (!value.IsSequence())
    return decodeError(key, fmt::format("{}: expected a list of host entries", key.Scalar()));
  for (const auto& item : value) {
    InventoryHost host;
    if (auto err = decodeEntry(item, host); err) return err;
    out.push_back(std::move(host));
  }
  return std::nullopt;
}

base::Status decodeHosts(const YAML::Node& key, const YAML::Node& value, HostsConfig& hosts) {
  hosts = HostsConfig{};
  if (value.IsNull()) return std::nullopt;
  if (!value.IsMap()) return decodeError(key, "hosts: expected a mapping with includes and excludes");
  if (auto err = checkUniqueKeys(value); err) return err;
  for (const auto& kv : value) {
    if (!kv.first.IsScalar()) continue;
    base::Status status;
    if (kv.first.Scalar() == "includes") {
      status = decodeEntries(kv.first, kv.second, hosts.Includes);
    } else if (kv.first.Scalar() == "excludes") {
      status = decodeEntries(kv.first, kv.second, hosts.Excludes);
    }
    if (status) return status;
  }
  return std::nullopt;
}

}  // namespace

base::Result<ConfigFile> DecodeConfigFile(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this is "bad file". Its position is the
    // scanner's, which may be past the last line.
    int lines = static_cast<int>(std::count(yaml.begin(), yaml.end(), '\n'));
    if (!yaml.empty() && yaml.back() != '\n') ++lines;
    return base::Error(
        fmt::format("yaml: line {}: nesting too deep", std::clamp(e.mark.line + 1, 1, std::max(lines, 1))));
  } catch (const YAML::Exception& e) {
    return base::Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  ConfigFile file;
  if (!root || root.IsNull()) return file;
  if (!root.IsMap())
    return base::Error(fmt::format("yaml: line {}: the inventory must be a mapping", lineOf(root)));
  try {
    if (auto err = checkUniqueKeys(root); err) return *err;
    for (const auto& kv : root) {
      const YAML::Node& key = kv.first;
      const YAML::Node& value = kv.second;
      if (!key.IsScalar()) continue;
      base::Status status;
      const std::string& k = key.Scalar();
      if (decodeShared(key, value, file, file, status)) {
        // handled
      } else if (k == "api_port") {
        status = decodePort(key, value, file.APIPort);
      } else if (k == "operation_timeout") {
        status = decodeSeconds(key, value, file.OperationTimeout);
      } else if (k == "ssh_known_hosts") {
        status = decodeText(key, value, file.SSHKnownHosts);
      } else if (k == "ssh_connect_timeout") {
        status = decodeBoundedSeconds(key, value, kMinSSHConnectTimeout, kMaxSSHConnectTimeout,
                                      kDefaultSSHConnectTimeout, file.SSHConnectTimeout);
      } else if (k == "hosts") {
        status = decodeHosts(key, value, file.Hosts);
      }
      if (status) return *status;
    }
  } catch (const YAML::Exception& e) {
    return base::Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  return file;
}

InventoryHost ConfigFile::applyDefaults(const InventoryHost& entry) const {
  InventoryHost h = entry;
  if (h.SSHUser.empty()) h.SSHUser = SSHUser;
  if (h.SSHPort == 0) h.SSHPort = SSHPort;
  if (h.SSHKey.empty()) h.SSHKey = SSHKey;
  if (h.SSHPassword.empty()) h.SSHPassword = SSHPassword;
  if (h.TLSCrt.empty()) h.TLSCrt = TLSCrt;
  if (h.TLSKey.empty()) h.TLSKey = TLSKey;
  if (h.TLSCa.empty()) h.TLSCa = TLSCa;
  if (h.APIPort == 0) h.APIPort = APIPort;
  return h;
}

bool ConfigFile::isHostExcluded(std::string_view address) const {
  auto ip = parseIPv4(address);
  if (!ip) return false;
  for (const InventoryHost& entry : Hosts.Excludes) {
    auto boxes = parseIPRangeBoxes(entry.IP);
    if (!boxes) continue;  // a rejected entry excludes nothing
    for (const OctetBox& box : *boxes) {
      if (box.Contains(*ip)) return true;
    }
  }
  return false;
}

namespace {

// Ranges are kept as octet boxes: one entry can describe millions of
// addresses, and only the distinct, non-excluded ones are ever counted. An
// entry that can't be expanded adds its error to `errors` and no box.
std::vector<std::vector<OctetBox>> entryBoxes(const std::vector<InventoryHost>& entries,
                                              std::string_view list, std::vector<base::Error>& errors) {
  std::vector<std::vector<OctetBox>> out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& ip = entries[i].IP;
    if (ip.empty()) {
      errors.emplace_back(fmt::format("[{}[{}]]: ip cannot be empty", list, i));
      continue;
    }
    auto boxes = parseIPRangeBoxes(ip);
    if (!boxes) {
      errors.push_back(base::Wrapf(boxes.error(), "[{1}[{2}]]: invalid IP range '{3}': {0}", list, i, ip));
      continue;
    }
    out[i] = std::move(*boxes);
  }
  return out;
}

std::vector<OctetBox> joined(const std::vector<std::vector<OctetBox>>& perEntry) {
  std::vector<OctetBox> all;
  for (const auto& boxes : perEntry) all.insert(all.end(), boxes.begin(), boxes.end());
  return all;
}

}  // namespace

Configuration ConfigFile::globals() const {
  Configuration cfg;
  static_cast<SSHConfig&>(cfg) = static_cast<const SSHConfig&>(*this);
  static_cast<TLSConfig&>(cfg) = static_cast<const TLSConfig&>(*this);
  cfg.APIPort = APIPort;
  cfg.OperationTimeout = OperationTimeout;
  cfg.SSHKnownHosts = SSHKnownHosts;
  cfg.FileSetsPassword = !SSHPassword.empty();
  for (const auto* entries : {&Hosts.Includes, &Hosts.Excludes}) {
    for (const InventoryHost& entry : *entries) cfg.FileSetsPassword |= !entry.SSHPassword.empty();
  }
  cfg.SSHConnectTimeout = SSHConnectTimeout;
  return cfg;
}

base::Result<Configuration> ConfigFile::Expand(const HostLimit* limit) const {
  Configuration cfg = globals();
  auto includeBoxes = entryBoxes(Hosts.Includes, "includes", cfg.EntryErrors);
  std::vector<OctetBox> allIncludes = joined(includeBoxes);
  const std::vector<OctetBox> allExcludes = joined(entryBoxes(Hosts.Excludes, "excludes", cfg.EntryErrors));
  if (limit) {
    if (auto err = checkLimitMatches(*limit, allIncludes, allExcludes); err) return *err;
    restrictToLimit(*limit, includeBoxes, allIncludes);
    cfg.Limit = limit->Given;
  }

  const uint64_t count = countAddresses(allIncludes, allExcludes);
  if (count > kMaxHosts) return base::Error(fmt::format("maximum 200 hosts supported, current: {}", count));
  if (count == 0) return cfg;

  forEachAddress(allIncludes, allExcludes, [&](IPv4 ip) {
    // A later entry wins as a whole.
    for (size_t i = includeBoxes.size(); i-- > 0;) {
      for (const OctetBox& box : includeBoxes[i]) {
        if (!box.Contains(ip)) continue;
        InventoryHost host = applyDefaults(Hosts.Includes[i]);
        host.IP = formatIPv4(ip);
        cfg.Hosts.emplace(host.IP, host);
        return;
      }
    }
  });
  return cfg;
}

std::map<std::string, InventoryHost> Configuration::GetHostsMap() const {
  std::map<std::string, InventoryHost> out;
  for (const auto& [key, host] : Hosts) out.emplace(host.IP, host);
  return out;
}

std::optional<InventoryHost> Configuration::GetHostByIP(std::string_view ip) const {
  for (const auto& [key, host] : Hosts) {
    if (host.IP == ip) return host;
  }
  return std::nullopt;
}

base::Result<std::string> Configuration::KnownHostsPath() const {
  if (!SSHKnownHosts.empty()) return base::ExpandHome(SSHKnownHosts);
  return base::DefaultKnownHostsFile();
}

base::Result<Configuration> ParseConfigureFromPath(const std::string& path, const HostLimit* limit) {
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  auto file = DecodeConfigFile(*data);
  if (!file) return file.error();
  return file->Expand(limit);
}

}  // namespace orvane::config
