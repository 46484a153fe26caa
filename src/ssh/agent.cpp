/*
 * Lets logins sign with the keys of a running SSH agent over one shared connection. Opening an
 * agent dials its socket, lists its keys and hands the connection to a core with its own thread.
 * Each login is lent one end of a socket pair; the thread serves the other end as a slot,
 * answering key listings itself and passing signature requests to the agent one at a time. Slots,
 * queue and agent connection share one mutex, and an eventfd wakes the thread for a new slot or a
 * stop. The result of a signature reaches the lease through a small state with its own lock.
 */
#include "ssh/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "ssh/internal/agent_core.h"
#include "ssh/internal/errors.h"

namespace orvane::ssh {

namespace {

// The agent protocol's messages that the program speaks.
constexpr uint8_t kFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;
// No answer or request is larger; libssh refuses longer answers too.
constexpr uint32_t kMaxMessage = 256 * 1024;
constexpr size_t kMaxKeys = 1024;

// Most significant byte first: 258 becomes 00 00 01 02.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length goes first, so "abc" becomes 00 00 00 03 61 62 63.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// A whole message with its length in front.
std::string frame(std::string_view body) {
  std::string out;
  putString(out, body);
  return out;
}

// The body of the answer that refuses a request.
std::string failure() { return std::string(1, static_cast<char>(kFailure)); }

// Reads big-endian fields off the front of a message.
class Reader {
 public:
  // Holds a view only: the message must outlive the reader and the views that string() returns.
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<uint32_t> u32() {
    if (data_.size() < 4) return std::nullopt;
    // Bytes are read as unsigned, or one of 0x80 and above would be sign-extended and spoil the
    // number.
    const auto* b = reinterpret_cast<const unsigned char*>(data_.data());
    data_.remove_prefix(4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }
  std::optional<uint8_t> u8() {
    if (data_.empty()) return std::nullopt;
    const auto v = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return v;
  }
  std::optional<std::string_view> string() {
    auto len = u32();
    // The length is already consumed when this fails, so the reader is of no further use to the
    // caller.
    if (!len || *len > data_.size()) return std::nullopt;
    std::string_view s = data_.substr(0, *len);
    data_.remove_prefix(*len);
    return s;
  }

 private:
  std::string_view data_;
};

// The body of the first whole message in `buffer`, taken off it; none while
// it is incomplete. An oversized one sets `bad`.
std::optional<std::string> takeMessage(std::string& buffer, bool& bad) {
  if (buffer.size() < 4) return std::nullopt;
  Reader r(buffer);
  const uint32_t len = r.u32().value_or(0);
  // Checked before the body is waited for, so an oversized length is refused from its four bytes
  // alone. Zero is refused too, as a message has at least its type byte.
  if (len == 0 || len > kMaxMessage) {
    bad = true;
    return std::nullopt;
  }
  // Nothing is consumed until all is there: a length of 2 needs 6 bytes, and with 5 the buffer
  // stays as it is.
  if (buffer.size() < 4 + size_t{len}) return std::nullopt;
  std::string body = buffer.substr(4, len);
  buffer.erase(0, 4 + size_t{len});
  return body;
}

base::Error agentError(std::string text) {
  return internal::kindError(internal::FailureKind::Agent, std::move(text));
}

// A non-blocking connection to the Unix socket at `path`.
base::Result<base::Fd> connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that a zero byte of the cleared address still ends
  // it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return agentError(fmt::format("no agent answers at {}: the path is not a socket's", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return agentError(fmt::format("socket: {}", base::ErrnoText(errno)));
  // A Unix socket's connect is done or refused at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    return agentError(fmt::format("no agent answers at {}: {}", path, base::ErrnoText(errno)));
  }
  return fd;
}

// Waits for `events` on fd until `deadline`, looking at the context every
// 50 ms; false when either ended first.
bool waitFor(int fd, short events, const base::Context& ctx, base::Clock::time_point deadline) {
  for (;;) {
    // The cast cuts to whole milliseconds, so with 0.9 ms left the wait is already over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0 || ctx.Done()) return false;
    pollfd p{fd, events, 0};
    // With 120 ms left this polls for 50, with 10 ms left for 11; the extra one makes up for the
    // part cut off above.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 50)));
    // Also true for a hang-up or an error on the socket, which the caller's send or recv then
    // reports.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read or write says why
  }
}

// One request and its answer over `fd`, by `deadline`.
base::Result<std::string> talk(int fd, std::string_view body, const base::Context& ctx,
                               base::Clock::time_point deadline) {
  // waitFor does not say which limit ended the wait, so the context's own error is looked for
  // first. The text names kAgentOpenTimeout, so the deadline passed in must be made from it.
  auto silent = [&]() -> base::Error {
    if (auto err = ctx.Err(); err) return *err;
    return agentError(
        fmt::format("it did not answer within {} s; it may be waiting for a confirmation "
                    "(ssh-add -c) or a token, or be hung",
                    kAgentOpenTimeout.count()));
  };
  const std::string out = frame(body);
  size_t sent = 0;
  while (sent < out.size()) {
    if (!waitFor(fd, POLLOUT, ctx, deadline)) return silent();
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a SIGPIPE would by default end the
    // process. A short send is carried on by the loop.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return agentError(base::ErrnoText(errno));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string in;
  for (;;) {
    bool bad = false;
    if (auto body = takeMessage(in, bad)) return *body;
    if (bad) return agentError("it sent a message too large to be an agent's");
    if (!waitFor(fd, POLLIN, ctx, deadline)) return silent();
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return agentError("it closed the connection");
    if (n < 0 && errno != EAGAIN && errno != EINTR) return agentError(base::ErrnoText(errno));
    if (n > 0) in.append(buf, static_cast<size_t>(n));
  }
}

// The keys of an identities answer, in its order.
base::Result<std::vector<AgentKey>> parseIdentities(std::string_view body) {
  Reader r(body);
  auto type = r.u8();
  // Tested before the count, because a refusal carries none and would otherwise get the vaguer
  // error below.
  if (type == kFailure) return agentError("it refused to list its keys");
  auto count = r.u32();
  // An empty answer has no type and ends here as well.
  if (type != kIdentitiesAnswer || !count || *count > kMaxKeys) {
    return agentError("it answered with something else than its keys");
  }
  std::vector<AgentKey> keys;
  for (uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.string();
    if (!blob || !comment) return agentError("it sent a cut-short list of keys");
    AgentKey key;
    key.Blob = std::string(*blob);
    key.Type = crypto::BlobType(key.Blob);
    key.Comment = std::string(*comment);
    key.Fingerprint = crypto::Fingerprint(key.Blob);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

std::string AgentKey::Label() const { return fmt::format("{} {}", crypto::KeyTypeLabel(Type), Fingerprint); }

bool AgentKey::SecurityKey() const { return crypto::IsSecurityKeyType(Type); }

namespace internal {

// Shared by the slot and the lease, so the lease can still read the result after the slot is gone.
// Code that needs both locks takes the core's mu_ first and this one second; keep that order.
struct AgentLease::State {
  mutable std::mutex mu;
  AgentOutcome outcome = AgentOutcome::None;
  std::string key;
};

// The thread that answers the logins' sockets and talks to the agent.
class AgentCore {
 public:
  AgentCore(std::string socket, base::Fd agent, std::vector<AgentKey> keys)
      : socket_(std::move(socket)), agent_(std::move(agent)), keys_(std::move(keys)) {}
  ~AgentCore() { stop(); }
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  base::Status start();
  void stop();
  base::Result<std::unique_ptr<AgentLease>> lend(std::shared_ptr<AgentCore> self, const base::Context& ctx,
                                                 const std::vector<std::string>& offered);
  void release(uint64_t id);

 private:
  // One login's side of the core. Bytes received collect in `in` until they make a whole message;
  // framed answers wait in `out` until the socket takes them.
  struct Slot {
    base::Fd fd;
    base::Context ctx;
    std::vector<std::string> offered;
    std::string in;
    std::string out;
    // Set while a signature request is queued or with the agent.
    std::optional<base::Clock::time_point> asked;
    std::shared_ptr<AgentLease::State> state;
  };
  struct Request {
    uint64_t slot = 0;
    std::string message;  // framed
  };

  void loop();
  // What poll watches: the wake-up, the agent, each slot; and its timeout.
  int pollSet(std::vector<pollfd>& fds, std::vector<uint64_t>& ids);
  void serve(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids);
  void readSlot(uint64_t id, Slot& slot);
  void answer(uint64_t id, Slot& slot, std::string_view body);
  void readAgent();
  void sendNext();
  void expire();
  void finish(Slot& slot, AgentOutcome outcome, const std::string& message);
  void forget(uint64_t id);
  void agentLost();

  const std::string socket_;
  // Guards the members below it except keys_, which is const, and wake_ and thread_, which are set
  // in start(). The private methods other than loop() expect it to be held.
  std::mutex mu_;
  base::Fd agent_;
  const std::vector<AgentKey> keys_;
  base::Fd wake_;
  std::thread thread_;
  bool stopping_ = false;
  // Ids start at 1, because 0 stands for the wake-up and the agent in the poll set and for a
  // given-up request in busy_.
  uint64_t next_ = 1;
  std::map<uint64_t, Slot> slots_;
  std::deque<Request> queue_;
  // The request the agent is answering, by its slot (0 once given up: its
  // answer is dropped, and the next request waits for it), what of it is
  // still to send, and what of the answer has come.
  std::optional<uint64_t> busy_;
  std::string sending_;
  std::string reply_;
};

base::Status AgentCore::start() {
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return agentError(fmt::format("eventfd: {}", base::ErrnoText(errno)));
  thread_ = std::thread([this] { loop(); });
  return std::nullopt;
}

void AgentCore::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock must be released before the join below, since the loop takes it to see this flag. A
    // later call finds the thread already joined and does no harm.
    stopping_ = true;
  }
  if (wake_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
}

base::Result<std::unique_ptr<AgentLease>> AgentCore::lend(std::shared_ptr<AgentCore> self,
                                                          const base::Context& ctx,
                                                          const std::vector<std::string>& offered) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return agentError(fmt::format("socketpair: {}", base::ErrnoText(errno)));
  }
  // Only this end is made non-blocking: the one thread serves every login and must not stall on
  // any of them.
  base::Fd ours(pair[0]);
  base::Fd theirs(pair[1]);
  (void)::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  auto state = std::make_shared<AgentLease::State>();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_++;
    Slot slot{std::move(ours), ctx, {}, {}, {}, std::nullopt, state};
    // Only keys the agent holds, in its order.
    for (const AgentKey& key : keys_) {
      if (std::find(offered.begin(), offered.end(), key.Blob) != offered.end())
        slot.offered.push_back(key.Blob);
    }
    // If none of the offered keys is on the agent, the slot is still made, and its listing has
    // zero keys.
    slots_.emplace(id, std::move(slot));
  }
  // The thread may be sleeping without a timeout on a poll set built before this slot existed; the
  // write makes it build a new one.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  return std::make_unique<AgentLease>(std::move(self), id, std::move(theirs), std::move(state));
}

void AgentCore::release(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  forget(id);
}

void AgentCore::forget(uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  // Set to 0 rather than cleared, as the agent still owes an answer. Say slot 3 is dropped while
  // slot 4 is queued: the 0 holds slot 4 back until the answer for 3 has come and been thrown
  // away. If it were cleared, slot 4 would receive the signature made for 3.
  if (busy_ == id) busy_ = 0;
  std::erase_if(queue_, [&](const Request& r) { return r.slot == id; });
  slots_.erase(it);
}

void AgentCore::loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    int timeout = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      // The order matters: expired requests leave the queue before one is sent, and the poll set
      // is built last so that it covers the answers both steps may have queued.
      expire();
      sendNext();
      timeout = pollSet(fds, ids);
    }
    // Polls without the lock so that lend and release can go on meanwhile; slots may therefore be
    // gone by the time serve looks.
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (n > 0) serve(fds, ids);
  }
}

