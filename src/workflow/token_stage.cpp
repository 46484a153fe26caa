/*
 * Logs in to a host over SSH, directly or through a jump host, runs the management command with
 * sudo and cuts the token out of its output. fleetSSHSettings prepares what the hosts share, the
 * opened agents and the jump hosts, and sshConfigForHost combines that with one host's own
 * settings. fetchHostToken drives the login and the command, stops the command once tokenComplete
 * sees a whole token, and turns each failure into a reason. RouteContext ties a host's work to its
 * jump host, so that the jump host's failure ends the work and explains it. DeadlineRisk uses the
 * same retry constants to compare the slowest connection with the run's time limit.
 */
#include "workflow/internal/token_stage.h"

#include <chrono>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

static_assert(config::kDefaultSSHConnectTimeout == ssh::kDefaultConnectTimeout.count(),
              "the inventory's default connect bound is the SSH client's");

namespace {

// The login's agent, with ssh_key as the pin, when it uses one.
void useAgent(const config::SSHConfig& ssh, const FleetSSHSettings& fleet, SshConfig& login) {
  if (!ssh.UsesAgent()) return;
  // With an agent, ssh_key no longer names the key file to log in with: it moves to AgentPin and
  // KeyPath is emptied. This function returns nothing, so a failure is left in AgentError with
  // Agent unset.
  login.KeyPath.clear();
  login.AgentPin = ssh.SSHKey;
  auto socket = ssh.AgentSocket();
  if (!socket) {
    login.AgentError = socket.error();
    return;
  }
  auto it = fleet.agents.find(*socket);
  if (it == fleet.agents.end()) {
    login.AgentError = base::Error(fmt::format("no agent was opened for {}", *socket));
  } else if (!it->second) {
    login.AgentError = it->second.error();
  } else {
    login.Agent = *it->second;
  }
}

// Opens the agent of each socket that a login uses, once.
void openAgents(const config::Configuration& configs, FleetSSHSettings& fleet) {
  auto open = [&](const config::SSHConfig& ssh) {
    if (!ssh.UsesAgent()) return;
    auto socket = ssh.AgentSocket();
    // A failed opening is stored as well, so logins that share a socket share its agent or its
    // error and it is not tried again. A socket that can't be worked out is skipped here; useAgent
    // meets the same error and records it for the login.
    if (socket && !fleet.agents.contains(*socket)) fleet.agents.emplace(*socket, ssh::Agent::Open(*socket));
  };
  for (const auto& [ip, host] : configs.Hosts) open(host);
  for (const auto& [name, bastion] : configs.UsedBastions()) open(bastion);
}

}  // namespace

ssh::BastionSettings bastionSettings(const std::string& name, const config::BastionConfig& bastion,
                                     std::string knownHostsFile, const FleetSSHSettings& fleet) {
  const std::chrono::seconds connectTimeout = fleet.connectTimeout;
  ssh::BastionSettings settings;
  settings.Name = name;
  settings.Host = bastion.Host;
  settings.Port = bastion.SSHPort;
  SshConfig login;
  login.Username = bastion.SSHUser;
  login.Password = bastion.SSHPassword;
  login.KeyPath = bastion.SSHKey;
  login.KnownHostsFile = std::move(knownHostsFile);
  login.ConnectTimeout = connectTimeout;
  // Has to come before the conversion below, which takes its key or agent from `login`.
  useAgent(bastion, fleet, login);
  if (auto client = login.ToSSHClientConfig(); client) {
    settings.Client = std::move(*client);
  } else {
    // The pre-check read the key; one that went since is refused by the
    // login, as the bastion's own failure.
    settings.Client.User = bastion.SSHUser;
    // Read from `login`, since the parameter was moved into it above.
    settings.Client.KnownHostsFile = login.KnownHostsFile;
    settings.Client.ConnectTimeout = connectTimeout;
  }
  settings.MaxRetries = kTokenDialRetries;
  settings.RetryDelay = kTokenDialPause;
  return settings;
}

