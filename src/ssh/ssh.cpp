#include "ssh/ssh.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/home.h"
#include "base/secret.h"
#include "base/text.h"
#include "ssh/internal/connection.h"
#include "ssh/internal/errors.h"
#include "ssh/internal/sudo_output.h"

namespace orvane::ssh {

using namespace internal;

namespace {

using namespace std::chrono_literals;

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
  if (auto err = ctx.Err(); err) {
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

AuthMethod AuthMethod::FromAgent(std::shared_ptr<Agent> agent, std::vector<std::string> keys) {
  AuthMethod m;
  m.kind = Kind::Agent;
  m.agent = std::move(agent);
  m.agentKeys = std::move(keys);
  return m;
}

std::string_view AuthMethod::Name() const { return kind == Kind::Password ? "password" : "publickey"; }

SSHClientOption WithRetry(int maxRetries, base::Clock::duration retryDelay) {
  return [maxRetries, retryDelay](sshClientOptions& o) {
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
  };
}

ExecuteOption WithAutoReconnect(bool autoReconnect) {
  return [autoReconnect](executeOptions& o) { o.autoReconnect = autoReconnect; };
}

ExecuteOption WithStopWhenComplete(OutputComplete complete) {
  return [complete = std::move(complete)](executeOptions& o) { o.complete = complete; };
}

base::Result<std::unique_ptr<SSHClient>> NewSSHClient(std::string addr, uint16_t port, ClientConfig config,
                                                      const std::vector<SSHClientOption>& options) {
  const sshClientOptions opts = base::ApplyOptions(options);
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
    : addr_(std::move(addr)), port_(port), config_(std::move(config)), options_(options) {}

SSHClient::~SSHClient() { (void)Close(); }

bool SSHClient::IsError(std::string_view text) const { return matchesSudoFailure(text); }

base::Status SSHClient::Close() {
  std::lock_guard lock(mu_);
  if (!client_) {
    return std::nullopt;
  }
  base::Status err = client_->Close();
  client_.reset();
  return err;
}

base::Status SSHClient::Connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (connected_ && client_) {
    return std::nullopt;
  }
  if (auto err = ctx.Err(); err) {
    return err;
  }
  return connectWithContext(ctx);
}

base::Status SSHClient::reconnect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (client_) {
    (void)client_->Close();
    client_.reset();
  }
  connected_ = false;
  // The caller's deadline and cancellation hold here too: a reconnect
  // series must not outlive the run, nor ignore an interrupt.
  return connectWithContext(ctx);
}

base::Result<std::shared_ptr<Connection>> SSHClient::dialOnce(const base::Context& ctx) {
  const auto start = base::Clock::now();
  auto bound = start + config_->ConnectTimeout + SetupLimit(config_->ConnectTimeout);
  if (auto deadline = ctx.Deadline()) {
    bound = std::min(bound, *deadline);
  }
  const auto connectBound = std::min(bound, start + config_->ConnectTimeout);
  return Connection::Dial(ctx, addr_, port_, *config_, connectBound, bound);
}

base::Status SSHClient::connectWithContext(const base::Context& ctx) {
  std::optional<base::Error> last;
  for (int attempt = 0; attempt <= options_.maxRetries; ++attempt) {
    if (attempt > 0) {
      if (auto err = contextEnded(ctx); err) {
        return err;
      }
      // Cut short when the context ends, so that an interrupt is not held
      // up by the pause.
      (void)ctx.Wait(options_.retryDelay);
    }
    if (auto err = contextEnded(ctx); err) {
      return err;
    }
    auto conn = dialOnce(ctx);
    if (conn) {
      client_ = std::move(conn.value());
      connected_ = true;
      return std::nullopt;
    }
    if (auto err = contextEnded(ctx); err) {
      // The dial stopped because the run ended: say so, not how the dial died.
      return err;
    }
    last = conn.error();
    // A rejected login is final: trying again would only count more failures
    // against the account (and lock it where PAM limits failed logins). A
    // refused host key is final too: the host shows the same key again. So is
    // a server that took the connection and never identified itself: another
    // dial would find it hung again, or make a busy one fork once more.
    // A jump host that is down or refuses the route is final as well.
    if (isFinalDialError(*last) || isBastionError(*last)) {
      return simplifyError(last);
    }
  }
  base::Status simplified = simplifyError(last);
  if (!simplified) return simplified;
  const int attempts = options_.maxRetries + 1;
  // Behind a jump host, a host that can't be reached says through which.
  if (!config_->Via.empty()) {
    if (attempts > 1)
      return base::Wrapf(*simplified, "{} (through {}, after {} attempts)", config_->Via, attempts);
    return base::Wrapf(*simplified, "{} (through {})", config_->Via);
  }
  if (attempts <= 1) return simplified;
  return base::Wrapf(*simplified, "{} (after {} attempts)", attempts);
}

namespace {

bool succeeded(const SudoCmdResult& r) { return !r.err && r.result && r.result->Success; }
bool refusedLogin(const SudoCmdResult& r) { return r.result && r.result->AuthFailed; }

void stamp(SudoCmdResult& r, int attempts, bool reconnected) {
  if (r.result) {
    r.result->Attempts = attempts;
    r.result->Reconnected = reconnected;
  }
}

}  // namespace

SudoCmdResult SSHClient::ExecuteSudoCmd(const base::Context& ctx, std::string_view cmd,
                                        std::string_view sudoPassword,
                                        const std::vector<ExecuteOption>& options) {
  if (config_->User != "root" && sudoPassword.empty()) {
    return {std::nullopt, base::Error("sudo password cannot be empty")};
  }
  const executeOptions opts = base::ApplyOptions(options);

  int attempts = 0;
  bool reconnected = false;
  SudoCmdResult last;
  while (attempts <= opts.maxRetries) {
    if (attempts > 0) {
      // The pause is cut short when the context ends, and so is the call.
      (void)ctx.Wait(opts.retryDelay);
      if (auto err = ctx.Err(); err) {
        SudoResult r;
        r.TimedOut = isDeadline(err);
        r.Attempts = attempts;
        r.Reconnected = reconnected;
        return {r, err};
      }
    }
    last = executeSudoCmd(ctx, cmd, sudoPassword, opts.complete);
    ++attempts;
    stamp(last, attempts, reconnected);
    if (succeeded(last)) {
      return last;
    }
    if (auto err = ctx.Err(); err) {
      // The command's own account of the stop ("timed out", "cancelled")
      // says more than the bare context error.
      return {last.result, last.err ? last.err : err};
    }
    if (refusedLogin(last)) {
      break;
    }
    if (opts.autoReconnect && isConnectionError(last.err)) {
      const Rerun rerun = rerunAfterReconnect(ctx, cmd, sudoPassword, opts.complete, attempts, last);
      if (rerun == Rerun::Final) {
        return last;
      }
      reconnected = reconnected || rerun == Rerun::Again;
    }
  }
  stamp(last, attempts, reconnected);
  return last;
}

SSHClient::Rerun SSHClient::rerunAfterReconnect(const base::Context& ctx, std::string_view cmd,
                                                std::string_view sudoPassword, const OutputComplete& complete,
                                                int attempts, SudoCmdResult& last) {
  if (auto err = reconnect(ctx); err) {
    last.err = err;
    return Rerun::DialFailed;
  }
  last = executeSudoCmd(ctx, cmd, sudoPassword, complete);
  stamp(last, attempts, /*reconnected=*/true);
  return succeeded(last) || refusedLogin(last) ? Rerun::Final : Rerun::Again;
}

namespace {

// What the command wrote so far, on each stream.
struct CommandOutput {
  std::string out;
  std::string err;
};

// After the password, the terminal's end-of-input character goes to every
// prompt the command shows. sudo flushes what was typed ahead before it asks
// again, so a ^D sent with the password is lost. One sent once the output
// has rested on an unfinished line (a prompt waits on its own line; a
// command's own output ends its lines) reaches the prompt, whatever its
// words or language, and sudo gives up at once instead of at the deadline.
// Closing the channel's input would not help: on a terminal it never
// reaches the program that reads it.
//
// The first prompt is the password's own: it stands until the password
// typed behind the exec request has crossed the network and sudo has read
// it, a round trip or more after it went out. A ^D typed then would reach
// the command instead, as an end of input on its terminal. So nothing is
// typed until well after the password's way there and back.
class PromptAnswerer {
 public:
  // `exchange` is how long the exec request took to be answered: about one
  // round trip of this connection.
  explicit PromptAnswerer(base::Clock::duration exchange)
      : quietUntil_(base::Clock::now() + std::clamp<base::Clock::duration>(4 * exchange, kPasswordPatience,
                                                                           kMaxPasswordPatience)) {}