// Fills two lists that run in parallel, ids[i] naming the slot behind fds[i]. The wake-up is
// always first, so a 0 at a later index means the agent.
int AgentCore::pollSet(std::vector<pollfd>& fds, std::vector<uint64_t>& ids) {
  fds.clear();
  ids.clear();
  fds.push_back({wake_.get(), POLLIN, 0});
  ids.push_back(0);
  // busy_ counts as set even when it holds 0, so the answer to a given-up request is still read
  // off the connection.
  if (agent_.valid() && busy_) {
    fds.push_back({agent_.get(), static_cast<short>(POLLIN | (sending_.empty() ? 0 : POLLOUT)), 0});
    ids.push_back(0);
  }
  bool waiting = false;
  // Not a structured binding: clang-tidy 16's optional-access check
  // crashes on one in a function that tests an optional.
  for (auto& entry : slots_) {
    const Slot& slot = entry.second;
    waiting |= slot.asked.has_value();
    const short events = static_cast<short>((slot.asked ? 0 : POLLIN) | (slot.out.empty() ? 0 : POLLOUT));
    // poll reports a hang-up even when no events are asked for, and serve does not read a slot
    // whose request is out, so listing such a slot could make the loop spin.
    if (events == 0) continue;
    fds.push_back({slot.fd.get(), events, 0});
    ids.push_back(entry.first);
  }
  // A waiting login's context is looked at every 50 ms.
  return waiting ? 50 : -1;
}

