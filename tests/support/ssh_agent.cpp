/*
 * Offers tests three kinds of SSH agent on a Unix socket: a real ssh-agent child, a relay that
 * times the signatures of an upstream agent, and one that answers from a script. The relay and the
 * scripted agent share the socket and message helpers, and each runs an acceptor thread that
 * starts one more thread per connection. Their destructors join the acceptor first, because it is
 * what adds to the list of connection threads, and then the connection threads themselves.
 */
#include "support/ssh_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/run.h"

namespace orvane::testsupport {

using namespace std::chrono_literals;

namespace {

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the zeroed array holds keeps the path terminated, so a path must be
  // shorter than sun_path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver a message in pieces, so this reads on until n bytes are there. An end or
// error before that gives false, with `buf` perhaps partly filled.
bool readAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, a peer that has hung up would raise SIGPIPE, which by default ends the
    // whole test process.
    const ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

// A listening Unix socket at `path`, in place of whatever was there.
base::Result<int> listenAt(const std::string& path) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind refuses a path that already exists, hence the unlink above.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return base::Error(fmt::format("listen at {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

// One agent message with its length in front, or empty at the end.
std::string readMessage(int fd) {
  char head[4];
  if (!readAll(fd, head, 4)) return {};
  // The length is big-endian: 00 00 01 02 means 258. Going through unsigned char keeps bytes from
  // 0x80 up from being sign-extended.
  const uint32_t len = (uint32_t{static_cast<unsigned char>(head[0])} << 24) |
                       (uint32_t{static_cast<unsigned char>(head[1])} << 16) |
                       (uint32_t{static_cast<unsigned char>(head[2])} << 8) |
                       uint32_t{static_cast<unsigned char>(head[3])};
  // Refusing length zero guarantees callers a type byte at index 4 of a non-empty message. The
  // upper limit is checked before memory is taken for the body.
  if (len == 0 || len > 256 * 1024) return {};
  std::string msg(4 + len, '\0');
  std::memcpy(msg.data(), head, 4);
  if (!readAll(fd, msg.data() + 4, len)) return {};
  return msg;
}

}  // namespace

base::Result<std::unique_ptr<TestAgent>> TestAgent::Start(const std::string& socket,
                                                          const std::string& askpass) {
  ::unlink(socket.c_str());
  // Parent and child both call setpgid, so the group exists whichever of them runs first. The
  // destructor signals that whole group.
  const pid_t pid = ::fork();
  if (pid < 0) return base::Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Set in the child alone, so the test's own environment stays as it was. "force" makes OpenSSH
    // use the askpass program even when a terminal is present.
    if (!askpass.empty()) {
      ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
      ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
      ::setenv("DISPLAY", ":0", 1);
    }
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Owns the child from here on: if the wait below fails, the destructor kills it and removes the
  // socket.
  std::unique_ptr<TestAgent> agent(new TestAgent(socket, pid));
  // Only a successful connect proves that the agent listens. It gets 200 tries 10 ms apart, about
  // two seconds.
  for (int i = 0; i < 200; ++i) {
    const int fd = connectTo(socket);
    if (fd >= 0) {
      ::close(fd);
      return agent;
    }
    std::this_thread::sleep_for(10ms);
  }
  return base::Error(fmt::format("ssh-agent did not listen at {}", socket));
}

TestAgent::~TestAgent() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(socket_.c_str());
}

// Goes through `env` because RunOptions has no setting for extra variables; the socket is thus set
// for this one ssh-add.
base::Status TestAgent::Add(const std::string& key, const std::vector<std::string>& flags) const {
  std::vector<std::string> argv{"env", "SSH_AUTH_SOCK=" + socket_, "ssh-add", "-q"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(key);
  RunOutput out = RunProgram(argv);
  if (out.exitCode != 0) return base::Error(fmt::format("ssh-add {}: {}{}", key, out.out, out.err));
  return std::nullopt;
}

base::Result<std::unique_ptr<RecordingAgent>> RecordingAgent::Start(const std::string& socket,
                                                                    const std::string& upstream,
                                                                    std::chrono::milliseconds delay) {
  auto fd = listenAt(socket);
  if (!fd) return fd.error();
  std::unique_ptr<RecordingAgent> agent(new RecordingAgent(socket, upstream, delay, *fd));
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the members go.
  agent->acceptor_ = std::thread([raw = agent.get()] { raw->accept(); });
  return agent;
}

RecordingAgent::RecordingAgent(std::string socket, std::string upstream, std::chrono::milliseconds delay,
                               int listener)
    : socket_(std::move(socket)), upstream_(std::move(upstream)), delay_(delay), listener_(listener) {}

RecordingAgent::~RecordingAgent() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, threads_ no longer grows and can be walked without a lock.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  // Waits for each connection to end by itself. Nothing here shuts the client side, so clients
  // must hang up before the agent is destroyed.
  for (auto& t : threads_) t.join();
  ::unlink(socket_.c_str());
}

std::vector<RecordingAgent::Signature> RecordingAgent::Signatures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signatures_;
}

void RecordingAgent::accept() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop look at stopping_ again even when no one connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void RecordingAgent::serve(int client) {
  // Each client gets its own upstream connection. If that fails, the client is hung up on at its
  // first request.
  const int agent = connectTo(upstream_);
  for (;;) {
    std::string request = readMessage(client);
    if (request.empty() || agent < 0 || stopping_) break;
    // Index 4 is the first byte after the length: the message type, 13 for a sign request.
    const bool sign = request[4] == 13;
    // Taken before the delay, so a recorded span includes it: with a delay of 50 ms no span is
    // shorter than that.
    const auto start = std::chrono::steady_clock::now();
    if (sign) std::this_thread::sleep_for(delay_);
    if (!writeAll(agent, request)) break;
    std::string answer = readMessage(agent);
    if (answer.empty()) break;
    if (sign) {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer goes out, so a client that has its answer also finds the entry
      // in Signatures(). Any answer counts, a refusal too.
      signatures_.push_back({start, std::chrono::steady_clock::now()});
    }
    if (!writeAll(client, answer)) break;
  }
  ::close(client);
  if (agent >= 0) ::close(agent);
}

namespace {

// Big-endian, the reverse of what readMessage decodes: 258 becomes 00 00 01 02.
std::string u32(uint32_t n) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out;
}

}  // namespace

