/*
 * Holds the sample configuration as one block of YAML text, with no logic around it. It runs from
 * the global settings (SSH login, jump hosts, agent, API port and TLS files, run timeout) to the
 * hosts section, where include entries can override some of them and exclude entries take
 * addresses away. Basic keys are live lines with placeholder or default values, while most
 * optional ones are commented out beside their explanation.
 */
#include "cli/cli.h"

namespace orvane::cli {

// A view of a literal that lives as long as the program, so nothing is copied or freed. A const at
// namespace scope is local to its file unless it was declared extern before, so other files can
// link to it only through such a declaration. The raw string ends at the first closing parenthesis
// directly followed by a double quote; a sample value such as "lab (old)" would cut it short.
// Indentation is part of the text and gives the YAML its nesting. Defaults stand both in the
// explanations and in the live lines, for example 3 for ssh_connect_timeout, so change them
// together.
const std::string_view ConfigExample = R"(# SSH credentials used for all hosts, unless they are overridden
# for a host entry under "hosts" below.
ssh_user: "your-username"

# SSH password of the user above; it is also used for sudo. sudo needs it
# whenever ssh_user is not root, also when ssh_key is used to log in.
ssh_password: "your-password"

# Path to the SSH private key file (e.g. /home/user/.ssh/id_rsa).
# Leave it empty when ssh_password is used; sudo still needs ssh_password.
ssh_key: ""
ssh_port: 22 # SSH port on the target hosts.

# Seconds one SSH connection attempt may take to reach a host and get the
# first line of its SSH server (whole seconds, 1 to 60, default 3). A host
# that does not answer in time is tried 4 times, 3 seconds apart.
ssh_connect_timeout: 3

# Known-hosts file that the hosts' SSH keys are checked against. Default:
# ~/.ssh/known_hosts of the user running the tool ("~/" is that user's home).
# A host whose key is not in the file, or differs from it, is refused at once
# and not retried: record each key first, after checking its fingerprint,
# e.g. ssh-keyscan -p 22 172.16.49.120 >> ~/.ssh/known_hosts
# A file named here must exist and be readable.
# ssh_known_hosts: "~/.ssh/known_hosts"

# Hosts reachable only through a jump host (bastion): one SSH login to it
# carries every host's SSH and HTTPS connections, with the hosts' keys and
# TLS still checked end to end. ssh_bastion names the default for every host;
# an include entry may name another, or "" for a direct connection.
# ssh_bastions:
#   dc1:
#     host: "203.0.113.10"      # an IPv4 address or a DNS name
#     ssh_port: 22
#     ssh_user: "jump"
#     ssh_key: "~/.ssh/id_ed25519"   # or ssh_password
#     ssh_known_hosts: "~/.ssh/known_hosts"   # default: the file above
# ssh_bastion: "dc1"

# Keys held by ssh-agent (or a token's or a password manager's agent), for
# logins to the hosts and, set in a bastion's entry, to a bastion: true uses
# the agent of SSH_AUTH_SOCK, a path names the agent's socket. With it,
# ssh_key names the one agent key to offer by its PUBLIC key file (as
# IdentitiesOnly does); without ssh_key, each of the agent's keys is offered,
# and an agent of more than 5 keys is refused before any host. The program
# asks the agent for one signature at a time, each bounded by the run's
# deadline and Ctrl-C, and never forwards the agent. sudo still needs
# ssh_password.
# ssh_agent: true
# ssh_key: "~/.ssh/id_ed25519.pub"

# For HTTP/API requests
# This port is used by the tool to communicate with the Kelmora service.
api_port: 50061
tls_ca: ""
tls_crt: ""
tls_key: ""

# Operation timeout in seconds: it bounds the whole run, every host and
# stage together, SSH and API operations alike (0 = no timeout, default: 30)
operation_timeout: 30

# ------------------------------------------------------------------------------
# Hosts Configuration
# Define target hosts using IP addresses or IP ranges.
# ------------------------------------------------------------------------------
hosts:
  includes:
  # The target hosts to operate on.
  # Supported formats: single IP (e.g. 172.16.49.120) or IP range (e.g. 172.16.49.121-123).
  # The global SSH and TLS settings above can be overridden per range.
    - ip: "your-ipaddress"
      # ssh_user: "user" # Optional: overrides ssh_user for this range.
      # ssh_password: "" # Optional: overrides ssh_password for this range (also used for sudo).
      # ssh_port: 22 # Optional: overrides ssh_port for this range.
    # - ip: "172.16.49.121-123"
      # tls_ca: "" # Optional: overrides tls_ca for this range.
      # tls_crt: "" # Optional: overrides tls_crt for this range.
      # tls_key: "" # Optional: overrides tls_key for this range.
  excludes:
  # The exclusion list removes addresses from the include list.
  # It takes the same formats: single IP or IP range.
  # Every address listed here is removed from the final target list.
  # An excluded address that is not in the include list is silently ignored.
    - ip: "172.16.50.123"
    # - ip: "172.16.49.121-123"
)";

}  // namespace orvane::cli
