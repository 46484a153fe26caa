#include "workflow/internal/common.h"

#include <fmt/format.h>

#include "base/file.h"

namespace orvane::workflow::internal {

base::Result<ssh::ClientConfig> SshConfig::ToSSHClientConfig() const {
  ssh::ClientConfig cfg;
  if (!KeyPath.empty()) {
    auto data = base::ReadFile(KeyPath);
    if (!data) {
      return base::Error(fmt::format("unable to read private key: {}", data.error().message()));
    }
    auto signer = ssh::ParsePrivateKey(*data);
    if (!signer) {
      return base::Error(fmt::format("unable to parse private key: {}", signer.error().message()));
    }
    cfg.Auth.push_back(ssh::AuthMethod::PublicKeys(*signer));
  }
  if (!Password.empty()) {
    cfg.Auth.push_back(ssh::AuthMethod::Password(Password));
  }
  if (cfg.Auth.empty()) {
    return base::Error("no authentication method available");
  }
  cfg.User = Username;
  cfg.KnownHostsFile = KnownHostsFile;
  cfg.ConnectTimeout = ConnectTimeout;
  cfg.Dial = Dial;
  cfg.Via = Via;
  return cfg;
}

}  // namespace orvane::workflow::internal
