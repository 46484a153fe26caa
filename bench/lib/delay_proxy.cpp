// A TCP proxy on loopback that makes the hosts behind it look far away.
//
//   orvane-delay-proxy --rtt-ms N --map FILE [--trace FILE]
//
// FILE holds one mapping per line, "LISTEN_IP LISTEN_PORT TARGET_IP
// TARGET_PORT". Every chunk read from one side is held RTT/2 before it is
// written to the other, in order. A connection also pays the round trip of
// the TCP handshake: what the client sends before RTT has passed since its
// connect is held as if sent then, and the target's first bytes as if sent
// when the target accepted, half a round trip later; so the first byte of a
// server that speaks first (an SSH banner) arrives 2 RTT after the connect.
//
// With --trace, each connection leaves one line when it ends:
//   LISTEN_IP:PORT START_MS c:MS:BYTES s:MS:BYTES ...
// with the time each chunk reached the proxy from the client (c) or the
// target (s), in milliseconds since the connect. Prints "ready" on standard
// output once every address listens; ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Reading stops while this much waits to go out in one direction.
constexpr size_t kMaxQueued = 4 << 20;

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

struct Mapping {
  std::string listenIP;
  int listenPort = 0;
  sockaddr_in target{};
};

struct Chunk {
  Clock::time_point due;
  std::string data;  // empty: the end of the stream
};

// One direction of a connection: what was read from `from` and waits to be
// written to `to`.
struct Flow {
  int from = -1;
  int to = -1;
  Clock::time_point openAt;  // nothing is delivered as if sent before this
  std::deque<Chunk> queue;
  size_t queued = 0;
  size_t offset = 0;  // of the front chunk, already written
  bool readDone = false;
  bool writeDone = false;
};