void AgentCore::serve(const std::vector<pollfd>& fds, const std::vector<uint64_t>& ids) {
  if ((fds[0].revents & POLLIN) != 0) {
    // Reading sets the eventfd's counter back to zero; otherwise each later poll would return at
    // once.
    uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof(count));
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (ids[i] == 0) {
      readAgent();
      continue;
    }
    auto it = slots_.find(ids[i]);
    // The slot may have been released during the poll. Ids are not reused, so a missing one is
    // simply skipped.
    if (it == slots_.end()) continue;
    Slot& slot = it->second;
    if ((fds[i].revents & POLLOUT) != 0 && !slot.out.empty()) {
      const ssize_t n = ::send(slot.fd.get(), slot.out.data(), slot.out.size(), MSG_NOSIGNAL);
      if (n > 0) slot.out.erase(0, static_cast<size_t>(n));
    }
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !slot.asked) readSlot(ids[i], slot);
  }
}

void AgentCore::readSlot(uint64_t id, Slot& slot) {
  char buf[16384];
  const ssize_t n = ::recv(slot.fd.get(), buf, sizeof(buf), 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    // The login's session let go of the agent.
    forget(id);
    return;
  }
  if (n > 0) slot.in.append(buf, static_cast<size_t>(n));
  bool bad = false;
  // Listings are answered on the spot and the loop goes on; a signature request sets `asked` and
  // ends it, so a slot has at most one request queued or with the agent.
  while (!slot.asked) {
    auto body = takeMessage(slot.in, bad);
    if (!body) break;
    answer(id, slot, *body);
  }
  if (bad) forget(id);
}

