// The pre-check: every problem of the configuration that can be found
// without contacting a host.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "base/secret.h"
#include "base/text.h"
#include "config/address_order.h"
#include "config/config.h"
#include "config/internal/ranges.h"
#include "crypto/crypto.h"

namespace orvane::config {

using namespace internal;
namespace {

base::Status loadKeyPair(const std::string& crtPath, const std::string& keyPath) {
  auto crtPem = base::ReadFile(crtPath);
  if (!crtPem) return crtPem.error();
  auto keyPem = base::ReadFile(keyPath);
  if (!keyPem) return keyPem.error();
  base::WipeOnExit wipeKey(*keyPem);
  return crypto::CheckKeyPair(crtPath, *crtPem, keyPath, *keyPem);
}

// A key logs in, but sudo on the host then asks for the user's password;
// only root runs the command without one. Names the hosts of each such
// user as ranges, users in the order of their lowest address.
base::Status checkSudoPasswords(const std::vector<const InventoryHost*>& ordered) {
  std::vector<std::pair<std::string, std::vector<IPv4>>> byUser;
  for (const InventoryHost* host : ordered) {
    if (host->SSHUser == "root" || !host->SSHPassword.empty()) continue;
    auto it =
        std::find_if(byUser.begin(), byUser.end(), [&](const auto& u) { return u.first == host->SSHUser; });
    if (it == byUser.end()) it = byUser.insert(byUser.end(), {host->SSHUser, {}});
    it->second.push_back(parseIPv4(host->IP).value_or(0));
  }
  if (byUser.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& [user, addresses] : byUser) {
    const size_t count = addresses.size();
    parts.push_back(fmt::format("{} {}: ssh_password is empty, and sudo on the host needs it for user \"{}\"",
                                count == 1 ? "host" : "hosts",
                                base::Join(CompactRanges(std::move(addresses)), ", "), user));
  }
  return base::Error(base::Join(parts, "; "));
}

// A known-hosts file that does not exist or can't be read.
base::Status knownHostsFileProblem(const std::string& file) {
  // The path is the operator's text: shown escaped.
  const std::string path = base::EscapeHostText(file, SIZE_MAX);
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
    // Where keys are to be recorded: the folder may be missing too.
    const std::string folder =
        base::EscapeHostText(std::filesystem::path(file).parent_path().string(), SIZE_MAX);
    return base::Error(fmt::format(
        "known hosts file {0} does not exist; create it with: install -d -m 700 {1} && install -m 600 "
        "/dev/null {0}, then record each host's key after checking its fingerprint (a dry run lists the "
        "ssh-keyscan commands)",
        path, folder.empty() ? std::string(".") : folder));
  }
  if (auto data = base::ReadFile(file); !data) {
    return base::Wrap("unable to read ssh_known_hosts file", data.error());
  }
  return std::nullopt;
}

}  // namespace

base::Status validate(const BastionConfig& bastion) {
  if (bastion.Host.empty()) return base::Error("host cannot be empty");
  return validate(static_cast<const SSHConfig&>(bastion));
}

base::Status Configuration::checkBastions(const std::vector<const InventoryHost*>& ordered) const {
  auto undefined = [](std::string_view name) {
    return fmt::format("ssh_bastion \"{}\" is not defined in ssh_bastions", base::EscapeHostText(name));
  };
  if (!SSHBastion.empty() && !SSHBastions.contains(SSHBastion)) return base::Error(undefined(SSHBastion));
  for (const InventoryHost* host : ordered) {
    const std::string& name = host->BastionName();
    if (!name.empty() && !SSHBastions.contains(name)) {
      return base::Error(fmt::format("host {}: {}", host->IP, undefined(name)));
    }
  }
  // Not a structured binding: clang-tidy 16's optional-access check
  // crashes on one in this function.
  for (const auto& used : UsedBastions()) {
    const BastionConfig& bastion = used.second;
    const std::string where = fmt::format("ssh_bastions: {} (line {})", used.first, bastion.Line);
    if (auto err = validate(bastion); err) return base::Wrap(where, *err);
    auto path = KnownHostsPath(bastion);
    if (!path) return base::Wrap(fmt::format("{}: ssh_known_hosts", where), path.error());
    if (auto err = knownHostsFileProblem(*path); err) return base::Wrap(where, *err);
  }
  return std::nullopt;
}

