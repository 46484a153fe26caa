#include "ssh/ssh.h"

#include <libssh/libssh.h>

#include <memory>

#include <fmt/format.h>

namespace orvane::ssh {
namespace {

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

}  // namespace

base::Result<bool> HasKnownHostsEntry(const std::string& host, uint16_t port,
                                      const std::string& knownHostsFile) {
  SessionPtr s(ssh_new());
  if (!s) return base::Error("ssh: out of memory");
  int noConfig = 0;
  unsigned int portValue = port;
  // The settings a connection uses: one file for the user's and the global
  // list, and no ~/.ssh/config.
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &portValue) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, knownHostsFile.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHostsFile.c_str()) != 0) {
    const char* text = ssh_get_error(s.get());
    return base::Error(fmt::format("ssh: {}", text != nullptr ? text : "invalid settings"));
  }
  switch (ssh_session_has_known_hosts_entry(s.get())) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return false;
    default: {
      const char* text = ssh_get_error(s.get());
      return base::Error(fmt::format("failed to read known hosts file {}: {}", knownHostsFile,
                                     text != nullptr && *text != '\0' ? text : "unknown error"));
    }
  }
}

}  // namespace orvane::ssh
