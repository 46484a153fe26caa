#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/dialer.h"
#include "base/error.h"
#include "base/options.h"
#include "base/result.h"

namespace orvane::ssh {

// A parsed private key, ready to sign an authentication request.
class Signer;

// Parses an unencrypted private key in any format the SSH layer reads
// (OpenSSH, PEM PKCS#1/PKCS#8). A passphrase-protected key is refused.
base::Result<std::shared_ptr<const Signer>> ParsePrivateKey(std::string_view data);

// The run's connection to an ssh-agent (agent.h).
class Agent;

// One way of proving the login: a private key, keys held by an agent, or a
// password.
struct AuthMethod {
  enum class Kind { PublicKey, Password, Agent };

  static AuthMethod PublicKeys(std::shared_ptr<const Signer> signer);
  static AuthMethod Password(std::string password);
  // The agent's keys whose wire forms `keys` holds, offered in the agent's
  // order and no others.
  static AuthMethod FromAgent(std::shared_ptr<Agent> agent, std::vector<std::string> keys);

  // The protocol's name of the method: "publickey" or "password".
  std::string_view Name() const;

  Kind kind = Kind::Password;
  std::shared_ptr<const Signer> signer;
  std::string password;
  std::shared_ptr<Agent> agent{};
  std::vector<std::string> agentKeys{};
};

// A TCP connect that has no answer after 3 s is taken as lost: a lost SYN is
// sent again after 1 s, and round trips in a data centre are far below that.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{3};

// How long a server that took the TCP connection may take to send its
// identification line. The kernel answers the connect at once, but sshd
// forks and re-executes itself for every connection before it says a word,
// and on a busy host that takes seconds. Giving up then is worse than
// waiting: the next dial makes the host do the same work again. So the
// bound is generous, and a server that outlasts it is taken as hung.
inline constexpr std::chrono::seconds kIdentificationTimeout{10};

// The identification bound for a connect bound: 10 s, or the connect bound
// when that is longer.
constexpr std::chrono::seconds IdentificationTimeout(std::chrono::seconds connectTimeout) {
  return connectTimeout > kIdentificationTimeout ? connectTimeout : kIdentificationTimeout;
}

// SSH client settings: the login, the methods tried in order, the file that
// the server's host key is checked against, and the connect bound.
struct ClientConfig {
  std::string User;
  std::vector<AuthMethod> Auth;
  // An OpenSSH known_hosts file; "~/" stands for the running user's home,
  // and empty means that user's own ~/.ssh/known_hosts. A host missing from
  // it, or presenting a different key, is refused.
  std::string KnownHostsFile;
  // Bound of one dial's TCP connect, or the time left to the context when
  // that is shorter. Once connected, the server has IdentificationTimeout
  // of this to identify itself, and the whole set-up SetupLimit of this or
  // the time left, whichever is shorter.
  std::chrono::seconds ConnectTimeout = kDefaultConnectTimeout;
  // How the TCP connection is made: empty for a direct connect, else a
  // route of its own (a jump host's forwarded connection).
  base::Dialer Dial{};
  // The route's name in a reason ("the bastion dc1"); empty when direct.
  std::string Via{};
};

// Connection retry settings.
struct sshClientOptions {
  int maxRetries = 0;
  base::Clock::duration retryDelay{};
};
using SSHClientOption = base::Option<sshClientOptions>;

// Up to `maxRetries` further dials after a failed one, each after `retryDelay`.
SSHClientOption WithRetry(int maxRetries, base::Clock::duration retryDelay);

// The outcome of one privileged command.
struct SudoResult {
  bool Success = false;
  std::string Output;
  std::string Error;
  int ExitCode = 0;
  bool TimedOut = false;
  bool AuthFailed = false;
  int Attempts = 0;
  bool Reconnected = false;
};

// A result, none, or both; an error means the command did not run to its end.
struct SudoCmdResult {
  std::optional<SudoResult> result;
  base::Status err;
};

// Tells from the standard output so far whether the command has said all
// that is wanted of it.
using OutputComplete = std::function<bool(std::string_view output)>;

struct executeOptions {
  int maxRetries = 0;
  base::Clock::duration retryDelay{};
  bool autoReconnect = true;
  OutputComplete complete;
};
using ExecuteOption = base::Option<executeOptions>;

// Off: a connection error ends the call instead of one reconnect and repeat.
ExecuteOption WithAutoReconnect(bool autoReconnect);

// Once `complete` is true of the output, the command is stopped as on a
// deadline (TERM, the grace, KILL) and the call returns what it printed,
// with no error: a command that lingers after its answer does not hold the
// caller.
ExecuteOption WithStopWhenComplete(OutputComplete complete);

// Bound of one dial's SSH set-up after the TCP connect (the identification
// line, key exchange and login), whatever the run's deadline: far away and
// with PAM's delay after a wrong password it takes a few seconds, so a
// server that takes this long is hung, and is not dialled again.
inline constexpr std::chrono::seconds kSetupLimit{20};

// The set-up bound for a connect bound: 20 s, or room for a longer
// identification wait and ten seconds more.
constexpr std::chrono::seconds SetupLimit(std::chrono::seconds connectTimeout) {
  const auto room = IdentificationTimeout(connectTimeout) + std::chrono::seconds(10);
  return room > kSetupLimit ? room : kSetupLimit;
}

// A live, authenticated connection; defined next to the SSH library code.
namespace internal {
class Connection;
}  // namespace internal

// Owns at most one connection to one host, made on first use. One caller at
// a time; different hosts use different clients.
class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  // Runs "sudo -S <cmd>" on a pseudo-terminal, feeding `sudoPassword` once.
  // The password never appears in the result. A command that prints more
  // than 1 MiB is stopped as on a deadline and fails the call.
  SudoCmdResult ExecuteSudoCmd(const base::Context& ctx, std::string_view cmd, std::string_view sudoPassword,
                               const std::vector<ExecuteOption>& options = {});

