#include "ssh/ssh.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/home.h"
#include "base/secret.h"
#include "base/text.h"
#include "ssh/connection.h"
#include "ssh/errors.h"

namespace orvane::ssh {

namespace {

using namespace std::chrono_literals;

// Bound of one dial's key exchange and authentication when the context has
// no deadline, so that a host that stalls after its identification line
// can't hold a run forever.
constexpr auto kDialLimit = 30s;
// How often the command loop looks at the streams and the context; well
// inside the 100 ms in which a cancelled run must be noticed.
constexpr auto kPumpSlice = 20ms;
// Grace between TERM and KILL for a command that outlives its context.
constexpr auto kKillGrace = 2s;
// Most output kept from one command, both streams together. The management
// command prints a few lines; a host that prints more is broken or hostile,
// and keeping it all would let one host take the memory of the whole run.
constexpr size_t kMaxOutputBytes = 1 << 20;

// The terminal the command runs on; wide enough for sudo's prompt.
constexpr std::string_view kTermType = "xterm";
constexpr int kTermCols = 40;
constexpr int kTermRows = 80;
// VEOF of a terminal in its default mode (^D): end of input for a program
// reading the terminal.
constexpr std::string_view kEndOfInput = "\x04";

// The context's error, also in the moment between its deadline passing and
// the context noticing.
base::Status contextEnded(const base::Context& ctx) {
  if (auto err = ctx.Err()) {
    return err;
  }
  if (auto deadline = ctx.Deadline(); deadline && base::Clock::now() >= *deadline) {
    return base::ErrDeadlineExceeded;
  }
  return std::nullopt;
}

bool isDeadline(const base::Status& err) { return err && base::Is(*err, base::ErrDeadlineExceeded); }

}  // namespace

AuthMethod AuthMethod::PublicKeys(std::shared_ptr<const Signer> signer) {
  AuthMethod m;
  m.kind = Kind::PublicKey;
  m.signer = std::move(signer);
  return m;
}

AuthMethod AuthMethod::Password(std::string password) {
  AuthMethod m;
  m.kind = Kind::Password;
  m.password = std::move(password);
  return m;
}

std::string_view AuthMethod::Name() const { return kind == Kind::PublicKey ? "publickey" : "password"; }

SSHClientOption WithRetry(int maxRetries, base::Clock::duration retryDelay) {
  return [maxRetries, retryDelay](sshClientOptions& o) {
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
  };
}

ExecuteOption WithExecuteRetry(int maxRetries, base::Clock::duration retryDelay) {
  return [maxRetries, retryDelay](executeOptions& o) {
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
  };
}

ExecuteOption WithAutoReconnect(bool autoReconnect) {
  return [autoReconnect](executeOptions& o) { o.autoReconnect = autoReconnect; };
}

base::Result<std::unique_ptr<SSHClient>> NewSSHClient(std::string addr, uint16_t port, ClientConfig config,
                                                      const std::vector<SSHClientOption>& options) {
  sshClientOptions opts;
  for (const auto& option : options) {
    if (option) {
      option(opts);
    }
  }
  auto knownHosts =
      config.KnownHostsFile.empty() ? base::DefaultKnownHostsFile() : base::ExpandHome(config.KnownHostsFile);
  if (!knownHosts) {
    return knownHosts.error();
  }
  config.KnownHostsFile = std::move(knownHosts.value());
  return std::unique_ptr<SSHClient>(
      new SSHClient(std::move(addr), port, std::make_shared<const ClientConfig>(std::move(config)), opts));
}

SSHClient::SSHClient(std::string addr, uint16_t port, std::shared_ptr<const ClientConfig> config,
                     sshClientOptions options)
    : addr(std::move(addr)),
      port(port),
      config(std::move(config)),
      options(options) {}

SSHClient::~SSHClient() { (void)Close(); }

bool SSHClient::IsError(std::string_view text) const { return matchesSudoFailure(text); }

base::Status SSHClient::Close() {
  std::lock_guard lock(mu);
  if (!client) {
    return std::nullopt;
  }
  base::Status err = client->Close();
  client.reset();
  return err;
}

base::Status SSHClient::ensureConnected(const base::Context& ctx) {
  std::lock_guard lock(mu);
  if (connected && client) {
    return std::nullopt;
  }
  if (auto err = ctx.Err()) {
    return err;
  }
  return connectWithContext(ctx);
}

base::Status SSHClient::reconnect(const base::Context& ctx) {
  std::lock_guard lock(mu);
  if (client) {
    (void)client->Close();
    client.reset();
  }
  connected = false;
  // The caller's deadline and cancellation hold here too: a reconnect
  // series must not outlive the run, nor ignore an interrupt.
  return connectWithContext(ctx);
}

base::Status SSHClient::connectWithContext(const base::Context& ctx) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt <= options.maxRetries; ++attempt) {
    if (attempt > 0) {
      if (auto err = contextEnded(ctx)) {
        return err;
      }
      // Cut short when the context ends, so that an interrupt is not held
      // up by the pause.
      (void)ctx.Wait(options.retryDelay);
    }
    if (auto err = contextEnded(ctx)) {
      return err;
    }
    const auto start = base::Clock::now();
    auto bound = start + kDialLimit;
    if (auto deadline = ctx.Deadline()) {
      bound = *deadline;
    }
    const auto connectBound = std::min(bound, start + config->ConnectTimeout);
    auto conn = Connection::Dial(ctx, addr, port, *config, connectBound, bound);
    if (conn) {
      client = std::move(conn.value());
      connected = true;
      return std::nullopt;
    }
    if (auto err = contextEnded(ctx)) {
      // The dial stopped because the run ended: say so, not how the dial died.
      return err;
    }
    last = conn.error();
    // A rejected login is final: trying again would only count more failures
    // against the account (and lock it where PAM limits failed logins). A
    // refused host key is final too: the host shows the same key again.
    if (isAuthenticationError(*last) || isHostKeyError(*last)) {
      return simplifyError(last);
    }
  }
  base::Status simplified = simplifyError(last);
  if (options.maxRetries <= 0) {
    return simplified;
  }
  return base::Wrapf(*simplified, "{} (after {} attempts)", options.maxRetries + 1);
}

