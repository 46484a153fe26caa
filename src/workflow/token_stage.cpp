#include "workflow/token_stage.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>

namespace orvane::workflow {

common::SshConfig sshConfigForHost(const config::InventoryHost& host, const std::string& knownHostsFile) {
  common::SshConfig cfg;
  cfg.IP = host.IP;
  cfg.Username = host.SSHUser;
  cfg.Password = host.SSHPassword;
  cfg.Port = host.SSHPort;
  cfg.KeyPath = host.SSHKey;
  cfg.KnownHostsFile = knownHostsFile;
  return cfg;
}

std::optional<std::string> extractToken(std::string_view output) {
  // Compiled once; std::regex is safe to search from many threads.
  static const std::regex kTokenPattern(R"(\?code=([a-zA-Z]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, kTokenPattern)) {
    return std::nullopt;
  }
  return m[1].str();
}

std::vector<ssh::SSHClientOption> defaultTokenClientOptions() {
  using namespace std::chrono_literals;
  return {ssh::WithRetry(3, 3s)};
}

base::Result<std::string> fetchHostToken(const base::Context& ctx, const config::InventoryHost& host,
                                         const std::string& knownHostsFile,
                                         const std::vector<ssh::SSHClientOption>& clientOptions) {
  const common::SshConfig sshConfig = sshConfigForHost(host, knownHostsFile);
  auto clientConfig = sshConfig.ToSSHClientConfig();
  if (!clientConfig) {
    return base::Error(fmt::format("failed to create SSH config: {}", clientConfig.error().message()));
  }
  auto client = ssh::NewSSHClient(sshConfig.IP, sshConfig.Port, std::move(clientConfig.value()), clientOptions);
  if (!client) {
    return base::Error(fmt::format("failed to create SSH client: {}", client.error().message()));
  }
  // Closed on every way out, after the outcome is known.
  struct Closer {
    ssh::SSHClient& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};

  auto run = (*client)->ExecuteSudoCmd(ctx, kHostTokenCommand, sshConfig.Password);
  if (run.err) {
    return base::Error(fmt::format("failed to execute Kelmora™ service command: {}", run.err->message()));
  }
  auto token = extractToken(run.result ? std::string_view(run.result->Output) : std::string_view());
  if (!token) {
    return base::Error(
        "failed to get token, please check if Kelmora™ is installed on the target machine and the user has "
        "proper permissions to access it");
  }
  return *token;
}

}  // namespace orvane::workflow