std::map<std::string, std::string> BastionsByHost(const config::Configuration& configs) {
  std::map<std::string, std::string> out;
  for (const auto& [ip, host] : configs.Hosts) {
    if (!host.BastionName().empty()) out.emplace(ip, host.BastionName());
  }
  return out;
}

std::vector<std::string> BastionLines(const config::Configuration& configs) {
  std::map<std::string, std::vector<config::IPv4>> hosts;
  for (const auto& [ip, name] : BastionsByHost(configs)) {
    // Parsed addresses let neighbours fold into one range; a key that is not an IPv4 address is
    // left out of the line.
    if (auto address = config::parseIPv4(ip)) hosts[name].push_back(*address);
  }
  std::vector<std::string> lines;
  for (auto& [name, addresses] : hosts) {
    auto it = configs.SSHBastions.find(name);
    if (it == configs.SSHBastions.end()) continue;
    lines.push_back(fmt::format("{} ({}:{}): {}", name, it->second.Host, it->second.SSHPort,
                                base::Join(config::CompactRanges(std::move(addresses)), ", ")));
  }
  return lines;
}

FleetSSHSettings fleetSSHSettings(const config::Configuration& configs) {
  FleetSSHSettings fleet;
  fleet.knownHostsFile = configs.SSHKnownHosts;
  fleet.connectTimeout = std::chrono::seconds(configs.SSHConnectTimeout);
  // The timeout and the agents have to be in place before the loop below, because bastionSettings
  // reads both from `fleet`.
  openAgents(configs, fleet);
  for (const auto& [name, bastion] : configs.UsedBastions()) {
    // The pre-check resolved it; a path that can't be is the login's failure.
    auto path = configs.KnownHostsPath(bastion);
    const std::string knownHosts = path ? *path : bastion.SSHKnownHosts;
    fleet.bastions.emplace(name,
                           std::make_shared<ssh::Bastion>(bastionSettings(name, bastion, knownHosts, fleet)));
  }
  return fleet;
}

namespace {

std::shared_ptr<ssh::Bastion> bastionOf(const config::InventoryHost& host, const FleetSSHSettings& fleet) {
  const std::string& name = host.BastionName();
  if (name.empty()) return nullptr;
  auto it = fleet.bastions.find(name);
  // Null stands for a host without a jump host and also for a name that `fleet` does not hold;
  // callers take both as a direct route.
  return it == fleet.bastions.end() ? nullptr : it->second;
}

}  // namespace

SshConfig sshConfigForHost(const config::InventoryHost& host, const FleetSSHSettings& fleet) {
  SshConfig cfg;
  cfg.IP = host.IP;
  cfg.Username = host.SSHUser;
  cfg.Password = host.SSHPassword;
  cfg.Port = host.SSHPort;
  cfg.KeyPath = host.SSHKey;
  cfg.KnownHostsFile = fleet.knownHostsFile;
  cfg.ConnectTimeout = fleet.connectTimeout;
  useAgent(host, fleet, cfg);
  if (auto bastion = bastionOf(host, fleet)) {
    cfg.Dial = bastion->Dialer();
    cfg.Via = fmt::format("the bastion {}", bastion->Settings().Name);
  }
  return cfg;
}

RouteContext::RouteContext(const base::Context& parent, std::shared_ptr<ssh::Bastion> bastion)
    : parent_(parent), bastion_(std::move(bastion)), own_(base::Context::WithCancel(parent)) {
  // own_ is a child of the parent's context, so it ends with whichever goes first, the parent or
  // the jump host. watch_ is the last member and so is destroyed before the context it cancels.
  if (bastion_) watch_ = bastion_->Down().OnDone(own_.cancel);
}

RouteContext::RouteContext(const base::Context& parent, const config::InventoryHost& host,
                           const FleetSSHSettings& fleet)
    : RouteContext(parent, bastionOf(host, fleet)) {}

base::Error RouteContext::Explain(const base::Error& err) const {
  // The parent is tested first: when the whole run was cancelled or timed out, the jump host is
  // not blamed even if it is down too.
  if (!bastion_ || parent_.Done() || !bastion_->Down().Done()) return err;
  return bastion_->Why().value_or(err);
}