SudoCmdResult SSHClient::ExecuteSudoCmd(const base::Context& ctx, std::string_view cmd,
                                        std::string_view sudoPassword, const std::vector<ExecuteOption>& options) {
  if (config->User != "root" && sudoPassword.empty()) {
    return {std::nullopt, base::Error("sudo password cannot be empty")};
  }
  executeOptions opts;
  for (const auto& option : options) {
    if (option) {
      option(opts);
    }
  }

  int attempts = 0;
  bool reconnected = false;
  SudoCmdResult last;
  while (attempts <= opts.maxRetries) {
    if (attempts > 0) {
      if (auto err = ctx.Err()) {
        SudoResult r;
        r.TimedOut = isDeadline(err);
        r.Attempts = attempts;
        r.Reconnected = reconnected;
        return {r, err};
      }
      std::this_thread::sleep_for(opts.retryDelay);
    }

    last = executeSudoCmd(ctx, cmd, sudoPassword);
    ++attempts;
    if (last.result) {
      last.result->Attempts = attempts;
      last.result->Reconnected = reconnected;
    }
    if (!last.err && last.result && last.result->Success) {
      return last;
    }
    if (auto err = ctx.Err()) {
      // The command's own account of the stop ("timed out", "cancelled")
      // says more than the bare context error.
      return {last.result, last.err ? last.err : err};
    }
    if (last.result && last.result->AuthFailed) {
      break;
    }
    if (opts.autoReconnect && isConnectionError(last.err)) {
      if (base::Status err = reconnect(ctx)) {
        last.err = err;
        continue;
      }
      last = executeSudoCmd(ctx, cmd, sudoPassword);
      if (last.result) {
        last.result->Reconnected = true;
        last.result->Attempts = attempts;
      }
      if (!last.err && last.result && last.result->Success) {
        return last;
      }
      reconnected = true;
      if (last.result && last.result->AuthFailed) {
        break;
      }
    }
  }
  if (last.result) {
    last.result->Attempts = attempts;
    last.result->Reconnected = reconnected;
  }
  return last;
}

