#include "ssh/bastion.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/home.h"
#include "base/host_text.h"
#include "base/text.h"
#include "log/log.h"
#include "ssh/internal/connection.h"
#include "ssh/internal/errors.h"

namespace orvane::ssh {

using namespace internal;

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Bytes moved in one step of one connection: a host that floods its channel
// takes its turn like the others.
constexpr size_t kChunk = size_t{32} * 1024;
// Steps of one connection per round of the loop.
constexpr int kStepsPerRound = 8;
// The loop's longest sleep: every socket wakes it, so it only bounds how
// late an open's deadline is seen, and how late an answer that the library
// read while serving another channel is (see Pump::Run).
constexpr milliseconds kIdleWait{20};
// How long closing lets the session's last messages leave.
constexpr milliseconds kCloseFlush{500};
// How long a waiter sleeps before looking at its context again; the
// context's own wake-up normally comes first.
constexpr milliseconds kWaiterSlice{50};
// Reason codes of a refused channel open (RFC 4254, 5.1).
constexpr long kOpenAdministrativelyProhibited = 1;
constexpr long kOpenConnectFailed = 2;

struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// What the library says of the channels of the session that the current
// thread drives. The library keeps one error text per session, so that
// failures of several channels overwrite each other, and numbers the
// channels itself without saying which number a channel got: both are
// read from its log as it writes it, in the thread that caused it.
struct ChannelNotes {
  long created = -1;
  struct Failure {
    long code = 0;
    std::string text;
  };
  std::map<long, Failure> failures;
};
thread_local ChannelNotes* tlsNotes = nullptr;

// The number at the start of `text`, and the rest after it.
std::optional<long> leadingNumber(std::string_view& text) {
  long n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(ptr - text.data()));
  return n;
}

bool skip(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// "channel_open: Creating a channel 43 with 64000 window and 32768 max
// packet" and "ssh_packet_channel_open_fail: Channel opening failure:
// channel 43 error (2) Connection refused".
void noteLibraryLog(int /*priority*/, const char* /*function*/, const char* buffer, void* /*userdata*/) {
  ChannelNotes* notes = tlsNotes;
  if (notes == nullptr || buffer == nullptr) return;
  std::string_view text(buffer);
  constexpr std::string_view kCreated = "Creating a channel ";
  constexpr std::string_view kFailed = "Channel opening failure: channel ";
  if (auto at = text.find(kCreated); at != std::string_view::npos) {
    text.remove_prefix(at + kCreated.size());
    if (auto id = leadingNumber(text)) notes->created = *id;
    return;
  }
  if (auto at = text.find(kFailed); at != std::string_view::npos) {
    text.remove_prefix(at + kFailed.size());
    auto id = leadingNumber(text);
    if (!id || !skip(text, " error (")) return;
    auto code = leadingNumber(text);
    if (!code || !skip(text, ") ")) return;
    notes->failures[*id] = {*code, std::string(text)};
  }
}

void listenToLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The callback ignores every thread but a bastion's own, so the
    // sessions of the hosts are not affected beyond the formatting of
    // their protocol messages.
    ssh_set_log_callback(noteLibraryLog);
    ssh_set_log_level(SSH_LOG_PROTOCOL);
  });
}

// One connection asked for by a caller, and its answer.
struct Request {
  std::string host;
  uint16_t port = 0;
  // The channel must be confirmed this long after it is asked for.
  base::Clock::duration bound{};
  // Under the bastion's lock:
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  std::optional<base::Result<base::Fd>> result;
};

