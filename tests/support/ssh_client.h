#pragma once

// SSH client set-up for the ssh module's suites against a simulated fleet: a
// client configuration for the fleet's user, the dial policy of a fleet run,
// and the fleet's management command. Header-only, so that the kit itself
// needs no SSH library: a suite that includes it links orvane_ssh.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "ssh/ssh.h"
#include "support/fleet.h"

namespace orvane::testsupport {

// What the fleet's sudo runs to print a host token.
inline constexpr std::string_view kHostTokenCommand = "orvane-mgr host_token gen";

// A fleet run's dial policy: four dials, three seconds apart.
inline std::vector<ssh::SSHClientOption> FleetDialOptions() {
  return {ssh::WithRetry(3, std::chrono::seconds(3))};
}

// How a test client logs in as the fleet's user.
struct ClientLogin {
  bool withKey = true;
  // Offered as the login password when not empty.
  std::string password;
  // Empty: the fleet's own known_hosts file.
  std::string knownHosts;
  std::chrono::seconds connectTimeout = ssh::kDefaultConnectTimeout;
};

// A client configuration as a fleet run builds one: the key at `keyPath`
// when not empty, then the password when not empty.
inline ssh::ClientConfig SSHClientConfig(const std::string& user, const std::string& keyPath,
                                         const std::string& password, const std::string& knownHosts,
                                         std::chrono::seconds connectTimeout = ssh::kDefaultConnectTimeout) {
  ssh::ClientConfig cfg;
  if (!keyPath.empty()) {
    auto pem = base::ReadFile(keyPath);
    EXPECT_TRUE(pem) << pem.error();
    auto signer = ssh::ParsePrivateKey(pem ? std::string_view(*pem) : std::string_view());
    EXPECT_TRUE(signer) << signer.error();
    if (signer) cfg.Auth.push_back(ssh::AuthMethod::PublicKeys(*signer));
  }
  if (!password.empty()) cfg.Auth.push_back(ssh::AuthMethod::Password(password));
  cfg.User = user;
  cfg.KnownHostsFile = knownHosts;
  cfg.ConnectTimeout = connectTimeout;
  return cfg;
}

// The same for the fleet's own user.
inline ssh::ClientConfig SSHClientConfig(const Fleet& fleet, const ClientLogin& login) {
  return SSHClientConfig(fleet.User(), login.withKey ? fleet.KeyPath() : "", login.password,
                         login.knownHosts.empty() ? fleet.KnownHostsPath() : login.knownHosts,
                         login.connectTimeout);
}

}  // namespace orvane::testsupport
