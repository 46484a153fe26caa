#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "ssh/agent.h"

namespace orvane::ssh::internal {

// How long one signature may wait for the agent, in its queue and while the
// agent asks for a touch or a confirmation, when the run's deadline is
// later: sshd's own LoginGraceTime, past which the server drops the login.
inline constexpr std::chrono::seconds kAgentSignTimeout{120};

// How a login's last signature request went.
enum class AgentOutcome {
  None,     // nothing asked yet
  Signed,   // the agent signed
  Refused,  // the agent answered with a failure
  GaveUp,   // the login's context ended, or kAgentSignTimeout passed, first
  Lost,     // the agent went away, or could not be reached again
};

class AgentCore;

// A login's own socket to the run's agent, for the SSH library's agent
// client. Dropping it lets the agent's thread close its end.
class AgentLease {
 public:
  struct State;
  AgentLease(std::shared_ptr<AgentCore> core, uint64_t id, base::Fd socket, std::shared_ptr<State> state);
  ~AgentLease();
  AgentLease(const AgentLease&) = delete;
  AgentLease& operator=(const AgentLease&) = delete;

  // The library's end of the socket; taken once.
  base::Fd TakeSocket();
  AgentOutcome Outcome() const;
  // The label of the key that the last signature was asked for.
  std::string Key() const;

 private:
  std::shared_ptr<AgentCore> core_;
  uint64_t id_ = 0;
  base::Fd socket_;
  std::shared_ptr<State> state_;
};

// A socket on which the agent's thread lists `offered` (wire forms, in the
// agent's order) as the agent's only keys, and passes signature requests
// for them to the agent, each bounded by `ctx` and kAgentSignTimeout.
base::Result<std::unique_ptr<AgentLease>> LendAgent(const Agent& agent, const base::Context& ctx,
                                                    const std::vector<std::string>& offered);

}  // namespace orvane::ssh::internal