void AgentCore::answer(uint64_t id, Slot& slot, std::string_view body) {
  Reader r(body);
  const auto type = r.u8();
  // Answered from the keys read when the agent was opened, without asking it again, and cut down
  // to those lent to this login.
  if (type == kRequestIdentities) {
    std::string out(1, static_cast<char>(kIdentitiesAnswer));
    putU32(out, static_cast<uint32_t>(slot.offered.size()));
    for (const AgentKey& key : keys_) {
      if (std::find(slot.offered.begin(), slot.offered.end(), key.Blob) == slot.offered.end()) continue;
      putString(out, key.Blob);
      putString(out, key.Comment);
    }
    slot.out += frame(out);
    return;
  }
  const auto blob = type == kSignRequest ? r.string() : std::nullopt;
  // Other message types, a cut-short request and a key that was not lent all get the same refusal.
  if (!blob || std::find(slot.offered.begin(), slot.offered.end(), *blob) == slot.offered.end()) {
    // Nothing else is the login's business, nor any key it was not lent.
    slot.out += frame(failure());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(slot.state->mu);
    // The search finds a key, because lend fills `offered` only from keys_.
    auto key = std::find_if(keys_.begin(), keys_.end(), [&](const AgentKey& k) { return k.Blob == *blob; });
    slot.state->key = key->Label();
  }
  // The time to sign counts from here, so waiting in the queue uses it up too.
  slot.asked = base::Clock::now();
  queue_.push_back({id, frame(body)});
}