  void Saw(const CommandOutput& o) {
    const size_t bytes = o.out.size() + o.err.size();
    if (bytes == seen_) return;
    seen_ = bytes;
    lastOutput_ = base::Clock::now();
    // On a terminal both streams are the one screen; a prompt is the last
    // thing written to it.
    const std::string& last = o.err.size() > errSeen_ ? o.err : o.out;
    errSeen_ = o.err.size();
    armed_ = !last.empty() && last.back() != '\n' && last.back() != '\r';
  }
  bool Due() const {
    const auto now = base::Clock::now();
    return armed_ && sent_ < kMaxEndOfInput && now >= quietUntil_ &&
           now - lastOutput_ >= kQuietBeforeEndOfInput;
  }
  void Sent() {
    armed_ = false;
    ++sent_;
  }

 private:
  // How long the output must rest before it counts as a prompt waiting for
  // input: sudo writes its complaint and the next prompt at once.
  static constexpr auto kQuietBeforeEndOfInput = std::chrono::milliseconds(50);
  // The least time after the password before anything more is typed; a
  // wrong password's next prompt comes after PAM's delay on failure, about
  // as long.
  static constexpr auto kPasswordPatience = std::chrono::seconds(2);
  // And the most: a slow exec answer must not leave a refused password's
  // next prompt waiting for the deadline.
  static constexpr auto kMaxPasswordPatience = std::chrono::seconds(10);
  // sudo asks three times by default; a few more cover ^Ds lost to a flush.
  static constexpr int kMaxEndOfInput = 8;