namespace {

// With an agent, ssh_key names the one agent key to offer by its public key.
base::Status validateAgent(const SSHConfig& ssh) {
  if (auto socket = ssh.AgentSocket(); !socket) return socket.error();
  if (ssh.SSHKey.empty()) return std::nullopt;
  auto text = base::ReadFile(ssh.SSHKey);
  if (!text) return base::Wrap("unable to read ssh_key file", text.error());
  base::WipeOnExit wipe(*text);
  if (auto key = crypto::ParsePublicKey(*text); !key) {
    const std::string pub = ssh.SSHKey + ".pub";
    return base::Error(fmt::format(
        "with ssh_agent, ssh_key names the agent's key to offer by its public key file, and {} is not one "
        "({}){}",
        ssh.SSHKey, key.error().message(),
        ::access(pub.c_str(), R_OK) == 0 ? fmt::format(": name {}", pub) : std::string()));
  }
  return std::nullopt;
}

}  // namespace

base::Status validate(const SSHConfig& ssh) {
  if (ssh.SSHUser.empty()) return base::Error("ssh_user cannot be empty");
  if (ssh.UsesAgent()) return validateAgent(ssh);
  if (ssh.SSHPassword.empty() && ssh.SSHKey.empty()) {
    return base::Error("either ssh_password or ssh_key must be provided");
  }
  if (!ssh.SSHKey.empty()) {
    auto pem = base::ReadFile(ssh.SSHKey);
    if (!pem) return base::Wrap("unable to read ssh_key file", pem.error());
    base::WipeOnExit wipeKey(*pem);
    if (auto key = crypto::ParseSSHKey(*pem); !key)
      return base::Wrap("unable to parse ssh_key file", key.error());
  }
  return std::nullopt;
}

base::Status validate(const TLSConfig& tls) {
  if (tls.TLSCrt.empty() != tls.TLSKey.empty()) {
    return base::Error("both tls_crt and tls_key must be provided together");
  }
  if (!tls.TLSCrt.empty()) {
    if (auto err = loadKeyPair(tls.TLSCrt, tls.TLSKey); err) {
      return base::Wrap("unable to load TLS certificate and key", *err);
    }
  }
  if (!tls.TLSCa.empty()) {
    auto ca = base::ReadFile(tls.TLSCa);
    if (!ca) return base::Wrap("unable to read tls_ca file", ca.error());
  }
  return std::nullopt;
}

base::Status Configuration::PreCheck() const {
  // An entry that could not be expanded would silently shrink the fleet, or
  // widen it when it was meant as an exclusion.
  if (!EntryErrors.empty()) return EntryErrors.front();
  if (isHostCountEmpty()) {
    return base::Error("no hosts defined in configuration, please check include/exclude lists");
  }
  if (auto err = validate(static_cast<const SSHConfig&>(*this)); err) {
    return base::Wrap("global SSH configuration invalid", *err);
  }
  if (auto err = validate(static_cast<const TLSConfig&>(*this)); err) {
    return base::Wrap("global TLS configuration invalid", *err);
  }
  // A known-hosts file that is missing or unreadable, named or the default,
  // would refuse every host, one by one, after contacting it.
  {
    auto path = KnownHostsPath();
    if (!path) return base::Wrap("global SSH configuration invalid: ssh_known_hosts", path.error());
    if (auto err = knownHostsFileProblem(*path); err) {
      return base::Wrap("global SSH configuration invalid", *err);
    }
  }
  // Nothing supplies a port: a host without one would be dialled on port 0.
  // Hosts in address order, so that the lowest such address is named.
  std::vector<const InventoryHost*> ordered;
  ordered.reserve(Hosts.size());
  for (const auto& [ip, host] : Hosts) ordered.push_back(&host);
  sortByIP(ordered, [](const InventoryHost* host) { return host->IP; });
  for (const InventoryHost* host : ordered) {
    if (host->SSHPort == 0) return base::Error(fmt::format("host {}: ssh_port is not set", host->IP));
    if (host->APIPort == 0) return base::Error(fmt::format("host {}: api_port is not set", host->IP));
  }
  for (const auto& [ip, host] : Hosts) {
    if (auto err = validate(static_cast<const SSHConfig&>(host)); err) {
      return base::Wrap(fmt::format("[{}]: SSH configuration invalid", ip), *err);
    }
    if (auto err = validate(static_cast<const TLSConfig&>(host)); err) {
      return base::Wrap(fmt::format("[{}]: TLS configuration invalid", ip), *err);
    }
  }
  if (auto err = checkBastions(ordered); err) return err;
  return checkSudoPasswords(ordered);
}

}  // namespace orvane::config
