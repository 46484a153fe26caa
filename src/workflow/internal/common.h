#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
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

  // Client settings with the key method first, then the password method.
  // Reads the key file when one is named; does not connect.
  base::Result<ssh::ClientConfig> ToSSHClientConfig() const;
};

}  // namespace orvane::workflow::internal
