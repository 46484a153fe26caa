#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orvane::ssh {

namespace internal {
class AgentCore;
}  // namespace internal

// One key that an agent holds.
struct AgentKey {
  // The key in its wire form, and its type name ("ssh-ed25519").
  std::string Blob;
  std::string Type;
  std::string Comment;
  // "SHA256:..." as ssh-keygen -l prints it.
  std::string Fingerprint;

  // "ED25519 SHA256:...": how reasons and the dry run name the key.
  std::string Label() const;
  // A security token's key, whose every signature may ask for a touch.
  bool SecurityKey() const;
};

// How long the agent has to take the connection and list its keys when it
// is opened; an agent that outlasts it is taken as hung.
inline constexpr std::chrono::seconds kAgentOpenTimeout{5};

// The run's one connection to an ssh-agent (or any program that speaks its
// protocol) at a Unix socket. The keys are listed once, when it is opened.
// Logins borrow it through sockets of its own, which one thread answers:
// listing from the keys it has, and passing each signature request to the
// agent one at a time, so that a token is never asked twice at once. A
// signature that the login's context outlives (its deadline, a cancel) is
// answered as refused at once; the agent's late answer is dropped, and the
// next request waits for it. The agent is never forwarded to a server.
class Agent {
 public:
  // Connects and lists the keys within kAgentOpenTimeout. While an agent
  // for the same socket lives, its instance is given again, so that every
  // login of a run shares one connection. Fails with "no agent answers at
  // SOCKET: ..." or "the agent at SOCKET did not list its keys: ..."; the
  // context ending stops the wait.
  static base::Result<std::shared_ptr<Agent>> Open(const std::string& socket,
                                                   const base::Context& ctx = base::Context::Background());

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& Socket() const { return socket_; }
  // The keys as the agent listed them, in its order.
  const std::vector<AgentKey>& Keys() const { return keys_; }
  // The key with this wire form, if the agent holds it.
  const AgentKey* Find(std::string_view blob) const;

  // For the SSH client's logins.
  const std::shared_ptr<internal::AgentCore>& Core() const { return core_; }

 private:
  Agent(std::string socket, std::vector<AgentKey> keys, std::shared_ptr<internal::AgentCore> core);

  std::string socket_;
  std::vector<AgentKey> keys_;
  std::shared_ptr<internal::AgentCore> core_;
};

}  // namespace orvane::ssh