void AgentCore::sendNext() {
  // A busy_ of 0 also holds the queue back, until the owed answer has arrived.
  if (busy_ || queue_.empty()) return;
  // A connection that the agent closed while idle (a restarted agent) is
  // found at the first send, and dialled once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!agent_.valid()) {
      auto fd = connectUnix(socket_);
      if (!fd) break;
      agent_ = std::move(*fd);
    }
    const std::string& message = queue_.front().message;
    const ssize_t n = ::send(agent_.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Drops the dead connection, so that the second attempt dials a new one and sends the whole
      // message again.
      agent_.reset();
      continue;
    }
    busy_ = queue_.front().slot;
    // Of 600 bytes with 400 taken, the last 200 are kept; when the socket took none, all 600 are.
    // `message` refers into the queue, so this must come before pop_front.
    sending_ = message.substr(n > 0 ? static_cast<size_t>(n) : 0);
    queue_.pop_front();
    reply_.clear();
    return;
  }
  // The agent is gone: every waiting login learns it now.
  for (const Request& r : queue_) {
    if (auto it = slots_.find(r.slot); it != slots_.end()) {
      finish(it->second, AgentOutcome::Lost, failure());
    }
  }
  queue_.clear();
}

void AgentCore::readAgent() {
  // The rest of a request goes out here as the agent takes it. The recv below may then find
  // nothing yet, which counts as no error.
  if (!sending_.empty()) {
    const ssize_t n = ::send(agent_.get(), sending_.data(), sending_.size(), MSG_NOSIGNAL);
    if (n > 0) sending_.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return agentLost();
  }
  char buf[16384];
  const ssize_t n = ::recv(agent_.get(), buf, sizeof(buf), 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return agentLost();
  if (n > 0) reply_.append(buf, static_cast<size_t>(n));
  bool bad = false;
  auto body = takeMessage(reply_, bad);
  if (bad) return agentLost();
  if (!body) return;
  const uint64_t id = busy_.value_or(0);
  busy_.reset();
  sending_.clear();
  auto it = slots_.find(id);
  if (id == 0 || it == slots_.end()) return;  // given up: dropped
  // Any answer but a signature counts as a refusal, and the login gets a plain failure in place of
  // the agent's own bytes.
  const bool signedIt = !body->empty() && static_cast<uint8_t>(body->front()) == kSignResponse;
  finish(it->second, signedIt ? AgentOutcome::Signed : AgentOutcome::Refused,
         signedIt ? std::move(*body) : failure());
}

// The request that was out is not sent again: its login is told of a failure. Queued requests
// stay, and the next sendNext dials the agent anew for them.
void AgentCore::agentLost() {
  agent_.reset();
  sending_.clear();
  reply_.clear();
  const uint64_t id = busy_.value_or(0);
  busy_.reset();
  if (auto it = slots_.find(id); id != 0 && it != slots_.end()) {
    finish(it->second, AgentOutcome::Lost, failure());
  }
}

void AgentCore::finish(Slot& slot, AgentOutcome outcome, const std::string& message) {
  slot.out += frame(message);
  // Makes the slot readable again, so the login can send its next request.
  slot.asked.reset();
  std::lock_guard<std::mutex> lock(slot.state->mu);
  // Set under mu_ before the loop can send the answer, so a login that has its answer finds the
  // outcome in place. A later signature overwrites it.
  slot.state->outcome = outcome;
}

// Gives up on requests whose context is done, whose deadline has passed or which have waited
// kAgentSignTimeout. The slot itself stays and can ask again.
void AgentCore::expire() {
  const auto now = base::Clock::now();
  for (auto& entry : slots_) {
    const uint64_t id = entry.first;
    Slot& slot = entry.second;
    if (!slot.asked) continue;
    const auto deadline = slot.ctx.Deadline();
    const bool over =
        slot.ctx.Done() || now >= *slot.asked + kAgentSignTimeout || (deadline && now >= *deadline);
    if (!over) continue;
    // sending_ is left alone: a half-sent request must still go out whole, or the agent would take
    // the next one for its remainder.
    if (busy_ == id) busy_ = 0;
    std::erase_if(queue_, [&](const Request& r) { return r.slot == id; });
    finish(slot, AgentOutcome::GaveUp, failure());
  }
}

AgentLease::AgentLease(std::shared_ptr<AgentCore> core, uint64_t id, base::Fd socket,
                       std::shared_ptr<State> state)
    : core_(std::move(core)), id_(id), socket_(std::move(socket)), state_(std::move(state)) {}

// Dropping the slot closes the core's end, so a session still holding the login's end finds the
// connection closed.
AgentLease::~AgentLease() { core_->release(id_); }

base::Fd AgentLease::TakeSocket() { return std::move(socket_); }

AgentOutcome AgentLease::Outcome() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->outcome;
}

