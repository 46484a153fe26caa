#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sim/model/fleet_model.h"

namespace orvane::testsupport {

struct FleetOptions {
  int hosts = 3;
  // "127.0.X." or empty: a free prefix is picked (and held) for the fleet.
  std::string prefix{};
  // Empty: a fresh folder under /tmp, removed when the fleet goes down.
  std::string state_dir{};
  uint16_t ssh_port = 2222;
  uint16_t api_port = 50061;
  // Empty: derived from the state folder.
  std::string user{};
  // JSON text of a fleet file; empty: the generated fleet.
  std::string fleet_json{};
  // Bastion modes (sim/fleet up --bastion); empty: no bastion.
  std::string bastion{};
  // The hosts' sshd LogLevel (sim/fleet up --sshd-log-level); empty: INFO.
  std::string sshd_log_level{};
};

// One licence the service recorded as applied, in the order of application.
struct AppliedLicense {
  std::string time;
  std::string key;
};

// A simulated fleet brought up by sim/fleet; brought down by the destructor.
class Fleet {
 public:
  // Why this machine can't run a fleet, or empty when it can.
  static std::string SkipReason();
  static base::Result<std::unique_ptr<Fleet>> Up(const FleetOptions& options);

  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  ~Fleet();

  const std::string& StateDir() const { return state_; }
  std::string InventoryPath() const { return state_ + "/inventory.yml"; }
  std::string KeyPath() const { return state_ + "/id_ed25519"; }
  std::string KnownHostsPath() const { return state_ + "/known_hosts"; }
  std::string CaPath() const { return state_ + "/ca.pem"; }
  // A CA that signed nothing the fleet serves (the "wrong-cert" hosts use it).
  std::string RogueCaPath() const { return state_ + "/tls/rogue-ca.pem"; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Prefix() const { return description_.prefix; }
  uint16_t SshPort() const { return ssh_port_; }
  uint16_t ApiPort() const { return api_port_; }

  std::vector<std::string> HostIPs() const;
  // Host records of the fleet description: GPUs and faults, in address order.
  const std::vector<sim::Host>& Hosts() const { return description_.hosts; }
  const sim::Host* FindHost(const std::string& ip) const { return description_.FindHost(ip); }

  // Licences the service applied on the host, oldest first.
  std::vector<AppliedLicense> AppliedLicenses(const std::string& ip) const;
  // The host token the management command last issued for the host.
  std::optional<std::string> Token(const std::string& ip) const;
  // How many lines of the hosts' SSH server logs `matches`: the sshd logs,
  // and the dropbear ones too when `withDropbear`.
  int ServerLogLines(const std::function<bool(const std::string&)>& matches, bool withDropbear = false) const;
  // The sshd log lines of rejected password logins ("Failed password").
  int FailedPasswordLines() const;
  // The bastion's address and its sshd's log.
  std::string BastionIP() const { return description_.prefix + "254"; }
  std::string BastionLog() const { return state_ + "/logs/sshd-bastion.log"; }
  // Kills the bastion with every session it serves.
  base::Status KillBastion() const;
  // Starts the bastion again with other modes ("no-forwarding", ...).
  base::Status RestartBastion(const std::string& modes) const;
  // Kills the sshd processes of the host's established SSH connections.
  base::Status DropSessions(const std::string& ip) const;

  // Writes <state>/<name>.yml: the fleet's inventory with the given top-level
  // keys set to the given YAML values (e.g. {"ssh_password", "\"wrong\""}),
  // keys not yet present appended; returns its path.
  base::Result<std::string> WriteInventory(const std::string& name,
                                           const std::map<std::string, std::string>& overrides) const;

 private:
  Fleet() = default;
  base::Status down();

  std::string state_;
  bool remove_state_ = false;
  int prefix_lock_fd_ = -1;
  std::string user_;
  std::string password_;
  uint16_t ssh_port_ = 0;
  uint16_t api_port_ = 0;
  sim::Fleet description_;
};

// Runs sim/fleet with the arguments; the combined output, or an error that holds it.
base::Result<std::string> RunFleetScript(const std::vector<std::string>& args);

}  // namespace orvane::testsupport
