#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "ssh/agent.h"
#include "ssh/ssh.h"

namespace orvane::workflow::internal {

// One host's SSH settings as the workflows hand them to the SSH client.
struct SshConfig {
  std::string IP;
  std::string Username;
  // May be empty; also the sudo password.
  std::string Password;
  uint16_t Port = 0;
  // A private key file; may be empty.
  std::string KeyPath;
  // The known-hosts file host keys are checked against; empty means the
  // running user's own, and "~/" that user's home (both resolved by the SSH
  // client).
  std::string KnownHostsFile;
  // Bound of one dial's TCP connect and the server's identification line.
  std::chrono::seconds ConnectTimeout = ssh::kDefaultConnectTimeout;
  // The route through the host's jump host, and its name in reasons;
  // empty for a direct connection.
  base::Dialer Dial{};
  std::string Via{};
  // With ssh_agent: the run's agent, or why it can't be had; and the public
  // key file of the one key to offer (empty: all the agent holds).
  std::shared_ptr<ssh::Agent> Agent{};
  base::Status AgentError{};
  std::string AgentPin{};

  // Client settings with the agent's or the key file's method first, then
  // the password method. Reads the key file when one is named; does not
  // connect.
  base::Result<ssh::ClientConfig> ToSSHClientConfig() const;
};

// A host's agent allows this many keys without a pin: with the password,
// one short of sshd's default MaxAuthTries (6), whose last try would be
// refused with "Too many authentication failures".
inline constexpr size_t kMaxUnpinnedAgentKeys = 5;

// The wire forms of the agent keys a login offers: the one of the public
// key file `pin`, or, without one, every key the agent holds. Fails when
// the pinned key is not in the agent, the agent holds none, or more than
// kMaxUnpinnedAgentKeys and no pin.
base::Result<std::vector<std::string>> OfferedAgentKeys(const ssh::Agent& agent, const std::string& pin);

}  // namespace orvane::workflow::internal