std::string WireString(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }

// A message is framed just like a string, by its length in four bytes: a body of one byte becomes
// 00 00 00 01 and that byte.
std::string AgentFrame(const std::string& body) { return WireString(body); }

base::Result<std::unique_ptr<ScriptedAgent>> ScriptedAgent::Start(const std::string& socket,
                                                                  std::vector<Key> keys) {
  auto fd = listenAt(socket);
  if (!fd) return fd.error();
  std::unique_ptr<ScriptedAgent> agent(new ScriptedAgent(socket, std::move(keys), *fd));
  agent->acceptor_ = std::thread([raw = agent.get()] { raw->accept(); });
  return agent;
}

ScriptedAgent::ScriptedAgent(std::string socket, std::vector<Key> keys, int listener)
    : socket_(std::move(socket)), keys_(std::move(keys)), listener_(listener) {}

ScriptedAgent::~ScriptedAgent() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes threads that are blocked reading from a client; the notify below wakes those held in
    // reply().
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  for (auto& t : threads_) t.join();
  // Closed only after the threads have ended, so that no thread can touch a descriptor number that
  // was given out again.
  for (int fd : clients_) ::close(fd);
  ::unlink(socket_.c_str());
}

// Wakes no one. A held sign request looks at the new value once Release() lets it go, so setting
// Answer first gets it answered.
void ScriptedAgent::SetSign(Sign how) {
  std::lock_guard<std::mutex> lock(mu_);
  sign_ = how;
}

void ScriptedAgent::SetListingHangs(bool hangs) {
  std::lock_guard<std::mutex> lock(mu_);
  listingHangs_ = hangs;
}

void ScriptedAgent::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Frees the requests held now; one that arrives later notes the new number and is held again.
    ++generation_;
  }
  released_.notify_all();
}

void ScriptedAgent::DropConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ends the reads but leaves the descriptors open for the destructor. A request held in reply()
  // stays held until it is released.
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

int ScriptedAgent::SignRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signRequests_;
}

int ScriptedAgent::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Descriptors stay in the list after their connection ends, so this counts all accepted so far.
  return static_cast<int>(clients_.size());
}

void ScriptedAgent::accept() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

std::string ScriptedAgent::reply(const std::string& request) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint8_t type = static_cast<uint8_t>(request[4]);
  const bool listing = type == 11;
  if (listing || type == 13) {
    if (!listing) ++signRequests_;
    const uint64_t seen = generation_;
    const bool hold = listing ? listingHangs_ : sign_ == Sign::Hang;
    // The wait gives up the mutex, so setters and other connections go on meanwhile.
    if (hold) released_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    // An empty reply makes serve() hang up without an answer.
    if (stopping_) return {};
  }
  if (listing) {
    // The listing is type 12, the number of keys, then the blob and comment of each key.
    std::string body = std::string(1, static_cast<char>(12)) + u32(static_cast<uint32_t>(keys_.size()));
    for (const Key& key : keys_) body += WireString(key.blob) + WireString(key.comment);
    return AgentFrame(body);
  }
  // sign_ is read again here, after a possible wait. If it is still Hang, the released request
  // gets the refusal below.
  if (type == 13 && sign_ == Sign::Answer) {
    return AgentFrame(std::string(1, static_cast<char>(14)) + WireString("scripted signature"));
  }
  return AgentFrame(std::string(1, static_cast<char>(5)));
}

// Shuts the connection down but does not close it: clients_ still holds the descriptor, and the
// destructor closes it.
void ScriptedAgent::serve(int client) {
  for (;;) {
    const std::string request = readMessage(client);
    if (request.empty()) break;
    const std::string answer = reply(request);
    if (answer.empty() || !writeAll(client, answer)) break;
  }
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace orvane::testsupport
