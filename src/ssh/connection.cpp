#include "ssh/internal/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/file.h"
#include "base/host_text.h"
#include "base/secret.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "ssh/agent.h"
#include "ssh/internal/agent_core.h"
#include "ssh/internal/errors.h"

namespace orvane::ssh::internal {

namespace {

using std::chrono::milliseconds;

struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s) != 0) {
      // The library leaves open a socket it was handed with SSH_OPTIONS_FD
      // when it disconnects; forgetting that socket first makes the
      // disconnect close it, exactly once.
      socket_t none = SSH_INVALID_SOCKET;
      (void)ssh_options_set(s, SSH_OPTIONS_FD, &none);
      ssh_disconnect(s);
    }
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
// Channels keep the session alive: a channel must be freed before its session.
using SharedSession = std::shared_ptr<ssh_session_struct>;

struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

// Wait slices: short enough to notice a cancelled context well within 100 ms.
constexpr milliseconds kSlice{20};
// Bound for channel set-up steps when the context has no deadline.
constexpr std::chrono::seconds kStepLimit{30};

void ensureLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Sleeps until the socket has something to read (or room for what the
// library still has to send), or the slice has passed.
void waitSocket(ssh_session s, milliseconds slice) {
  const int fd = ssh_get_fd(s);
  const int ms = static_cast<int>(std::max<milliseconds::rep>(slice.count(), 0));
  if (fd < 0) {
    ::poll(nullptr, 0, ms);
    return;
  }
  short events = POLLIN;
  if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) {
    events |= POLLOUT;
  }
  pollfd pfd{fd, events, 0};
  ::poll(&pfd, 1, ms);
}

milliseconds sliceUntil(base::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - base::Clock::now());
  return std::clamp(left, milliseconds(0), kSlice);
}

base::Clock::time_point stepDeadline(const base::Context& ctx) {
  auto limit = base::Clock::now() + kStepLimit;
  if (auto d = ctx.Deadline()) {
    return std::min(limit, *d);
  }
  return limit;
}

base::Error timedOut() { return kindError(FailureKind::Timeout, "i/o timeout"); }

// Why the library gave up, as an error of its kind.
base::Error libraryError(ssh_session s) {
  const char* text = ssh_get_error(s);
  base::Error mapped = libraryFailure(text != nullptr ? text : "");
  if (mapped.message().empty() || (ssh_is_connected(s) == 0 && kindOf(mapped) != FailureKind::Timeout)) {
    // The socket is gone without a better reason: the peer closed it.
    return kindError(FailureKind::Closed, "EOF");
  }
  return mapped;
}

// Repeats a non-blocking library call until it is done, the context ends or
// the deadline passes. `again` is the call's "not yet" value.
template <typename F>
int untilDone(ssh_session s, const base::Context& ctx, const base::Clock::time_point& deadline, int again,
              F&& call, base::Status& stopped) {
  for (;;) {
    int rc = call();
    if (rc != again) {
      return rc;
    }
    if (auto err = ctx.Err(); err) {
      stopped = *err;
      return SSH_ERROR;
    }
    if (base::Clock::now() >= deadline) {
      stopped = timedOut();
      return SSH_ERROR;
    }
    waitSocket(s, sliceUntil(deadline));
  }
}

FailureKind kindOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return FailureKind::Refused;
    case ETIMEDOUT:
      return FailureKind::Timeout;
    case EHOSTUNREACH:
      return FailureKind::NoRoute;
    case ENETUNREACH:
      return FailureKind::NetworkUnreachable;
    case ECONNRESET:
      return FailureKind::Reset;
    case EPIPE:
      return FailureKind::BrokenPipe;
    default:
      return FailureKind::Other;
  }
}

}  // namespace

