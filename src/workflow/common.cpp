#include "workflow/internal/common.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace orvane::workflow::internal {

namespace {

// The whole file, or the reason it can't be read, worded "open <path>: <why>".
base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string why = std::strerror(errno);
    if (!why.empty()) {
      why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return base::Error(fmt::format("open {}: {}", path, why));
  }
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) {
    return base::Error(fmt::format("read {}: input/output error", path));
  }
  return data.str();
}

}  // namespace

base::Result<ssh::ClientConfig> SshConfig::ToSSHClientConfig() const {
  ssh::ClientConfig cfg;
  if (!KeyPath.empty()) {
    auto data = readWholeFile(KeyPath);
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
  return cfg;
}

}  // namespace orvane::workflow::internal
