/*
 * Builds a host's SSH login settings as an ordered list of authentication methods. A key method
 * comes first, from the agent or else from a key file, and the password follows. The agent path
 * asks OfferedAgentKeys which key blobs to offer; an error at any step ends the build.
 */
#include "workflow/internal/common.h"

#include <fmt/format.h>

#include "base/file.h"
#include "crypto/crypto.h"

namespace orvane::workflow::internal {

base::Result<std::vector<std::string>> OfferedAgentKeys(const ssh::Agent& agent, const std::string& pin) {
  // A pin bypasses the count limit below: an agent holding 20 keys still works when the pin names
  // one of them, since a single blob is offered.
  if (!pin.empty()) {
    auto text = base::ReadFile(pin);
    if (!text) return base::Wrap("unable to read ssh_key file", text.error());
    auto key = crypto::ParsePublicKey(*text);
    if (!key) return base::Wrap(fmt::format("unable to read the public key of {}", pin), key.error());
    if (agent.Find(key->Blob) == nullptr) {
      return base::Error(fmt::format(
          "the key {} {} of {} is not in the agent at {}: add it with ssh-add (ssh-add -l lists the agent's "
          "keys)",
          crypto::KeyTypeLabel(key->Type), crypto::Fingerprint(key->Blob), pin, agent.Socket()));
    }
    return std::vector<std::string>{key->Blob};
  }
  const auto& keys = agent.Keys();
  if (keys.empty()) {
    return base::Error(fmt::format("the agent at {} holds no keys: add one with ssh-add", agent.Socket()));
  }
  // With the limit at 5, five keys are all offered and a sixth makes the call fail.
  if (keys.size() > kMaxUnpinnedAgentKeys) {
    return base::Error(fmt::format(
        "the agent at {} holds {} keys, and a host counts each key it refuses against its authentication "
        "attempts (MaxAuthTries, 6 by default), so the right one may never be offered: name the one to use "
        "by its public key file, as ssh_key: ~/.ssh/id_ed25519.pub (ssh-add -L lists the agent's keys)",
        agent.Socket(), keys.size()));
  }
  std::vector<std::string> blobs;
  blobs.reserve(keys.size());
  for (const ssh::AgentKey& key : keys) blobs.push_back(key.Blob);
  return blobs;
}

base::Result<ssh::ClientConfig> SshConfig::ToSSHClientConfig() const {
  ssh::ClientConfig cfg;
  // Checked before any other method, so an agent error fails the host even when a key file or
  // password is set.
  if (AgentError) return *AgentError;
  // The agent takes precedence: when it is set, KeyPath is not read, even if OfferedAgentKeys
  // fails.
  if (Agent) {
    auto keys = OfferedAgentKeys(*Agent, AgentPin);
    if (!keys) return keys.error();
    cfg.Auth.push_back(ssh::AuthMethod::FromAgent(Agent, std::move(*keys)));
  } else if (!KeyPath.empty()) {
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
  // Added alongside a key method, not instead of it.
  if (!Password.empty()) {
    cfg.Auth.push_back(ssh::AuthMethod::Password(Password));
  }
  // Reached with no agent, no key path and an empty password.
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