base::Result<base::Fd> TCPConnect(const base::Context& ctx, const std::string& host, uint16_t port,
                                  base::Clock::time_point deadline) {
  const std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only literal addresses: the inventory names hosts by IP, and no name
  // lookup leaves the machine.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return kindError(FailureKind::Other,
                     fmt::format("dial tcp {}: lookup {}: not an IP address", addr, host));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, &::freeaddrinfo);

  base::Fd fd(::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int err = errno;
    return kindError(kindOfErrno(err), fmt::format("dial tcp {}: socket: {}", addr, base::ErrnoText(err)));
  }
  auto failed = [&](int err) {
    if (err == ETIMEDOUT) {
      return kindError(FailureKind::Timeout, fmt::format("dial tcp {}: i/o timeout", addr));
    }
    return kindError(kindOfErrno(err), fmt::format("dial tcp {}: connect: {}", addr, base::ErrnoText(err)));
  };
  if (::connect(fd.get(), info->ai_addr, info->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return failed(errno);
    }
    for (;;) {
      if (auto err = ctx.Err(); err) {
        return *err;
      }
      if (base::Clock::now() >= deadline) {
        return kindError(FailureKind::Timeout, fmt::format("dial tcp {}: i/o timeout", addr));
      }
      pollfd pfd{fd.get(), POLLOUT, 0};
      if (::poll(&pfd, 1, static_cast<int>(sliceUntil(deadline).count())) > 0) {
        break;
      }
    }
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
      soError = errno;
    }
    if (soError != 0) {
      return failed(soError);
    }
  }
  return fd;
}

namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The wire form of the key the server presented.
std::optional<std::string> serverKeyBlob(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  KeyPtr key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  std::unique_ptr<char, decltype(&ssh_string_free_char)> owned(b64, &ssh_string_free_char);
  return crypto::Base64Decode(owned.get());
}

// The server's key against the known_hosts file, read by our own reader:
// the library's skips @revoked lines, and one bad line hides the good ones.
base::Status hostKeyProblem(ssh_session s, const std::string& host, uint16_t port, const std::string& path,
                            const base::Result<KnownHosts>& known) {
  // The path is the operator's text: shown escaped in every reason.
  const std::string file = base::EscapeHostText(path, SIZE_MAX);
  if (::access(path.c_str(), F_OK) != 0) {
    return hostKeyError(missingKnownHostsMessage(host, port, file));
  }
  if (!known) {
    return hostKeyError(fmt::format("host key verification failed: {}", known.error().message()));
  }
  auto blob = serverKeyBlob(s);
  if (!blob)
    return hostKeyError(fmt::format("host key verification failed: host {} sent no usable key", host));
  const KnownHosts::Decision decision = known->Check(host, port, *blob);
  switch (decision.verdict) {
    case KnownHosts::Verdict::Known:
      return std::nullopt;
    case KnownHosts::Verdict::Revoked:
      return hostKeyError(revokedHostKeyMessage(host, file, decision.line));
    case KnownHosts::Verdict::Changed:
      return hostKeyError(changedHostKeyMessage(host, port, file, decision.line));
    case KnownHosts::Verdict::CertAuthorityOnly:
      return hostKeyError(certAuthorityMessage(host, port, file, decision.line));
    case KnownHosts::Verdict::Unknown:
      break;
  }
  return hostKeyError(unknownHostKeyMessage(host, port, file));
}

}  // namespace

}  // namespace orvane::ssh::internal

namespace orvane::ssh {

class Signer {
 public:
  explicit Signer(std::shared_ptr<const crypto::SSHKey> key) : key_(std::move(key)) {}
  ssh_key get() const { return key_->Native(); }

 private:
  std::shared_ptr<const crypto::SSHKey> key_;
};

base::Result<std::shared_ptr<const Signer>> ParsePrivateKey(std::string_view data) {
  internal::ensureLibraryInit();
  std::string text(data);
  base::WipeOnExit wipeText(text);
  auto key = crypto::ParseSSHKey(text);
  if (!key) return key.error();
  return std::make_shared<const Signer>(std::move(*key));
}

}  // namespace orvane::ssh