  // True when the text holds one of the sudo authentication-failure phrases.
  // ExecuteSudoCmd tests both of a command's streams with it.
  bool IsError(std::string_view text) const;

  // Closes the connection if there is one.
  base::Status Close();

  // Dials now, unless connected already. Commands dial on first use, so
  // calling this first only moves the dial (and its errors) forward.
  base::Status Connect(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<SSHClient>> NewSSHClient(std::string addr, uint16_t port,
                                                               ClientConfig config,
                                                               const std::vector<SSHClientOption>& options);
  SSHClient(std::string addr, uint16_t port, std::shared_ptr<const ClientConfig> config,
            sshClientOptions options);

  // The steps ExecuteSudoCmd is built from.
  // Drops the connection and dials again under the caller's context.
  base::Status reconnect(const base::Context& ctx);
  base::Status connectWithContext(const base::Context& ctx);
  base::Result<std::shared_ptr<internal::Connection>> dialOnce(const base::Context& ctx);
  // One run of the command on the current connection (dialled if needed).
  SudoCmdResult executeSudoCmd(const base::Context& ctx, std::string_view cmd, std::string_view sudoPassword,
                               const OutputComplete& complete);
  // How a run after a lost connection went: the dial failed, the run is the
  // answer (it passed or sudo refused the login), or the caller may try again.
  enum class Rerun { DialFailed, Final, Again };
  Rerun rerunAfterReconnect(const base::Context& ctx, std::string_view cmd, std::string_view sudoPassword,
                            const OutputComplete& complete, int attempts, SudoCmdResult& last);

  std::shared_ptr<internal::Connection> client_;
  mutable std::mutex mu_;
  bool connected_ = false;
  std::string addr_;
  uint16_t port_ = 0;
  std::shared_ptr<const ClientConfig> config_;
  sshClientOptions options_;
};

// A client with no connection yet; the first command connects. Fails when
// the known-hosts file can't be named (no home directory to find it in).
base::Result<std::unique_ptr<SSHClient>> NewSSHClient(std::string addr, uint16_t port, ClientConfig config,
                                                      const std::vector<SSHClientOption>& options = {});

// True for a host's reason that says it presented another key than the
// known_hosts file holds for it.
bool IsChangedHostKeyReason(std::string_view reason);
// What to do about `hosts` such hosts, said once after the run: check why,
// and how to replace the keys after checking them.
std::string ChangedHostKeyAdvice(size_t hosts, std::string_view file);

// A known_hosts file, read as OpenSSH 9.2 reads it: plain, listed and
// hashed names, "*", "?" and "!" patterns, "[host]:port" for a port other
// than 22 (and the plain host when no line names that), several keys per
// host, the markers @revoked and @cert-authority, and keys compared by
// value. A line that is not an entry for ssh is skipped (and listed), and
// never hides the lines around it.
class KnownHosts {
 public:
  enum class Marker { None, CertAuthority, Revoked };
  struct Entry {
    size_t line = 0;
    Marker marker = Marker::None;
    // The host field as written: a pattern list, or a hashed name.
    std::string patterns;
    // The key in its wire form.
    std::string blob;
    // A hashed name's salt; empty for a pattern list.
    std::string salt{};
    // An @revoked line that ssh would skip as malformed, applied anyway
    // (matched by the lenient reading only).
    bool lenient = false;
  };
  struct SkippedLine {
    size_t line = 0;
    std::string why;
    // An @revoked line that ssh skips, applied by the lenient reading.
    bool revocationApplied = false;
  };