std::string AgentLease::Key() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->key;
}

base::Result<std::unique_ptr<AgentLease>> LendAgent(const Agent& agent, const base::Context& ctx,
                                                    const std::vector<std::string>& offered) {
  return agent.Core()->lend(agent.Core(), ctx, offered);
}

}  // namespace internal

Agent::Agent(std::string socket, std::vector<AgentKey> keys, std::shared_ptr<internal::AgentCore> core)
    : socket_(std::move(socket)), keys_(std::move(keys)), core_(std::move(core)) {}

Agent::~Agent() {
  // Leases share the core and can keep it alive longer than the agent, so the thread is stopped
  // here and not left to the core's destructor. A lease can still release its slot afterwards, but
  // no more signatures are made.
  if (core_) core_->stop();
}

// The pointer leads into keys_, so it must not be used after the agent is gone; null when no key
// has this blob.
const AgentKey* Agent::Find(std::string_view blob) const {
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const AgentKey& key) { return key.Blob == blob; });
  return it == keys_.end() ? nullptr : &*it;
}

base::Result<std::shared_ptr<Agent>> Agent::Open(const std::string& socket, const base::Context& ctx) {
  static std::mutex mu;
  // Weak pointers let an agent close when its last user drops it. An expired entry stays until the
  // next successful open of that path overwrites it.
  static std::map<std::string, std::weak_ptr<Agent>> open;
  // Held through the dial and the listing, so two callers with the same path end up sharing one
  // agent. Callers for other paths wait as well.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = open.find(socket); it != open.end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto fd = connectUnix(socket);
  if (!fd) return fd.error();
  const auto deadline = base::Clock::now() + kAgentOpenTimeout;
  // Runs on the connection before the core has it, so no other reader can take the answer.
  auto answer = talk(fd->get(), std::string(1, static_cast<char>(kRequestIdentities)), ctx, deadline);
  if (!answer) {
    return agentError(
        fmt::format("the agent at {} did not list its keys: {}", socket, answer.error().message()));
  }
  auto keys = parseIdentities(*answer);
  if (!keys) {
    return agentError(
        fmt::format("the agent at {} did not list its keys: {}", socket, keys.error().message()));
  }
  // The keys are copied here and moved into the Agent below, so the core must be made first.
  auto core = std::make_shared<internal::AgentCore>(socket, std::move(*fd), *keys);
  if (auto err = core->start(); err) return *err;
  auto agent = std::shared_ptr<Agent>(new Agent(socket, std::move(*keys), std::move(core)));
  open[socket] = agent;
  return agent;
}

}  // namespace orvane::ssh