  base::Clock::time_point quietUntil_;
  size_t seen_ = 0;
  size_t errSeen_ = 0;
  base::Clock::time_point lastOutput_{};
  bool armed_ = false;
  int sent_ = 0;
};

// Asks for a terminal, starts "sudo -S <cmd>" and types the password once,
// right behind the exec request: the command reads it once sudo asks, and
// the terminal's echo of it is removed from the output (removeEcho).
// `exchange` is set to how long the exec request took to be answered.
base::Status startSudo(const base::Context& ctx, Session& s, std::string_view cmd,
                       std::string_view sudoPassword, base::Clock::duration& exchange) {
  if (auto err = s.RequestPty(ctx, kTermType, kTermCols, kTermRows); err) {
    return base::Wrap("failed to request pseudo-terminal", *err);
  }
  // One buffer, sized up front so that no copy of the password is left in
  // freed memory, and wiped on every path out.
  std::string typed;
  typed.reserve(sudoPassword.size() + 1);
  typed.append(sudoPassword).push_back('\n');
  base::WipeOnExit wipeTyped(typed);
  base::Status typing;
  const auto sent = base::Clock::now();
  if (auto err = s.Start(ctx, fmt::format("sudo -S {}", cmd), typed, &typing); err) {
    return base::Wrap("failed to start sudo command", *err);
  }
  exchange = base::Clock::now() - sent;
  if (typing) return base::Wrap("failed to write password", *typing);
  // The channel's end of input is not sent: on a terminal it never reaches
  // the command, and the channel must stay writable for the terminal's own
  // end-of-file character (see PromptAnswerer).
  return std::nullopt;
}

enum class RunEnd { Ended, Complete, Overflowed, ContextDone };

// Reads the command's output until it ends, says all that `complete` wants,
// prints too much, or the context ends.
// `exchange` is the exec request's round trip (see PromptAnswerer).
RunEnd runCommand(const base::Context& ctx, Session& s, CommandOutput& o, const OutputComplete& complete,
                  base::Clock::duration exchange) {
  PromptAnswerer answerer(exchange);
  size_t looked = 0;
  while (!ctx.Done()) {
    const bool ended = s.Pump(o.out, o.err, kPumpSlice, kMaxOutputBytes);
    if (s.Overflowed()) {
      // What the command said is lost past the limit, so even a command that
      // ended with it counts as failed.
      return RunEnd::Overflowed;
    }
    if (ended) {
      return RunEnd::Ended;
    }
    if (complete && o.out.size() != looked) {
      looked = o.out.size();
      if (complete(o.out)) return RunEnd::Complete;
    }
    answerer.Saw(o);
    if (answerer.Due()) {
      // A failed write leaves the command to end on its own or at the
      // deadline; the password is never sent twice.
      (void)s.Write(ctx, kEndOfInput);
      answerer.Sent();
    }
  }
  return RunEnd::ContextDone;
}

// Asks a command that outlived its context to stop, then forces it, and
// closes the channel.
void stopCommand(Session& s, CommandOutput& o) {
  if (auto err = s.Signal("TERM"); err) {
    // The host can't take a signal on this channel: closing it is all that
    // is left.
    s.CloseChannel();
    return;
  }
  bool ended = false;
  const auto graceEnd = base::Clock::now() + kKillGrace;
  while (!ended && base::Clock::now() < graceEnd) {
    ended = s.Pump(o.out, o.err, kPumpSlice, kMaxOutputBytes);
  }
  if (!ended) {
    (void)s.Signal("KILL");
    // Take what the kill flushes out, briefly.
    for (int i = 0; i < 5 && !ended; ++i) {
      ended = s.Pump(o.out, o.err, kPumpSlice, kMaxOutputBytes);
    }
  }
  s.CloseChannel();
}

// The trimmed output, with the typed password's echo taken out.
void fillOutput(SudoResult& r, const CommandOutput& o, std::string_view sudoPassword) {
  r.Output = std::string(base::TrimSpace(removeEcho(o.out, sudoPassword)));
  r.Error = std::string(base::TrimSpace(removeEcho(o.err, sudoPassword)));
}

// The result of a command that ran to its end.
SudoCmdResult endedResult(Session& s, const CommandOutput& o, std::string_view sudoPassword) {
  SudoResult r;
  fillOutput(r, o, sudoPassword);
  r.Success = true;
  if (auto status = s.ExitStatus()) {
    r.ExitCode = *status;
    r.Success = *status == 0;
  } else if (auto lost = s.WaitError()) {
    r.Success = false;
    // The connection broke under the command: a reconnect may run it
    // again, and one that fails says why (a jump host that went, say).
    if (isConnectionError(*lost)) return {r, *lost};
  }
  return {r, std::nullopt};
}

// Marks a refusal by sudo, whose phrases `isError` recognises. On a terminal
// sudo's complaints arrive with the output, not on the error stream.
template <typename IsError>
SudoCmdResult withAuthFailure(SudoCmdResult ended, const IsError& isError) {
  if (!ended.result) return ended;
  SudoResult& r = *ended.result;
  if (isError(r.Error) || isError(r.Output)) {
    r.Success = false;
    r.AuthFailed = true;
    r.Error = fmt::format("sudo authentication failed: {}", r.Error.empty() ? r.Output : r.Error);
  }
  return ended;
}

// The result of a command that was stopped.
SudoCmdResult stoppedResult(const base::Context& ctx, const CommandOutput& o, std::string_view sudoPassword,
                            bool overflowed) {
  SudoResult r;
  r.Success = false;
  fillOutput(r, o, sudoPassword);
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

}  // namespace

SudoCmdResult SSHClient::executeSudoCmd(const base::Context& ctx, std::string_view cmd,
                                        std::string_view sudoPassword, const OutputComplete& complete) {
  if (auto err = ctx.Err(); err) {
    SudoResult r;
    r.TimedOut = isDeadline(err);
    return {r, err};
  }
  if (auto err = Connect(ctx); err) {
    return {SudoResult{}, err};
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = client_;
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

  base::Clock::duration exchange{};
  if (auto err = startSudo(ctx, s, cmd, sudoPassword, exchange); err) {
    return {std::nullopt, err};
  }
  CommandOutput output;
  const RunEnd end = runCommand(ctx, s, output, complete, exchange);
  if (end == RunEnd::Ended) {
    return withAuthFailure(endedResult(s, output, sudoPassword),
                           [this](std::string_view text) { return IsError(text); });
  }
  if (end == RunEnd::Complete) {
    // The answer is in; whatever the command does after it is not waited for.
    stopCommand(s, output);
    SudoResult r;
    fillOutput(r, output, sudoPassword);
    r.Success = true;
    return {r, std::nullopt};
  }
  // The run ended first, or the command printed too much.
  stopCommand(s, output);
  return stoppedResult(ctx, output, sudoPassword, end == RunEnd::Overflowed);
}

}  // namespace orvane::ssh
