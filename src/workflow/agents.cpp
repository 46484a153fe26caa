#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "ssh/agent.h"
#include "workflow/internal/common.h"
#include "workflow/workflow.h"

namespace orvane::workflow {

namespace {

// The agents checked before the run, kept open for it: its logins open the
// same socket again and get the same connection.
void keepForTheRun(std::shared_ptr<ssh::Agent> agent) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<ssh::Agent>> kept;
  std::lock_guard<std::mutex> lock(mu);
  if (std::find(kept.begin(), kept.end(), agent) == kept.end()) kept.push_back(std::move(agent));
}

// One login that uses an agent: who it is, in messages and in the dry run.
struct AgentLogin {
  std::string where;  // "host 127.0.31.1", "ssh_bastions: dc1"
  std::string who;    // "127.0.31.1", "the bastion dc1"
  std::optional<config::IPv4> address;
  const config::SSHConfig* ssh = nullptr;
};

std::vector<AgentLogin> agentLogins(const config::Configuration& configs,
                                    const config::BastionMap& bastions) {
  std::vector<AgentLogin> logins;
  for (const auto& [name, bastion] : bastions) {
    if (bastion.UsesAgent()) {
      logins.push_back(
          {fmt::format("ssh_bastions: {}", name), fmt::format("the bastion {}", name), {}, &bastion});
    }
  }
  for (const auto& [ip, host] : configs.Hosts) {
    if (host.UsesAgent()) logins.push_back({fmt::format("host {}", ip), ip, config::parseIPv4(ip), &host});
  }
  return logins;
}

AgentUse::Logins& groupOf(AgentUse& use, const std::string& pin, const std::vector<std::string>& keys,
                          const ssh::Agent& agent) {
  for (auto& group : use.Groups) {
    if (group.Pin == pin) return group;
  }
  AgentUse::Logins group;
  group.Pin = pin;
  for (const std::string& blob : keys) {
    const ssh::AgentKey* key = agent.Find(blob);
    if (key == nullptr) continue;
    // The comment where the line leaves room for it.
    const std::string withComment = fmt::format("{} ({})", key->Label(), key->Comment);
    group.Keys.push_back(key->Comment.empty() || withComment.size() > 72 ? key->Label() : withComment);
    group.SecurityKey |= key->SecurityKey();
  }
  use.Groups.push_back(std::move(group));
  return use.Groups.back();
}

}  // namespace

base::Result<std::vector<AgentUse>> CheckAgents(const config::Configuration& configs,
                                                const base::Context& ctx) {
  const config::BastionMap bastions = configs.UsedBastions();
  std::map<std::string, AgentUse> uses;
  std::map<std::string, std::shared_ptr<ssh::Agent>> agents;
  // Each group's hosts, compacted at the end.
  std::map<std::pair<std::string, std::string>, std::vector<config::IPv4>> addresses;
  for (const AgentLogin& login : agentLogins(configs, bastions)) {
    auto socket = login.ssh->AgentSocket();
    if (!socket) return base::Wrap(login.where, socket.error());
    auto& agent = agents[*socket];
    if (!agent) {
      auto opened = ssh::Agent::Open(*socket, ctx);
      if (!opened) return base::Wrap(login.where, opened.error());
      agent = *opened;
      keepForTheRun(agent);
    }
    auto keys = internal::OfferedAgentKeys(*agent, login.ssh->SSHKey);
    if (!keys) return base::Wrap(login.where, keys.error());
    AgentUse& use = uses[*socket];
    use.Socket = *socket;
    AgentUse::Logins& group = groupOf(use, login.ssh->SSHKey, *keys, *agent);
    ++group.Count;
    if (login.address) {
      addresses[{*socket, group.Pin}].push_back(*login.address);
    } else {
      group.Who.push_back(login.who);
    }
  }
  std::vector<AgentUse> out;
  // Not structured bindings: clang-tidy 16's optional-access check crashes
  // on one in this function.
  for (auto& entry : uses) {
    AgentUse& use = entry.second;
    for (auto& group : use.Groups) {
      auto it = addresses.find({entry.first, group.Pin});
      if (it == addresses.end()) continue;
      for (auto& range : config::CompactRanges(std::move(it->second))) group.Who.push_back(std::move(range));
    }
    out.push_back(std::move(use));
  }
  return out;
}

}  // namespace orvane::workflow