base::Dialer apiDialerFor(const config::InventoryHost& host, const FleetSSHSettings& fleet) {
  auto bastion = bastionOf(host, fleet);
  if (!bastion) return {};
  return
      [open = bastion->Dialer(), bound = fleet.connectTimeout](
          const base::Context& ctx, const std::string& ip, uint16_t port, base::Clock::time_point deadline) {
        // The bound starts anew at each connection and can only shorten the caller's deadline:
        // with a bound of 10 s, a deadline 30 s away becomes 10 s, and one 4 s away stays.
        return open(ctx, ip, port, std::min(deadline, base::Clock::now() + bound));
      };
}

namespace {

// Where the letters of the leftmost "?code=" that is followed by a letter
// begin and end. A plain scan rather than a regular expression: the
// library's matcher recurses once per letter, and a host that prints a long
// enough run of letters would overflow the stack.
std::optional<std::pair<size_t, size_t>> tokenSpan(std::string_view output) {
  constexpr std::string_view kMarker = "?code=";
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A marker with no letter behind it is passed over: in "?code=1?code=abc." the first is followed
  // by a digit, so the span is 13 to 16, "abc".
  for (size_t at = output.find(kMarker); at != std::string_view::npos; at = output.find(kMarker, at + 1)) {
    const size_t begin = at + kMarker.size();
    size_t end = begin;
    while (end < output.size() && isLetter(output[end])) ++end;
    if (end > begin) return std::pair{begin, end};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extractToken(std::string_view output) {
  auto span = tokenSpan(output);
  if (!span) return std::nullopt;
  return std::string(output.substr(span->first, span->second - span->first));
}

bool tokenComplete(std::string_view output) {
  // More letters may still come until something else follows them.
  auto span = tokenSpan(output);
  // "?code=abc" at the very end is not complete, though extractToken would return "abc" from it;
  // that is right only once the command has ended.
  return span && span->second < output.size();
}

std::string_view lastLine(std::string_view text) {
  // Trimmed first, or a closing line break would make the last line empty: "a\nb\r\n" gives "b".
  // The result points into the caller's text.
  text = base::TrimSpace(text);
  const size_t cut = text.find_last_of("\r\n");
  return cut == std::string_view::npos ? text : base::TrimSpace(text.substr(cut + 1));
}

std::string noTokenCause(const ssh::SudoResult& result, std::string_view user) {
  if (result.AuthFailed) {
    return fmt::format("; sudo refused the password for user \"{}\"", base::EscapeHostText(user));
  }
  if (result.ExitCode == 0) return "";
  // Standard output is quoted first, and the error output only when the former has no text.
  std::string_view said = lastLine(result.Output);
  if (said.empty()) said = lastLine(result.Error);
  if (said.empty()) return fmt::format("; the command exited with status {}", result.ExitCode);
  // Escaping can lengthen the text, so the cap is applied after it.
  return fmt::format("; the command exited with status {}: \"{}\"", result.ExitCode,
                     base::CapText(base::EscapeHostText(said), kMaxShownLineBytes));
}

std::vector<ssh::SSHClientOption> defaultTokenClientOptions() {
  return {ssh::WithRetry(kTokenDialRetries, kTokenDialPause)};
}

base::Result<std::string> fetchHostToken(const base::Context& ctx, const config::InventoryHost& host,
                                         const FleetSSHSettings& fleet,
                                         const std::vector<ssh::SSHClientOption>& clientOptions) {
  const SshConfig sshConfig = sshConfigForHost(host, fleet);
  auto clientConfig = sshConfig.ToSSHClientConfig();
  if (!clientConfig) {
    return base::Error(fmt::format("failed to create SSH config: {}", clientConfig.error().message()));
  }
  auto client =
      ssh::NewSSHClient(sshConfig.IP, sshConfig.Port, std::move(clientConfig.value()), clientOptions);
  if (!client) {
    return base::Error(fmt::format("failed to create SSH client: {}", client.error().message()));
  }
  // Closed on every way out, after the outcome is known.
  struct Closer {
    ssh::SSHClient& c;
    // Declared after `client`, so it runs while the client still exists; `route`, declared later,
    // is gone by then.
    ~Closer() { (void)c.Close(); }
  } closer{**client};

  // A command that lingers once it has printed the token must not hold the
  // stage, and with it every other host.
  const RouteContext route(ctx, host, fleet);
  auto run = (*client)->ExecuteSudoCmd(route.ctx(), kHostTokenCommand, sshConfig.Password,
                                       {ssh::WithStopWhenComplete(tokenComplete)});
  if (run.err) {
    return base::Error(
        fmt::format("failed to execute Kelmora™ service command: {}", route.Explain(*run.err).message()));
  }
  // The exit status is not looked at when a token is found; it only helps to word the reason when
  // there is none.
  auto token = extractToken(run.result ? std::string_view(run.result->Output) : std::string_view());
  if (!token) {
    return base::Error(fmt::format(
        "failed to get token, please check if Kelmora™ is installed on the target machine and the user has "
        "proper permissions to access it{}",
        run.result ? noTokenCause(*run.result, sshConfig.Username) : ""));
  }
  return *token;
}

}  // namespace orvane::workflow::internal

namespace orvane::workflow {

namespace {

using std::chrono::seconds;

// The longest one host's connection can take: a dead host's series of dials,
// or a host that takes the connection and hangs in its set-up.
struct WorstConnection {
  seconds series;
  seconds setup;
};

WorstConnection worstConnection(seconds connect) {
  // Three retries make four dials with three pauses between them: a 10 s timeout gives 4 * 10 + 3
  // * 3 = 49 s for the series.
  return {
      connect * (internal::kTokenDialRetries + 1) + internal::kTokenDialPause * internal::kTokenDialRetries,
      connect + ssh::SetupLimit(connect)};
}

}  // namespace

std::optional<std::string> DeadlineRisk(const config::Configuration& configs) {
  if (configs.OperationTimeout <= 0) return std::nullopt;
  const seconds limit(configs.OperationTimeout);
  const seconds connect(configs.SSHConnectTimeout);
  const WorstConnection worst = worstConnection(connect);
  // A worst case equal to the limit already counts as a risk: a 49 s series needs a limit of at
  // least 50 s.
  if (worst.series < limit && worst.setup < limit) return std::nullopt;
  // The largest connect bound that leaves room, if any does.
  std::optional<int64_t> fits;
  // Goes through the whole permitted range and keeps the last value that fits, so nothing here
  // relies on the set-up limit growing evenly. Going by the series alone, a 40 s limit admits 7
  // (37 s) but not 8 (41 s).
  for (int64_t c = config::kMinSSHConnectTimeout; c <= config::kMaxSSHConnectTimeout; ++c) {
    const WorstConnection w = worstConnection(seconds(c));
    if (w.series < limit && w.setup < limit) fits = c;
  }
  // One second more, because the worst case must stay strictly below the limit.
  const seconds need = std::max(worst.series, worst.setup) + seconds(1);
  std::string change = fmt::format("raise operation_timeout to {} s or more", need.count());
  // Lowering the timeout is offered only when a fitting value lies below the present one.
  if (fits && *fits < connect.count()) {
    change += fmt::format(", or lower ssh_connect_timeout to {} s or less", *fits);
  }
  return fmt::format(
      "one dead or hung host can hold the run to its deadline: {} connection attempts of ssh_connect_timeout "
      "{} s and {} pauses of {} s take {} s, and an SSH set-up may take {} s, while operation_timeout is {} "
      "s, "
      "so the hosts beside it would be cancelled in the next stage; {}",
      internal::kTokenDialRetries + 1, connect.count(), internal::kTokenDialRetries,
      internal::kTokenDialPause.count(), worst.series.count(), worst.setup.count(), limit.count(), change);
}

}  // namespace orvane::workflow