SudoCmdResult SSHClient::executeSudoCmd(const base::Context& ctx, std::string_view cmd,
                                        std::string_view sudoPassword) {
  if (auto err = ctx.Err()) {
    SudoResult r;
    r.TimedOut = isDeadline(err);
    return {r, err};
  }
  if (base::Status err = ensureConnected(ctx)) {
    return {SudoResult{}, err};
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    conn = client;
  }
  if (!conn) {
    return {std::nullopt, base::Error("SSH connection is not established")};
  }

  auto session = conn->NewSession(ctx);
  if (!session) {
    return {std::nullopt, base::Wrap("failed to create session", session.error())};
  }
  Session& s = **session;
  // Whatever happens below, the channel is closed before we return.
  struct ChannelCloser {
    Session& s;
    ~ChannelCloser() { s.CloseChannel(); }
  } closer{s};

  if (base::Status err = s.RequestPty(ctx, kTermType, kTermCols, kTermRows)) {
    return {std::nullopt, base::Wrap("failed to request pseudo-terminal", *err)};
  }
  if (base::Status err = s.Start(ctx, fmt::format("sudo -S {}", cmd))) {
    return {std::nullopt, base::Wrap("failed to start sudo command", *err)};
  }
  // One buffer, sized up front so that no copy of the password is left in
  // freed memory, and wiped on every path out.
  std::string typed;
  typed.reserve(sudoPassword.size() + 1);
  typed.append(sudoPassword).push_back('\n');
  base::WipeOnExit wipeTyped(typed);
  if (base::Status err = s.Write(ctx, typed)) {
    return {std::nullopt, base::Wrap("failed to write password", *err)};
  }
  // The channel's end of input is not sent here: on a terminal it never
  // reaches the command, and the channel must stay writable for the
  // terminal's own end-of-file character (see below).

  std::string out;
  std::string errOut;
  auto finish = [&](SudoResult& r) {
    r.Output = std::string(base::TrimSpace(removeEcho(out, sudoPassword)));
    r.Error = std::string(base::TrimSpace(removeEcho(errOut, sudoPassword)));
  };

  bool ended = false;
  bool refused = false;
  // Each slice looks only at the output that is new since the last one.
  SudoFailureScanner outScan, errScan;
  size_t outSeen = 0, errSeen = 0;
  auto refusedNow = [&] {
    const bool found = outScan.Feed(std::string_view(out).substr(outSeen)) ||
                       errScan.Feed(std::string_view(errOut).substr(errSeen));
    outSeen = out.size();
    errSeen = errOut.size();
    return found;
  };
  bool overflowed = false;
  while (!ended && !ctx.Done()) {
    ended = s.Pump(out, errOut, kPumpSlice, kMaxOutputBytes);
    if (s.Overflowed()) {
      // What the command said is lost past the limit, so even a command that
      // ended with it counts as failed.
      overflowed = true;
      ended = false;
      break;
    }
    if (!ended && !refused && refusedNow()) {
      // sudo refused the password and asks again, and it has flushed
      // anything typed ahead. Give the new prompt the terminal's end of
      // file, so that sudo gives up now instead of at the deadline. The
      // password is never sent twice.
      refused = true;
      if (!s.Write(ctx, kEndOfInput)) {
        (void)s.CloseStdin(ctx);
      }
    }
  }

  if (ended) {
    SudoResult r;
    finish(r);
    r.Success = true;
    if (auto status = s.ExitStatus()) {
      r.ExitCode = *status;
      r.Success = *status == 0;
    } else if (s.WaitError()) {
      r.Success = false;
    }
    // On a terminal sudo's complaints arrive with the output, not on the
    // error stream.
    if (IsError(r.Error) || IsError(r.Output)) {
      r.Success = false;
      r.AuthFailed = true;
      r.Error = fmt::format("sudo authentication failed: {}", r.Error.empty() ? r.Output : r.Error);
    }
    return {r, std::nullopt};
  }

  // The run ended first, or the command printed too much: ask it to stop,
  // then force it.
  if (s.Signal("TERM")) {
    s.CloseChannel();
  } else {
    const auto graceEnd = base::Clock::now() + kKillGrace;
    while (!ended && base::Clock::now() < graceEnd) {
      ended = s.Pump(out, errOut, kPumpSlice, kMaxOutputBytes);
    }
    if (!ended) {
      (void)s.Signal("KILL");
      // Take what the kill flushes out, briefly.
      for (int i = 0; i < 5 && !ended; ++i) {
        ended = s.Pump(out, errOut, kPumpSlice, kMaxOutputBytes);
      }
    }
    s.CloseChannel();
  }

  SudoResult r;
  r.Success = false;
  finish(r);
  if (overflowed) {
    return {r, base::Error("sudo command output exceeds 1 MiB")};
  }
  r.TimedOut = true;
  base::Status ctxErr = ctx.Err();
  if (isDeadline(ctxErr)) {
    return {r, base::Error("sudo command execution timed out")};
  }
  return {r, base::Wrap("sudo command execution cancelled", ctxErr ? *ctxErr : base::ErrCanceled)};
}

}  // namespace orvane::ssh