// The time a name lookup may take is bounded by the caller; a lookup that
// outlasts it finishes in a thread of its own, which nobody waits for.
base::Result<std::string> resolve(const base::Context& ctx, const std::string& host,
                                  base::Clock::time_point deadline) {
  {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
      ::freeaddrinfo(found);
      return host;
    }
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> address;
    std::string failure;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::optional<std::string> address;
    std::string failure;
    if (rc == 0 && found != nullptr) {
      char text[NI_MAXHOST] = {0};
      if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) ==
          0) {
        address = text;
      }
      ::freeaddrinfo(found);
    } else {
      failure = base::ToLower(::gai_strerror(rc));
    }
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->address = std::move(address);
    lookup->failure = failure.empty() ? "no address" : failure;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (auto err = ctx.Err(); err) return *err;
    if (base::Clock::now() >= deadline) {
      return kindError(FailureKind::Timeout,
                       fmt::format("lookup {}: i/o timeout", base::EscapeHostText(host)));
    }
    lookup->cv.wait_for(lock, kWaiterSlice);
  }
  if (const auto& address = lookup->address; address.has_value()) return address.value();
  return kindError(FailureKind::Other,
                   fmt::format("lookup {}: {}", base::EscapeHostText(host), lookup->failure));
}

}  // namespace

struct Bastion::Impl {
  explicit Impl(BastionSettings s)
      : settings(std::move(s)),
        described(fmt::format("the bastion {} ({}:{})", settings.Name, settings.Host, settings.Port)),
        life(base::Context::WithCancel(base::Context::Background())),
        downSignal(base::Context::WithCancel(base::Context::Background())),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  base::Result<base::Fd> Open(const base::Context& ctx, const std::string& host, uint16_t port,
                              base::Clock::time_point connectDeadline);
  void Close();
  // Why the bastion is down; under the lock.
  base::Error downReason() const {
    return down.value_or(bastionError(fmt::format("{} was closed", described)));
  }
  void Wake() const {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof(one));
  }

  // The thread.
  void Run();
  base::Result<std::shared_ptr<Connection>> Login();
  // Ends the bastion for good: every waiting and later Open gets `why`.
  void GoDown(const base::Error& why);
  // Hands a request its answer, unless its caller stopped waiting; false
  // then.
  bool Answer(Request& req, base::Result<base::Fd> result);

  const BastionSettings settings;
  const std::string described;
  base::ContextWithCancel life;
  // Ends when the bastion goes down.
  base::ContextWithCancel downSignal;
  base::Fd wake;

  mutable std::mutex mu;
  std::condition_variable cv;
  enum class State { Idle, Starting, Up, Down } state = State::Idle;
  std::optional<base::Error> down;
  bool closing = false;
  std::deque<std::shared_ptr<Request>> queue;
  std::thread worker;

  std::atomic<size_t> channels{0};
  std::atomic<int> logins{0};
};

namespace {

// One forwarded channel and the socket pair it is pumped to.
struct Link {
  Link() = default;
  Link(Link&&) = default;
  Link& operator=(Link&&) = default;
  // A freed channel whose close the bastion has not answered yet stays in
  // the session: it must not call back into a link that is gone.
  ~Link() { unwatch(); }
  void unwatch() {
    if (channel && callbacks.userdata != nullptr)
      (void)ssh_remove_channel_callbacks(channel.get(), &callbacks);
    callbacks.userdata = nullptr;
  }

  std::shared_ptr<Request> req;  // null once answered or given up
  ChannelPtr channel;
  long id = -1;  // the library's number of the channel
  bool open = false;
  base::Clock::time_point deadline;
  base::Fd local;  // our end of the pair
  std::string toLocal;
  size_t sent = 0;
  std::string toRemote;
  bool remoteEof = false;
  bool localShut = false;
  // Set by the library when data, an end or a close for the channel
  // arrives, whichever channel's call read it; `unread` stays set until a
  // read finds nothing, so the library's buffer is read only when it
  // holds something.
  bool arrived = false;
  bool unread = false;
  // The last poll found our end of the pair readable.
  bool readable = false;
  ssh_channel_callbacks_struct callbacks{};
};

void noteArrival(void* link) {
  auto* l = static_cast<Link*>(link);
  l->arrived = true;
  l->unread = true;
}
int onChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* link) {
  noteArrival(link);
  return 0;  // the data stays in the channel's buffer until it is read
}
void onChannelEnd(ssh_session, ssh_channel, void* link) { noteArrival(link); }

