#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "flow/flow.h"
#include "ssh/bastion.h"
#include "ssh/ssh.h"
#include "workflow/internal/common.h"
#include "workflow/internal/store_keys.h"

namespace orvane::workflow::internal {

inline constexpr std::string_view kHostTokenStageName = "get Kelmora™ service token";
// Store key of the host token (a std::string) for the later stages.
inline constexpr std::string_view kHostTokenCommand = "orvane-mgr host_token gen";

// The inventory's SSH settings that hold for every host alike.
struct FleetSSHSettings {
  // ssh_known_hosts as written; empty: the running user's own.
  std::string knownHostsFile;
  std::chrono::seconds connectTimeout = ssh::kDefaultConnectTimeout;
  // The jump hosts of the run by name, each logged in to once, when its
  // first host needs it, and closed with the last copy of these settings.
  std::map<std::string, std::shared_ptr<ssh::Bastion>> bastions{};
  // The agents of the run by socket, each opened once, or why it could not
  // be (the pre-check has refused the run then, unless a test runs it).
  std::map<std::string, base::Result<std::shared_ptr<ssh::Agent>>> agents{};
};
// With a jump host for each ssh_bastions entry that some host uses; the
// bastion's login fails at run time (not here) when its key can't be read.
FleetSSHSettings fleetSSHSettings(const config::Configuration& configs);

// The report's words for each jump host the run's hosts go through:
// "sim (127.0.33.254:2222): 127.0.33.1-5".
std::vector<std::string> BastionLines(const config::Configuration& configs);
// The jump host of each host that has one, by address.
std::map<std::string, std::string> BastionsByHost(const config::Configuration& configs);

// The jump host's login settings as the bastion dials with them.
ssh::BastionSettings bastionSettings(const std::string& name, const config::BastionConfig& bastion,
                                     std::string knownHostsFile, const FleetSSHSettings& fleet);

// The SSH settings of one host, as the token stage hands them to the client.
SshConfig sshConfigForHost(const config::InventoryHost& host, const FleetSSHSettings& fleet);

// A host's context that also ends when the host's jump host goes down, so
// that a host between two dials or two requests learns of it at once; and
// the reason to give then.
class RouteContext {
 public:
  RouteContext(const base::Context& parent, std::shared_ptr<ssh::Bastion> bastion);
  RouteContext(const base::Context& parent, const config::InventoryHost& host, const FleetSSHSettings& fleet);
  const base::Context& ctx() const { return own_.ctx; }
  // `err`, or the jump host's own reason when its going down ended the
  // host's work.
  base::Error Explain(const base::Error& err) const;

 private:
  base::Context parent_;
  std::shared_ptr<ssh::Bastion> bastion_;
  base::ContextWithCancel own_;
  base::Context::Registration watch_;
};

// How the host's HTTPS calls reach it: through its jump host, each
// connection bounded by the connect timeout; empty when direct.
base::Dialer apiDialerFor(const config::InventoryHost& host, const FleetSSHSettings& fleet);

// The letters after the leftmost "?code=" that is followed by a letter.
std::optional<std::string> extractToken(std::string_view output);

// True once the output holds a whole token: "?code=", letters, and then a
// character that is not a letter, as extractToken reads them.
bool tokenComplete(std::string_view output);

// The last non-empty line of `text`, without its blanks.
std::string_view lastLine(std::string_view text);

// The most bytes of a host's own line that a reason quotes: the line that
// says why is short, and a reason must stay readable on one console line.
inline constexpr size_t kMaxShownLineBytes = 200;

// Why a command that ran gave no token, as the tail of the reason: sudo
// refused the password of `user`, or the command's exit status and the
// last line the host printed (escaped); empty when it exited with 0.
std::string noTokenCause(const ssh::SudoResult& result, std::string_view user);

// Connection retries of the token stage: four dials, 3 s apart, enough to
// ride out an sshd restart without holding a dead host for long.
inline constexpr int kTokenDialRetries = 3;
inline constexpr std::chrono::seconds kTokenDialPause{3};
std::vector<ssh::SSHClientOption> defaultTokenClientOptions();

// Runs the management command on the host and gives its token, or the
// reason to mark the execution failed with. The SSH client is closed on
// every way out.
base::Result<std::string> fetchHostToken(const base::Context& ctx, const config::InventoryHost& host,
                                         const FleetSSHSettings& fleet,
                                         const std::vector<ssh::SSHClientOption>& clientOptions);

// The first stage of both flows: stores the host token under "token", or
// marks the execution failed. Req provides `Host` (an InventoryHost).
template <typename Req>
flow::Stage<Req> NewHostTokenStage(
    FleetSSHSettings fleet, std::vector<ssh::SSHClientOption> clientOptions = defaultTokenClientOptions()) {
  return flow::Stage<Req>{std::string(kHostTokenStageName),
                          [fleet = std::move(fleet), clientOptions = std::move(clientOptions)](
                              const base::Context& ctx, flow::Execution<Req>* exec) {
                            auto token = fetchHostToken(ctx, *exec->Request.Host, fleet, clientOptions);
                            if (!token) {
                              exec->MarkFailed(token.error().message());
                              return;
                            }
                            exec->Set(kTokenStoreKey, std::move(token.value()));
                          }};
}

}  // namespace orvane::workflow::internal