namespace orvane::ssh::internal {

struct Connection::Impl {
  SharedSession session;
  std::string host;
  uint16_t port = 0;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

namespace {

base::Error handshakeFailed(const base::Error& why) { return base::Wrap("ssh: handshake failed", why); }

// Why a library step stopped: the context's own error when it ended, else
// the handshake failure with the step's or the library's reason.
base::Error stepError(const base::Context& ctx, ssh_session s, const base::Status& stopped) {
  if (stopped && ctx.Done()) return *stopped;
  return handshakeFailed(stopped ? *stopped : libraryError(s));
}

// A session over the connected socket `sock`, set up from `cfg` alone.
base::Result<SessionPtr> newSession(const std::string& host, uint16_t port, const ClientConfig& cfg,
                                    socket_t sock, const std::string& hostKeyAlgorithms) {
  SessionPtr s(ssh_new());
  if (!s) return handshakeFailed(kindError(FailureKind::Other, "out of memory"));
  int noConfig = 0;
  unsigned int portValue = port;
  // Only what is set here counts: no ~/.ssh/config, and no known-hosts file
  // for the library. It would put the algorithms of the keys it reads there
  // first, ahead of ours; the host key is checked against the file by our
  // own reader, and the algorithms come from it.
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &portValue) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, cfg.User.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0 ||
      (!hostKeyAlgorithms.empty() &&
       ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms.c_str()) != 0) ||
      ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock) != 0) {
    const char* text = ssh_get_error(s.get());
    return handshakeFailed(kindError(FailureKind::Other, text != nullptr ? text : "invalid settings"));
  }
  ssh_set_blocking(s.get(), 0);
  return s;
}

// The protocol handshake. Until the server's identification line has come,
// the identification bound holds; key exchange after it has the rest of the
// dial's time.
base::Status handshake(const base::Context& ctx, ssh_session s, std::chrono::seconds identificationBound,
                       base::Clock::time_point deadline) {
  const auto identificationDeadline = base::Clock::now() + identificationBound;
  base::Status stopped;
  int rc = untilDone(
      s, ctx, deadline, SSH_AGAIN,
      [&] {
        int r = ssh_connect(s);
        if (r == SSH_AGAIN && ssh_get_serverbanner(s) == nullptr &&
            base::Clock::now() >= identificationDeadline) {
          stopped = noIdentificationError(identificationBound);
          return SSH_ERROR;
        }
        return r;
      },
      stopped);
  if (rc != SSH_OK) return stepError(ctx, s, stopped);
  return std::nullopt;
}