  // Reads the file; one that is missing or can't be read is an error.
  static base::Result<KnownHosts> Load(const std::string& path);
  // Reads the text of such a file; `path` only names it.
  static KnownHosts Parse(std::string_view text, std::string path);

  const std::string& Path() const { return path_; }
  const std::vector<SkippedLine>& Skipped() const { return skipped_; }

  enum class Verdict {
    Known,              // a line of the host's own holds the key
    Unknown,            // no line names the host
    Changed,            // the host's own lines hold other keys
    Revoked,            // the key is in an @revoked line
    CertAuthorityOnly,  // only @cert-authority lines name the host
  };
  struct Decision {
    Verdict verdict = Verdict::Unknown;
    // The line that decided: the matching or revoked line, the host's
    // first line for a changed key, the authority's line.
    size_t line = 0;
    // A revocation that ssh would not apply: the reader is stricter on
    // purpose where an @revoked line is malformed (a hash under a salt of
    // another length, an item of 1,023 characters or more, a NUL, base64
    // that ssh refuses) but still names the host and the key.
    bool stricter = false;
  };
  // What the file says of the key (wire form) that host:port presents.
  Decision Check(std::string_view host, uint16_t port, std::string_view blob) const;
  // What the file says of host:port before a key is seen: Known when one of
  // its own keys is not revoked, Revoked when every one is.
  Decision Lookup(std::string_view host, uint16_t port) const;

  // The name a host is looked up by: the address for port 22, else
  // "[address]:port".
  static std::string LookupName(std::string_view host, uint16_t port);

  // The host key algorithms to offer host:port, as ssh orders them: those
  // of the keys the file holds for it first.
  std::string HostKeyAlgorithms(std::string_view host, uint16_t port) const;

 private:
  // One line as an entry, or none with why (empty for a comment).
  static std::optional<Entry> parseLine(std::string_view line, size_t number, std::string& why);
  static bool matches(const Entry& entry, const std::string& name);
  // True when the entry matches `name` by naming it, not by a wildcard.
  static bool namesExactly(const Entry& entry, const std::string& name);
  // The @revoked line for `name` that holds the key by value, if any: one
  // that ssh applies first, else one that the lenient reading applies.
  std::optional<Decision> revocation(const std::string& name, std::string_view blob) const;
  std::optional<size_t> revokedLine(const std::string& name, std::string_view blob) const;
  // A revocation line that ssh skips, read leniently, if it is one.
  static std::optional<Entry> lenientRevocation(std::string_view line, size_t number);
  Decision checkName(const std::string& name, std::string_view blob) const;
  Decision lookupName(const std::string& name) const;

  std::string path_;
  std::vector<Entry> entries_;
  std::vector<SkippedLine> skipped_;
};

}  // namespace orvane::ssh