// Tells the link of what arrives for its channel; the link must stay in
// place (the list keeps it so).
void watch(Link& l) {
  ssh_callbacks_init(&l.callbacks);
  l.callbacks.userdata = &l;
  l.callbacks.channel_data_function = onChannelData;
  l.callbacks.channel_eof_function = onChannelEnd;
  l.callbacks.channel_close_function = onChannelEnd;
  (void)ssh_set_channel_callbacks(l.channel.get(), &l.callbacks);
}

// The loop of the thread once the login is made: opens channels, pumps
// them, and notices when the session is lost.
class Pump {
 public:
  // The session's socket is read through an event of its own: the library
  // reads it only when a call of ours waits for something, and one look
  // per round serves every channel.
  Pump(Bastion::Impl& b, ssh_session s, ChannelNotes& notes)
      : b_(b), s_(s), notes_(notes), event_(ssh_event_new()) {
    if (event_ != nullptr) (void)ssh_event_add_session(event_, s_);
  }
  ~Pump() {
    closeAll();
    if (event_ != nullptr) {
      (void)ssh_event_remove_session(event_, s_);
      ssh_event_free(event_);
    }
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Runs until Close or the session is lost.
  void Run();

 private:
  void take(const std::deque<std::shared_ptr<Request>>& requests);
  // An open in progress: false once the link is gone.
  bool opening(Link& l);
  // Data both ways: false when the connection is over.
  bool pump(Link& l, bool writePending, bool& busy);
  // The two directions of pump: what the bastion sent to the caller's end,
  // and what the caller wrote to the bastion.
  bool toCaller(Link& l, bool& busy);
  bool toBastion(Link& l, bool& busy);
  // One pass over every link; true when any of them moved.
  bool pass(bool& busy);
  base::Error openFailure(const Link& l) const;
  std::vector<pollfd> pollSet(bool writePending) const;
  // Which of our ends the poll found readable (or ended), in the order
  // pollSet listed them.
  void noteReadable(const std::vector<pollfd>& fds);
  milliseconds waitFor(bool busy) const;
  void closeAll();
  bool lost() const;
  // Reads what the session's socket holds and sends what waits to go,
  // waiting up to `ms`; false when the session broke.
  bool exchange(int ms);

  Bastion::Impl& b_;
  ssh_session s_;
  ChannelNotes& notes_;
  ssh_event event_;
  std::list<Link> links_;
};

bool Pump::exchange(int ms) {
  if (event_ == nullptr || ssh_event_dopoll(event_, ms) == SSH_ERROR) return false;
  if (ssh_blocking_flush(s_, 0) == SSH_ERROR) return false;
  return !lost();
}

bool Pump::lost() const {
  const int status = ssh_get_status(s_);
  return ssh_is_connected(s_) == 0 || (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void Pump::take(const std::deque<std::shared_ptr<Request>>& requests) {
  for (const auto& req : requests) {
    {
      std::lock_guard lock(b_.mu);
      if (req->abandoned) continue;
    }
    Link l;
    l.channel.reset(ssh_channel_new(s_));
    if (!l.channel) {
      (void)b_.Answer(*req, kindError(FailureKind::Other, fmt::format("{}: out of channels", b_.described)));
      continue;
    }
    l.req = req;
    l.deadline = base::Clock::now() + req->bound;
    notes_.created = -1;
    const int rc = ssh_channel_open_forward(l.channel.get(), req->host.c_str(), req->port, "127.0.0.1", 0);
    l.id = notes_.created;
    if (rc == SSH_ERROR) {
      // Refused at once, or the library could not send it.
      (void)b_.Answer(*req, openFailure(l));
      notes_.failures.erase(l.id);
      continue;
    }
    links_.push_back(std::move(l));
    watch(links_.back());
  }
}

base::Error Pump::openFailure(const Link& l) const {
  const std::string target = fmt::format("{}:{}", l.req->host, l.req->port);
  auto it = notes_.failures.find(l.id);
  if (it == notes_.failures.end()) {
    return kindError(FailureKind::Other,
                     fmt::format("{} did not open a connection to {}", b_.described, target));
  }
  const ChannelNotes::Failure& f = it->second;
  const std::string said = base::ToLower(f.text);
  auto contains = [&](std::string_view part) { return said.find(part) != std::string::npos; };
  switch (f.code) {
    case kOpenAdministrativelyProhibited:
      return bastionError(
          fmt::format("{} refuses to forward to {} (AllowTcpForwarding, PermitOpen)", b_.described, target));
    case kOpenConnectFailed: {
      const std::string dial = fmt::format("dial tcp {} through {}", target, b_.described);
      if (contains("refused")) return kindError(FailureKind::Refused, dial + ": connect: connection refused");
      if (contains("timed out")) return kindError(FailureKind::Timeout, dial + ": i/o timeout");
      if (contains("no route")) return kindError(FailureKind::NoRoute, dial + ": connect: no route to host");
      if (contains("network is unreachable")) {
        return kindError(FailureKind::NetworkUnreachable, dial + ": connect: network is unreachable");
      }
      return kindError(FailureKind::Other,
                       fmt::format("{}: connect: {}", dial, base::EscapeHostText(f.text)));
    }
    default:
      return kindError(FailureKind::Other,
                       fmt::format("{} did not open a connection to {}: {} ({})", b_.described, target,
                                   base::EscapeHostText(f.text), f.code));
  }
}

bool Pump::opening(Link& l) {
  // The answer is read by the loop's flush; the library is asked again only
  // once the channel is open or refused (every call would poll the socket
  // once more), or always when its number is not known.
  const bool answered =
      l.id < 0 || ssh_channel_is_open(l.channel.get()) != 0 || notes_.failures.contains(l.id);
  const int rc = answered ? ssh_channel_open_forward(l.channel.get(), l.req ? l.req->host.c_str() : "", 0,
                                                     "127.0.0.1", 0)
                          : SSH_AGAIN;
  if (rc == SSH_OK) {
    if (!l.req) {
      // Confirmed after its caller was told it timed out: closed now, so
      // that the bastion lets go of its connection to the host.
      (void)ssh_channel_close(l.channel.get());
      return false;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      const int err = errno;
      (void)b_.Answer(*l.req,
                      kindError(FailureKind::Other, fmt::format("socketpair: {}", base::ErrnoText(err))));
      (void)ssh_channel_close(l.channel.get());
      return false;
    }
    l.local.reset(pair[0]);
    base::Fd theirs(pair[1]);
    const bool taken = b_.Answer(*l.req, std::move(theirs));
    l.req.reset();
    l.open = true;
    l.readable = true;
    l.unread = true;
    if (!taken) {
      (void)ssh_channel_close(l.channel.get());
      return false;
    }
    return true;
  }
  if (rc == SSH_ERROR) {
    if (l.req) {
      (void)b_.Answer(*l.req, openFailure(l));
    }
    notes_.failures.erase(l.id);
    return false;
  }
  // Still waiting for the bastion's answer.
  if (l.req && base::Clock::now() >= l.deadline) {
    (void)b_.Answer(*l.req,
                    kindError(FailureKind::Timeout, fmt::format("dial tcp {}:{} through {}: i/o timeout",
                                                                l.req->host, l.req->port, b_.described)));
    l.req.reset();
  } else if (l.req) {
    bool abandoned = false;
    {
      std::lock_guard lock(b_.mu);
      abandoned = l.req->abandoned;
    }
    if (abandoned) l.req.reset();
  }
  return true;
}

bool Pump::pump(Link& l, bool writePending, bool& busy) {
  if (!toCaller(l, busy)) return false;
  if (l.remoteEof && l.toLocal.empty()) {
    if (!l.localShut) {
      (void)::shutdown(l.local.get(), SHUT_WR);
      l.localShut = true;
    }
    if (ssh_channel_is_closed(l.channel.get()) != 0) return false;
  }
  return writePending || toBastion(l, busy);
}

bool Pump::toCaller(Link& l, bool& busy) {
  char buf[kChunk];
  for (int step = 0; step < kStepsPerRound; ++step) {
    if (l.toLocal.empty() && !l.remoteEof && l.unread) {
      const int n = ssh_channel_read_nonblocking(l.channel.get(), buf, sizeof(buf), 0);
      if (n > 0) {
        l.toLocal.assign(buf, static_cast<size_t>(n));
        l.sent = 0;
      } else if (n == 0) {
        l.unread = false;
      } else if (n == SSH_EOF) {
        l.remoteEof = true;
      } else if (n == SSH_ERROR) {
        return false;
      }
    }
    if (l.toLocal.empty()) break;
    const ssize_t w = ::send(l.local.get(), l.toLocal.data() + l.sent, l.toLocal.size() - l.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return false;  // the caller's end is gone
    }
    l.sent += static_cast<size_t>(w);
    if (l.sent < l.toLocal.size()) break;
    l.toLocal.clear();
    l.sent = 0;
    if (step + 1 == kStepsPerRound) busy = true;
  }
  return true;
}

bool Pump::toBastion(Link& l, bool& busy) {
  ssh_channel ch = l.channel.get();
  char buf[kChunk];
  for (int step = 0; step < kStepsPerRound; ++step) {
    if (l.toRemote.empty()) {
      const uint32_t window = ssh_channel_window_size(ch);
      if (!l.readable || window == 0 || ssh_channel_is_open(ch) == 0) break;
      const ssize_t r = ::recv(l.local.get(), buf, std::min<size_t>(window, sizeof(buf)), MSG_DONTWAIT);
      if (r == 0) return false;  // the caller closed its end
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          l.readable = false;
          break;
        }
        return false;
      }
      l.toRemote.assign(buf, static_cast<size_t>(r));
    }
    // Takes what the window and a key re-exchange allow; the rest waits.
    const int w = ssh_channel_write(ch, l.toRemote.data(), static_cast<uint32_t>(l.toRemote.size()));
    if (w == SSH_ERROR) return false;
    if (w > 0) l.toRemote.erase(0, static_cast<size_t>(w));
    if (!l.toRemote.empty() || (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0) break;
    if (step + 1 == kStepsPerRound) busy = true;
  }
  return true;
}

std::vector<pollfd> Pump::pollSet(bool writePending) const {
  std::vector<pollfd> fds;
  fds.reserve(links_.size() + 2);
  fds.push_back({b_.wake.get(), POLLIN, 0});
  fds.push_back({ssh_get_fd(s_), static_cast<short>(POLLIN | (writePending ? POLLOUT : 0)), 0});
  for (const Link& l : links_) {
    if (!l.open) continue;
    short events = 0;
    if (!l.toLocal.empty()) events |= POLLOUT;
    if (!writePending && l.toRemote.empty() && ssh_channel_window_size(l.channel.get()) > 0) events |= POLLIN;
    fds.push_back({l.local.get(), events, 0});
  }
  return fds;
}

void Pump::noteReadable(const std::vector<pollfd>& fds) {
  size_t i = 2;  // after the wake-up and the session's socket
  for (Link& l : links_) {
    if (!l.open) continue;
    if (i < fds.size() && fds[i].fd == l.local.get()) {
      l.readable = l.readable || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    ++i;
  }
}

milliseconds Pump::waitFor(bool busy) const {
  if (busy) return 0ms;
  auto wait = kIdleWait;
  const auto now = base::Clock::now();
  for (const Link& l : links_) {
    if (l.open || !l.req) continue;
    wait = std::min(
        wait, std::chrono::ceil<milliseconds>(std::max(l.deadline - now, base::Clock::duration::zero())));
  }
  return wait;
}

void Pump::Run() {
  bool busy = false;
  for (;;) {
    const bool writePending = (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0;
    std::vector<pollfd> fds = pollSet(writePending);
    (void)::poll(fds.data(), fds.size(), static_cast<int>(waitFor(busy).count()));
    noteReadable(fds);
    uint64_t count = 0;
    (void)!::read(b_.wake.get(), &count, sizeof(count));
    std::deque<std::shared_ptr<Request>> requests;
    {
      std::lock_guard lock(b_.mu);
      if (b_.closing) return;
      requests.swap(b_.queue);
    }
    take(requests);
    if (!exchange(0)) {
      b_.GoDown(bastionError(fmt::format("connection to the bastion {} lost", b_.settings.Name)));
      return;
    }
    busy = false;
    // A channel's read or write may take in what the bastion sent for
    // another that this pass has already served (the channel callbacks say
    // so): the socket is drained, so poll would not wake for it. Passes go
    // on while anything moves, and a round that moved polls without waiting.
    for (int passes = 0; pass(busy) && passes < 4; ++passes) {
    }
    b_.channels = links_.size();
  }
}

bool Pump::pass(bool& busy) {
  const bool pending = (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0;
  bool moved = false;
  for (auto it = links_.begin(); it != links_.end();) {
    it->arrived = false;
    const bool wasOpen = it->open;
    const size_t before = it->toLocal.size() + it->toRemote.size();
    const bool keep = it->open ? pump(*it, pending, busy) : opening(*it);
    if (!keep) {
      it = links_.erase(it);
      moved = true;
      continue;
    }
    moved = moved || it->open != wasOpen || it->toLocal.size() + it->toRemote.size() != before;
    ++it;
  }
  for (const Link& l : links_) moved = moved || l.arrived;
  if (moved) busy = true;
  return moved;
}

void Pump::closeAll() {
  // Every channel is closed; one still opening is kept until the bastion
  // answers it (or the session ends), since a late answer to a freed
  // channel would leave the bastion's connection to the host open.
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->req) {
      (void)b_.Answer(*it->req, bastionError(fmt::format("{} was closed", b_.described)));
      it->req.reset();
    }
    it->local.reset();
    if (it->open) {
      (void)ssh_channel_close(it->channel.get());
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  const auto until = base::Clock::now() + kCloseFlush;
  while (!lost() && base::Clock::now() < until) {
    for (auto it = links_.begin(); it != links_.end();) {
      it = opening(*it) ? std::next(it) : links_.erase(it);
    }
    if (!exchange(20) || links_.empty()) break;
  }
  // Channels still unanswered go with the session, which the bastion
  // ends with every connection it forwards.
  for (Link& l : links_) {
    l.unwatch();
    (void)l.channel.release();
  }
  links_.clear();
  b_.channels = 0;
}

}  // namespace

bool Bastion::Impl::Answer(Request& req, base::Result<base::Fd> result) {
  std::lock_guard lock(mu);
  if (req.abandoned || req.done) return false;
  req.result.emplace(std::move(result));
  req.done = true;
  cv.notify_all();
  return true;
}

void Bastion::Impl::GoDown(const base::Error& why) {
  std::deque<std::shared_ptr<Request>> waiting;
  {
    std::lock_guard lock(mu);
    state = State::Down;
    if (!down) down = why;
    waiting.swap(queue);
  }
  for (auto& req : waiting) (void)Answer(*req, *down);
  downSignal.cancel();
}

base::Result<std::shared_ptr<Connection>> Bastion::Impl::Login() {
  ClientConfig cfg = settings.Client;
  cfg.Via.clear();
  auto knownHosts =
      cfg.KnownHostsFile.empty() ? base::DefaultKnownHostsFile() : base::ExpandHome(cfg.KnownHostsFile);
  if (!knownHosts) return bastionError(fmt::format("{}: {}", described, knownHosts.error().message()));
  cfg.KnownHostsFile = std::move(*knownHosts);
  cfg.Dial = [](const base::Context& ctx, const std::string& host, uint16_t port,
                base::Clock::time_point deadline) -> base::Result<base::Fd> {
    auto address = resolve(ctx, host, deadline);
    if (!address) return address.error();
    return TCPConnect(ctx, *address, port, deadline);
  };
  std::optional<base::Error> last;
  for (int attempt = 0; attempt <= settings.MaxRetries; ++attempt) {
    if (attempt > 0 && life.ctx.Wait(settings.RetryDelay)) break;
    const auto start = base::Clock::now();
    const auto connectBound = start + cfg.ConnectTimeout;
    auto conn = Connection::Dial(life.ctx, settings.Host, settings.Port, cfg, connectBound,
                                 connectBound + SetupLimit(cfg.ConnectTimeout));
    if (conn) return conn;
    if (life.ctx.Done()) break;
    last = conn.error();
    if (isFinalDialError(*last)) break;
  }
  if (life.ctx.Done() || !last) return bastionError(fmt::format("{} was closed", described));
  const base::Error lastError = last.value();
  std::string cause = simplifyError(lastError).value_or(lastError).message();
  if (!isFinalDialError(lastError) && settings.MaxRetries > 0) {
    cause += fmt::format(" (after {} attempts)", settings.MaxRetries + 1);
  }
  return bastionError(fmt::format("{}: {}", described, cause));
}

void Bastion::Impl::Run() {
  ChannelNotes notes;
  tlsNotes = &notes;
  listenToLibrary();
  auto conn = Login();
  if (!conn) {
    log::Instance().Error("Bastion login failed",
                          {{"bastion", settings.Name},
                           {"address", fmt::format("{}:{}", settings.Host, settings.Port)},
                           {"error", conn.error().message()}});
    GoDown(conn.error());
    tlsNotes = nullptr;
    return;
  }
  ++logins;
  log::Instance().Info("Logged in to bastion",
                       {{"bastion", settings.Name},
                        {"address", fmt::format("{}:{}", settings.Host, settings.Port)},
                        {"user", settings.Client.User}});
  {
    std::lock_guard lock(mu);
    if (state == State::Starting) state = State::Up;
  }
  {
    Pump pump(*this, (*conn)->NativeSession(), notes);
    pump.Run();
  }
  GoDown(bastionError(fmt::format("{} was closed", described)));
  (void)(*conn)->Close();
  tlsNotes = nullptr;
}

base::Result<base::Fd> Bastion::Impl::Open(const base::Context& ctx, const std::string& host, uint16_t port,
                                           base::Clock::time_point connectDeadline) {
  if (auto err = ctx.Err(); err) return *err;
  auto req = std::make_shared<Request>();
  req->host = host;
  req->port = port;
  req->bound = std::max(connectDeadline - base::Clock::now(), base::Clock::duration::zero());
  {
    std::lock_guard lock(mu);
    if (state == State::Down) return downReason();
    if (state == State::Idle) {
      state = State::Starting;
      worker = std::thread([this] { Run(); });
    }
    queue.push_back(req);
  }
  Wake();
  auto woken = ctx.OnDone([this] { cv.notify_all(); });
  std::unique_lock lock(mu);
  while (!req->done) {
    if (ctx.Done()) {
      req->abandoned = true;
      lock.unlock();
      Wake();
      return ctx.Err().value_or(base::ErrCanceled);
    }
    cv.wait_for(lock, kWaiterSlice);
  }
  return std::move(req->result).value_or(base::Result<base::Fd>(downReason()));
}

void Bastion::Impl::Close() {
  life.cancel();
  std::thread joined;
  {
    std::lock_guard lock(mu);
    closing = true;
    if (state != State::Down) {
      if (!down) down = bastionError(fmt::format("{} was closed", described));
      if (state == State::Idle) state = State::Down;
    }
    joined.swap(worker);
  }
  Wake();
  if (joined.joinable()) joined.join();
  GoDown(downReason());
}

Bastion::Bastion(BastionSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}

Bastion::~Bastion() { Close(); }

base::Result<base::Fd> Bastion::Open(const base::Context& ctx, const std::string& host, uint16_t port,
                                     base::Clock::time_point connectDeadline) {
  return impl_->Open(ctx, host, port, connectDeadline);
}

base::Dialer Bastion::Dialer() const {
  return [impl = impl_](const base::Context& ctx, const std::string& host, uint16_t port,
                        base::Clock::time_point connectDeadline) {
    return impl->Open(ctx, host, port, connectDeadline);
  };
}

std::string Bastion::Describe() const { return impl_->described; }

const BastionSettings& Bastion::Settings() const { return impl_->settings; }

void Bastion::Close() { impl_->Close(); }

base::Context Bastion::Down() const { return impl_->downSignal.ctx; }

std::optional<base::Error> Bastion::Why() const {
  std::lock_guard lock(impl_->mu);
  return impl_->down;
}

size_t Bastion::Channels() const { return impl_->channels; }

int Bastion::Logins() const { return impl_->logins; }

}  // namespace orvane::ssh
