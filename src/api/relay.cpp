/*
 * Passes bytes both ways between curl and a socket that is already connected, in steps driven by
 * the caller's poll loop. Listen comes first; curl then connects with the help of ConnectTo and
 * OpenCurlSocket, which records the port by which accept knows curl's connection. From then on
 * WaitFds and Step alternate. Each direction holds at most one chunk and reads again only once
 * that chunk is sent, so a slow side holds back the other.
 */
#include "api/internal/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace orvane::api::internal {

namespace {

// What one step moves each way at the most.
constexpr size_t kChunk = size_t{16} * 1024;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The port a socket is bound to, or 0.
uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return 0;
  return ntohs(addr.sin_port);
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

base::Result<Relay> Relay::Listen(base::Fd route) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return base::Error(fmt::format("relay: listen on 127.0.0.1: {}", base::ErrnoText(errno)));
  }
  Relay relay;
  relay.route_ = std::move(route);
  // Port 0 in the bind let the kernel choose, so the number has to be read back before ConnectTo
  // can name it.
  relay.listenPort_ = boundPort(listener.get());
  relay.listener_ = std::move(listener);
  return relay;
}

std::string Relay::ConnectTo(const std::string& host, uint16_t port) const {
  return fmt::format("{}:{}:127.0.0.1:{}", host, port, listenPort_);
}

// curl hands back the raw pointer, so the Relay must stay at one address once it is registered.
curl_socket_t Relay::OpenCurlSocket(void* relay, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<Relay*>(relay);
  if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return CURL_SOCKET_BAD;
  }
  // Recorded before curl connects. While it is 0, accept takes nobody.
  self->curlPort_ = boundPort(fd.get());
  // From here curl owns the descriptor.
  return fd.release();
}

std::vector<curl_waitfd> Relay::WaitFds() const {
  std::vector<curl_waitfd> fds;
  if (!curl_.valid()) {
    if (listener_.valid()) fds.push_back({listener_.get(), CURL_WAIT_POLLIN, 0});
    return fds;
  }
  auto events = [](bool read, bool write) {
    return static_cast<short>((read ? CURL_WAIT_POLLIN : 0) | (write ? CURL_WAIT_POLLOUT : 0));
  };
  // A side is polled for reading only while its buffer is empty, since move would leave the bytes
  // unread and poll would return at once, over and over. With 100 bytes left in toRoute_, curl
  // isn't read and the route is watched for writing.
  fds.push_back({curl_.get(), events(toRoute_.empty() && !curlEnded_, !toCurl_.empty()), 0});
  fds.push_back({route_.get(), events(toCurl_.empty() && !routeEnded_, !toRoute_.empty()), 0});
  return fds;
}

void Relay::accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    base::Fd fd(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    // The listener doesn't block, so an empty queue ends the loop here.
    if (!fd.valid()) return;
    // Only curl's own socket: the listener is open to every local user.
    if (curlPort_ != 0 && peer.sin_family == AF_INET && ntohs(peer.sin_port) == curlPort_ &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      curl_ = std::move(fd);
      listener_.reset();
      return;
    }
  }
}

void Relay::move(int from, int to, std::string& buf, bool& ended) {
  if (buf.empty() && !ended) {
    char data[kChunk];
    const ssize_t n = ::recv(from, data, sizeof(data), MSG_DONTWAIT);
    if (n > 0) {
      buf.assign(data, static_cast<size_t>(n));
    } else if (n == 0 || !wouldBlock(errno)) {
      // Reached only with an empty buffer, so every earlier byte was sent before the shutdown
      // passes the end on.
      ended = true;
      (void)::shutdown(to, SHUT_WR);
    }
  }
  if (buf.empty()) return;
  const ssize_t w = ::send(to, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) {
    // A short send keeps the rest: of 16384 bytes with 10000 taken, 6384 wait for the next step.
    buf.erase(0, static_cast<size_t>(w));
  } else if (w < 0 && !wouldBlock(errno)) {
    // The other side is gone: what is left goes nowhere.
    buf.clear();
    // Stops further reads from `from`; the opposite direction has its own flag and goes on.
    ended = true;
  }
}

void Relay::Step() {
  if (!curl_.valid()) {
    if (listener_.valid()) accept();
    if (!curl_.valid()) return;
  }
  move(curl_.get(), route_.get(), toRoute_, curlEnded_);
  move(route_.get(), curl_.get(), toCurl_, routeEnded_);
}

}  // namespace orvane::api::internal