// The methods a server offers, by the protocol's names.
std::vector<std::string> offeredMethods(int allowed) {
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
      {SSH_AUTH_METHOD_PASSWORD, "password"},
      {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
      {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
      {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
  };
  std::vector<std::string> names;
  for (auto [bit, name] : kNames) {
    if ((allowed & bit) != 0) names.emplace_back(name);
  }
  return names;
}

// One login attempt with one method: its return code, and what the operator
// is told when it was refused.
struct AuthTry {
  int rc = SSH_AUTH_DENIED;
  std::string refusal;
};

// Answers a keyboard-interactive conversation with the password, as a
// password login does: every prompt of one round with echo off gets it,
// rounds without prompts get an empty answer. A prompt with echo on, or a
// second round of prompts, asks for something else (a one-time code, a
// second factor), and ends the method without an answer: the password is
// never given twice.
template <typename Step>
AuthTry keyboardInteractive(ssh_session s, const std::string& password, Step&& step) {
  int rc = step([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
  bool answered = false;
  // PAM may send any number of rounds without prompts; a server that never
  // stops is cut off.
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    if (round >= 16) return {SSH_AUTH_DENIED, "too many rounds"};
    if (prompts > 0) {
      if (answered) return {SSH_AUTH_DENIED, "asks for more than the password"};
      for (int i = 0; i < prompts; ++i) {
        char echo = 0;
        (void)ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        if (echo != 0) return {SSH_AUTH_DENIED, "asks for more than the password"};
      }
      for (int i = 0; i < prompts; ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
          return {SSH_AUTH_ERROR, ""};
        }
      }
      answered = true;
    }
    rc = step([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
  }
  return {rc, answered ? "password refused" : "refused"};
}

// How a refused agent login names what it offered.
std::string agentKeysLabel(const AuthMethod& method) {
  if (method.agentKeys.size() == 1) {
    if (const AgentKey* key = method.agent->Find(method.agentKeys.front())) {
      return fmt::format("the agent's key {}", key->Label());
    }
  }
  return fmt::format("the agent's {} keys", method.agentKeys.size());
}

// Why the agent's part of a failed login failed, if it did.
base::Status agentFailure(const base::Context& ctx, const Agent& agent, const AgentLease& lease) {
  const std::string key = lease.Key();
  switch (lease.Outcome()) {
    case AgentOutcome::Refused:
      return kindError(
          FailureKind::Agent,
          fmt::format("the agent refused to sign with {} (a key added with ssh-add -h or -c, or a "
                      "removed token)",
                      key));
    case AgentOutcome::GaveUp:
      if (auto err = ctx.Err(); err) {
        if (!base::Is(*err, base::ErrDeadlineExceeded)) return *err;
        return base::Wrap(
            fmt::format("the agent did not sign with {} (it may wait for a confirmation or a touch)", key),
            *err);
      }
      return kindError(FailureKind::Agent, fmt::format("the agent did not sign with {} within {} s", key,
                                                       kAgentSignTimeout.count()));
    case AgentOutcome::Lost:
      return kindError(FailureKind::Agent,
                       fmt::format("the agent at {} went away while signing with {}", agent.Socket(), key));
    default:
      return std::nullopt;
  }
}

// Logs in with the agent's keys through a socket of the run's agent thread,
// which ends a signature that the agent holds back (for a touch, a
// confirmation, or hung) when the login's context ends. The time spent
// waiting for the agent is added to `deadline`, the bound of the server's
// part of the set-up, but never past the run's own deadline.
template <typename Step>
AuthTry agentLogin(const base::Context& ctx, ssh_session s, const AuthMethod& method,
                   base::Clock::time_point& deadline, base::Status& stopped, Step&& step) {
  auto lease = LendAgent(*method.agent, ctx, method.agentKeys);
  if (!lease) {
    stopped = lease.error();
    return {SSH_AUTH_ERROR, ""};
  }
  base::Fd fd = (*lease)->TakeSocket();
  if (ssh_set_agent_socket(s, fd.get()) != SSH_OK) {
    stopped = libraryError(s);
    return {SSH_AUTH_ERROR, ""};
  }
  // The session closes it.
  (void)fd.release();
  const auto runDeadline = ctx.Deadline();
  const int rc = step([&] {
    const auto start = base::Clock::now();
    const int r = ssh_userauth_agent(s, nullptr);
    deadline += base::Clock::now() - start;
    if (runDeadline) deadline = std::min(deadline, *runDeadline);
    return r;
  });
  if (rc == SSH_AUTH_ERROR) {
    if (auto err = agentFailure(ctx, *method.agent, **lease); err) stopped = err;
  }
  return {rc, fmt::format("{}, refused", agentKeysLabel(method))};
}

// Why no login was made: what the server offers and how each method went.
base::Error loginRefused(int allowed, const std::vector<std::string>& tried) {
  const std::vector<std::string> offered = offeredMethods(allowed);
  return kindError(FailureKind::Authentication,
                   fmt::format("authentication failed: the server offers {}; tried {}",
                               offered.empty() ? std::string("no method") : base::Join(offered, ", "),
                               tried.empty() ? std::string("none of them") : base::Join(tried, ", ")));
}

// Tries the key, the password, and the password through
// keyboard-interactive, each once and only where the server offers it. A key
// goes out first without a "none" request to learn the server's methods (one
// round trip less): its failure lists them, and a method the server does not
// offer is not counted as tried. A password is never sent blind: a server
// that takes it only through keyboard-interactive would log a failed
// password login, which intrusion guards count. A login is never tried twice
// with the same password: where failed logins are counted, that locks the
// account.
base::Status authenticate(const base::Context& ctx, ssh_session s, const ClientConfig& cfg,
                          base::Clock::time_point deadline) {
  base::Status stopped;
  auto authStep = [&](auto&& call) { return untilDone(s, ctx, deadline, SSH_AUTH_AGAIN, call, stopped); };
  int rc = SSH_AUTH_DENIED;
  bool known = false;  // whether the server has listed its methods yet
  if (cfg.Auth.empty() || cfg.Auth.front().kind == AuthMethod::Kind::Password) {
    rc = authStep([&] { return ssh_userauth_none(s, nullptr); });
    known = true;
  }
  std::vector<std::string> tried;
  int allowed = 0;
  auto tryMethod = [&](std::string_view name, int bit, auto&& attempt) {
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return;
    if (known) {
      allowed = ssh_userauth_list(s, nullptr);
      if ((allowed & bit) == 0) return;
    }
    AuthTry t = attempt();
    rc = t.rc;
    const bool offered = known || rc != SSH_AUTH_DENIED || (ssh_userauth_list(s, nullptr) & bit) != 0;
    known = true;
    if (rc == SSH_AUTH_DENIED && offered) tried.push_back(fmt::format("{} ({})", name, t.refusal));
    if (rc == SSH_AUTH_PARTIAL) tried.push_back(fmt::format("{} (accepted, more required)", name));
  };
  const AuthMethod* password = nullptr;
  for (const AuthMethod& method : cfg.Auth) {
    if (method.kind == AuthMethod::Kind::Password) {
      password = &method;
      tryMethod("password", SSH_AUTH_METHOD_PASSWORD, [&] {
        return AuthTry{authStep([&] { return ssh_userauth_password(s, nullptr, method.password.c_str()); }),
                       "refused"};
      });
    } else if (method.kind == AuthMethod::Kind::Agent && method.agent) {
      tryMethod("publickey", SSH_AUTH_METHOD_PUBLICKEY,
                [&] { return agentLogin(ctx, s, method, deadline, stopped, authStep); });
    } else if (method.signer) {
      tryMethod("publickey", SSH_AUTH_METHOD_PUBLICKEY, [&] {
        return AuthTry{authStep([&] { return ssh_userauth_publickey(s, nullptr, method.signer->get()); }),
                       "refused"};
      });
    }
  }
  // A password the server turned down as a password is not offered again.
  const bool passwordRefused = std::any_of(tried.begin(), tried.end(),
                                           [](const std::string& t) { return t.rfind("password ", 0) == 0; });
  if (password != nullptr && !passwordRefused) {
    tryMethod("keyboard-interactive", SSH_AUTH_METHOD_INTERACTIVE,
              [&] { return keyboardInteractive(s, password->password, authStep); });
  }
  if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
  if (rc == SSH_AUTH_ERROR) return stepError(ctx, s, stopped);
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    allowed = ssh_userauth_list(s, nullptr);
  }
  return handshakeFailed(loginRefused(allowed, tried));
}

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::Dial(const base::Context& ctx, const std::string& host,
                                                           uint16_t port, const ClientConfig& cfg,
                                                           base::Clock::time_point connectDeadline,
                                                           base::Clock::time_point deadline) {
  ensureLibraryInit();
  connectDeadline = std::min(connectDeadline, deadline);
  auto fd =
      cfg.Dial ? cfg.Dial(ctx, host, port, connectDeadline) : TCPConnect(ctx, host, port, connectDeadline);
  if (!fd) return fd.error();
  const std::chrono::seconds setupLimit = SetupLimit(cfg.ConnectTimeout);
  deadline = std::min(deadline, base::Clock::now() + setupLimit);
  // Read before the handshake: the algorithms offered follow the keys it
  // holds for the host.
  const base::Result<KnownHosts> known = KnownHosts::Load(cfg.KnownHostsFile);
  auto s =
      newSession(host, port, cfg, fd->get(), known ? known->HostKeyAlgorithms(host, port) : std::string());
  if (!s) return s.error();
  // From the first connect call on, the session owns the socket.
  (void)fd->release();
  // A set-up that outlasts its own bound, not the run's deadline, is a hung
  // server: said so, and final.
  auto stalled = [&](base::Error err) {
    const auto runDeadline = ctx.Deadline();
    const bool runEnded = ctx.Done() || (runDeadline && base::Clock::now() >= *runDeadline);
    if (kindOf(err) == FailureKind::Timeout && !runEnded) return setupStalledError(setupLimit);
    return err;
  };
  if (auto err = handshake(ctx, s->get(), IdentificationTimeout(cfg.ConnectTimeout), deadline); err) {
    return stalled(*err);
  }
  if (auto err = hostKeyProblem(s->get(), host, port, cfg.KnownHostsFile, known); err) return *err;
  if (auto err = authenticate(ctx, s->get(), cfg, deadline); err) return stalled(*err);

  auto impl = std::make_unique<Impl>();
  impl->session = SharedSession(std::move(*s));
  impl->host = host;
  impl->port = port;
  return std::make_shared<Connection>(std::move(impl));
}

ssh_session_struct* Connection::NativeSession() const { return impl_->session.get(); }

base::Status Connection::Close() {
  if (impl_->session) {
    impl_->session.reset();
  }
  return std::nullopt;
}

struct Session::Impl {
  SharedSession sessionOwner;
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  std::optional<int> exitStatus;
  std::optional<base::Error> waitError;
  bool stdoutDone = false;
  bool stderrDone = false;
  // Output arrived past the limit given to Pump and was dropped.
  bool overflowed = false;

  ssh_session session() const { return sessionOwner.get(); }
};

namespace {

void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<Session::Impl*>(userdata)->exitStatus = status;
}

int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (auto [n, v] : kSignals) {
    if (n == name) {
      return v;
    }
  }
  return 0;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  auto* impl = static_cast<Session::Impl*>(userdata);
  // As a shell reports it: 128 plus the signal number.
  impl->exitStatus = 128 + signalNumber(signal != nullptr ? signal : "");
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

base::Result<std::unique_ptr<Session>> Connection::NewSession(const base::Context& ctx) {
  ssh_session s = impl_->session.get();
  if (s == nullptr || ssh_is_connected(s) == 0) {
    return kindError(FailureKind::Closed, "EOF");
  }
  auto impl = std::make_unique<Session::Impl>();
  impl->sessionOwner = impl_->session;
  impl->channel.reset(ssh_channel_new(s));
  if (!impl->channel) {
    return libraryError(s);
  }
  base::Status stopped;
  int rc = untilDone(
      s, ctx, stepDeadline(ctx), SSH_AGAIN, [&] { return ssh_channel_open_session(impl->channel.get()); },
      stopped);
  if (rc != SSH_OK) {
    return stopped ? *stopped : libraryError(s);
  }
  impl->callbacks.userdata = impl.get();
  impl->callbacks.channel_exit_status_function = onExitStatus;
  impl->callbacks.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&impl->callbacks);
  ssh_set_channel_callbacks(impl->channel.get(), &impl->callbacks);
  return std::make_unique<Session>(std::move(impl));
}

base::Status Session::RequestPty(const base::Context& ctx, std::string_view term, int cols, int rows) {
  base::Status stopped;
  std::string t(term);
  int rc = untilDone(
      impl_->session(), ctx, stepDeadline(ctx), SSH_AGAIN,
      [&] { return ssh_channel_request_pty_size(impl_->channel.get(), t.c_str(), cols, rows); }, stopped);
  if (rc != SSH_OK) {
    return stopped ? *stopped : libraryError(impl_->session());
  }
  return std::nullopt;
}

base::Status Session::Start(const base::Context& ctx, std::string_view cmd, std::string_view input,
                            base::Status* inputErr) {
  base::Status stopped;
  std::string c(cmd);
  // The session is non-blocking: the first call sends the request and
  // returns before its reply, which leaves room to send the input with it.
  bool inputSent = input.empty();
  int rc = untilDone(
      impl_->session(), ctx, stepDeadline(ctx), SSH_AGAIN,
      [&] {
        int r = ssh_channel_request_exec(impl_->channel.get(), c.c_str());
        if (!inputSent && (r == SSH_AGAIN || r == SSH_OK)) {
          inputSent = true;
          base::Status err = Write(ctx, input);
          if (inputErr != nullptr) *inputErr = std::move(err);
        }
        return r;
      },
      stopped);
  if (rc != SSH_OK) {
    return stopped ? *stopped : libraryError(impl_->session());
  }
  return std::nullopt;
}

base::Status Session::Write(const base::Context& ctx, std::string_view data) {
  const auto deadline = stepDeadline(ctx);
  while (!data.empty()) {
    int n = ssh_channel_write(impl_->channel.get(), data.data(), static_cast<uint32_t>(data.size()));
    if (n < 0 && n != SSH_AGAIN) {
      return libraryError(impl_->session());
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (auto err = ctx.Err(); err) {
      return *err;
    }
    if (base::Clock::now() >= deadline) {
      return timedOut();
    }
    waitSocket(impl_->session(), sliceUntil(deadline));
  }
  return std::nullopt;
}

namespace {

// Where Pump puts what it reads: together `out` and `err` hold at most
// `limit` bytes.
struct PumpTarget {
  std::string& out;
  std::string& err;
  size_t limit;
};

// Appends up to `limit` bytes in all; false when some of `data` was dropped.
bool appendWithin(const PumpTarget& t, std::string& into, std::string_view data) {
  const size_t held = t.out.size() + t.err.size();
  const size_t room = held < t.limit ? t.limit - held : 0;
  const size_t keep = std::min(room, data.size());
  // Grown by doubling, but never past the limit, which a string left to
  // grow on its own would pass by up to twice.
  if (const size_t needed = into.size() + keep; needed > into.capacity()) {
    into.reserve(std::min(t.limit, std::max(needed, 2 * into.capacity())));
  }
  into.append(data.data(), keep);
  return keep == data.size();
}

// One read from one stream; true when it gave data. Bytes past the limit
// are read, so that the channel keeps moving, and dropped.
bool readOnce(Session::Impl& impl, const PumpTarget& t, int isStderr) {
  bool& done = isStderr != 0 ? impl.stderrDone : impl.stdoutDone;
  if (done) return false;
  ssh_channel ch = impl.channel.get();
  char buf[4096];
  int n = ssh_channel_read_nonblocking(ch, buf, sizeof(buf), isStderr);
  if (n > 0) {
    if (!appendWithin(t, isStderr != 0 ? t.err : t.out, std::string_view(buf, static_cast<size_t>(n)))) {
      impl.overflowed = true;
    }
    return true;
  }
  if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(ch) != 0 && ssh_channel_poll(ch, isStderr) <= 0)) {
    done = true;
  } else if (n < 0) {
    // The connection broke while the command ran.
    done = true;
    if (!impl.waitError) impl.waitError = libraryError(impl.session());
  }
  return false;
}

// Reads the two streams in turn until neither has more, or until `until`:
// a host that sends without pause must not keep the caller from looking at
// its context. True when both were drained.
bool drain(Session::Impl& impl, const PumpTarget& t, std::optional<base::Clock::time_point> until) {
  for (;;) {
    bool got = readOnce(impl, t, 0);
    got = readOnce(impl, t, 1) || got;
    if (!got) return true;
    if (until && base::Clock::now() >= *until) return false;
  }
}

}  // namespace

bool Session::Pump(std::string& out, std::string& err, std::chrono::milliseconds slice, size_t limit) {
  const PumpTarget target{out, err, limit};
  ssh_channel ch = impl_->channel.get();
  const bool drained = drain(*impl_, target, base::Clock::now() + slice);
  // Reading stops at the end of the streams, but the exit status and the
  // channel close still have to be taken off the wire.
  (void)ssh_channel_get_exit_status(ch);
  const bool closed = ssh_channel_is_closed(ch) != 0;
  if (closed) {
    // A closed channel ends both streams; nothing more can arrive, so what
    // the library holds is read to its end.
    drain(*impl_, target, std::nullopt);
    impl_->stdoutDone = impl_->stderrDone = true;
  }
  const bool ended = closed || (impl_->stdoutDone && impl_->stderrDone && impl_->exitStatus.has_value());
  if (ended) {
    if (!impl_->exitStatus && !impl_->waitError) {
      impl_->waitError = base::Error("wait: remote command exited without exit status or exit signal");
    }
    return true;
  }
  if (drained) waitSocket(impl_->session(), slice);
  return false;
}

bool Session::Overflowed() const { return impl_->overflowed; }

std::optional<int> Session::ExitStatus() const { return impl_->exitStatus; }

std::optional<base::Error> Session::WaitError() const { return impl_->waitError; }

base::Status Session::Signal(std::string_view name) {
  std::string n(name);
  if (ssh_channel_request_send_signal(impl_->channel.get(), n.c_str()) != SSH_OK) {
    return libraryError(impl_->session());
  }
  return std::nullopt;
}

void Session::CloseChannel() {
  if (ssh_channel_is_closed(impl_->channel.get()) == 0) {
    ssh_channel_close(impl_->channel.get());
  }
}

}  // namespace orvane::ssh::internal