struct Conn {
  std::string listen;
  Clock::time_point start;
  Flow up;    // client to target
  Flow down;  // target to client
  std::string trace;
  bool dead = false;
};

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class Proxy {
 public:
  Proxy(Clock::duration rtt, std::string tracePath) : rtt_(rtt), tracePath_(std::move(tracePath)) {}

  bool Listen(const std::vector<Mapping>& maps) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return false;
    for (const Mapping& m : maps) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(m.listenPort));
      if (inet_pton(AF_INET, m.listenIP.c_str(), &a.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
        std::fprintf(stderr, "delay-proxy: cannot listen on %s:%d: %s\n", m.listenIP.c_str(), m.listenPort,
                     std::strerror(errno));
        return false;
      }
      listeners_[fd] = m;
      watch(fd, EPOLLIN);
    }
    return true;
  }

  void Run() {
    std::vector<epoll_event> events(256);
    while (stopping == 0) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs());
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (auto l = listeners_.find(fd); l != listeners_.end()) {
          accept(fd, l->second);
        } else if (auto c = byFd_.find(fd); c != byFd_.end()) {
          readFrom(*c->second, fd);
        }
      }
      deliverDue();
      reap();
    }
  }

 private:
  void watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  // Reads from `fd` on or off. Off takes it out of the set: a closed peer
  // would otherwise wake the loop without end.
  void reading(int fd, bool on) {
    if (on == (watched_.count(fd) != 0)) return;
    if (on) {
      watch(fd, EPOLLIN);
      watched_.insert(fd);
    } else {
      epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(fd);
    }
  }

  void accept(int listener, const Mapping& m) {
    for (;;) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A blocking connect: the target is on loopback and answers at once.
      if (target < 0 || connect(target, reinterpret_cast<const sockaddr*>(&m.target), sizeof m.target) != 0 ||
          !setNonBlocking(target)) {
        close(client);
        if (target >= 0) close(target);
        continue;
      }
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Conn>();
      conn->listen = m.listenIP + ":" + std::to_string(m.listenPort);
      conn->start = Clock::now();
      conn->up = Flow{client, target, conn->start + rtt_, {}, 0, 0, false, false};
      conn->down = Flow{target, client, conn->start + rtt_ + rtt_ / 2, {}, 0, 0, false, false};
      byFd_[client] = conn;
      byFd_[target] = conn;
      conns_.push_back(conn);
      reading(client, true);
      reading(target, true);
    }
  }

  void readFrom(Conn& c, int fd) {
    Flow& f = fd == c.up.from ? c.up : c.down;
    if (f.readDone) return;
    char buf[65536];
    for (;;) {
      if (f.queued >= kMaxQueued) {
        reading(fd, false);
        return;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      const auto now = Clock::now();
      if (n > 0) {
        const auto due = std::max(now, f.openAt) + rtt_ / 2;
        f.queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
        f.queued += static_cast<size_t>(n);
        c.trace += " " + std::string(&f == &c.up ? "c" : "s") + ":" + msSince(c.start, now) + ":" +
                   std::to_string(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of the stream, or a reset: passed on in order.
      f.readDone = true;
      f.queue.push_back({std::max(now, f.openAt) + rtt_ / 2, {}});
      reading(fd, false);
      return;
    }
  }

  static std::string msSince(Clock::time_point start, Clock::time_point t) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f", Ms(t - start).count());
    return out;
  }

  // Writes what is due; a socket that takes no more keeps the rest for the
  // next round (at most 1 ms later).
  void deliver(Conn& c, Flow& f, Clock::time_point now) {
    while (!f.queue.empty() && f.queue.front().due <= now && !f.writeDone) {
      Chunk& ch = f.queue.front();
      if (ch.data.empty()) {
        shutdown(f.to, SHUT_WR);
        f.writeDone = true;
        f.queue.pop_front();
        break;
      }
      ssize_t n = write(f.to, ch.data.data() + f.offset, ch.data.size() - f.offset);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked_ = true;
          return;
        }
        c.dead = true;
        return;
      }
      f.offset += static_cast<size_t>(n);
      if (f.offset < ch.data.size()) {
        blocked_ = true;
        return;
      }
      f.queued -= ch.data.size();
      f.offset = 0;
      f.queue.pop_front();
      if (!f.readDone && f.queued < kMaxQueued) reading(f.from, true);
    }
  }

  void deliverDue() {
    blocked_ = false;
    const auto now = Clock::now();
    for (auto& c : conns_) {
      if (c->dead) continue;
      deliver(*c, c->up, now);
      deliver(*c, c->down, now);
      if (c->up.writeDone && c->down.writeDone) c->dead = true;
    }
  }

  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = **it;
      if (!c.dead) {
        ++it;
        continue;
      }
      if (!tracePath_.empty()) {
        std::ofstream(tracePath_, std::ios::app)
            << c.listen << " "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.start.time_since_epoch()).count()
            << c.trace << "\n";
      }
      for (int fd : {c.up.from, c.down.from}) {
        reading(fd, false);
        byFd_.erase(fd);
        close(fd);
      }
      it = conns_.erase(it);
    }
  }

  // Until the next chunk falls due; 1 ms while a socket is full.
  int timeoutMs() const {
    if (blocked_) return 1;
    auto next = Clock::time_point::max();
    for (const auto& c : conns_) {
      for (const Flow* f : {&c->up, &c->down}) {
        if (!f->queue.empty() && !f->writeDone) next = std::min(next, f->queue.front().due);
      }
    }
    if (next == Clock::time_point::max()) return 200;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(wait, 0, 200));
  }

  const Clock::duration rtt_;
  const std::string tracePath_;
  int ep_ = -1;
  bool blocked_ = false;
  std::map<int, Mapping> listeners_;
  std::set<int> watched_;
  std::map<int, std::shared_ptr<Conn>> byFd_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

std::vector<Mapping> readMappings(const std::string& path) {
  std::vector<Mapping> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Mapping m;
    std::string targetIP;
    int targetPort = 0;
    if (!(fields >> m.listenIP >> m.listenPort >> targetIP >> targetPort)) continue;
    m.target.sin_family = AF_INET;
    m.target.sin_port = htons(static_cast<uint16_t>(targetPort));
    if (inet_pton(AF_INET, targetIP.c_str(), &m.target.sin_addr) != 1) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double rttMs = -1;
  std::string mapPath, tracePath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rtt-ms") rttMs = std::atof(argv[i + 1]);
    if (flag == "--map") mapPath = argv[i + 1];
    if (flag == "--trace") tracePath = argv[i + 1];
  }
  if (rttMs < 0 || mapPath.empty()) {
    std::fprintf(stderr, "usage: orvane-delay-proxy --rtt-ms N --map FILE [--trace FILE]\n");
    return 2;
  }
  const auto maps = readMappings(mapPath);
  if (maps.empty()) {
    std::fprintf(stderr, "delay-proxy: no mapping in %s\n", mapPath.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  Proxy proxy(std::chrono::duration_cast<Clock::duration>(Ms(rttMs)), tracePath);
  if (!proxy.Listen(maps)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  proxy.Run();
  return 0;
}
