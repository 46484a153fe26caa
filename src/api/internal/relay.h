#pragma once

// Shared by the api sources only.

#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/file.h"
#include "base/result.h"

namespace orvane::api::internal {

// Carries one HTTPS call over a connection that a dialer made (a forwarded
// channel through a jump host). curl is pointed at a listener of our own on
// 127.0.0.1 (CURLOPT_CONNECT_TO, so that TLS and its name checks still
// concern the host), and the bytes of the one connection it makes are
// relayed to and from the dialer's socket inside the transfer's own poll
// loop. A connection to the listener that does not come from curl's own
// socket, bound to a port we chose, is closed unread.
//
// curl 7.88 can't be handed the dialer's socket itself: it connects every
// socket it is given, CURL_SOCKOPT_ALREADY_CONNECTED or not.
class Relay {
 public:
  // Listens for curl; `route` is the dialer's connected socket.
  static base::Result<Relay> Listen(base::Fd route);

  // "HOST:PORT:127.0.0.1:LISTENER" for CURLOPT_CONNECT_TO.
  std::string ConnectTo(const std::string& host, uint16_t port) const;
  // The opening of curl's socket: a TCP socket bound to a port of
  // 127.0.0.1 that the listener then takes a connection from.
  static curl_socket_t OpenCurlSocket(void* relay, curlsocktype purpose, curl_sockaddr* address);

  // The sockets to wait on beside curl's, and the relay's step once woken:
  // accepts curl's connection and moves what each side has.
  std::vector<curl_waitfd> WaitFds() const;
  void Step();

 private:
  Relay() = default;
  void accept();
  // Moves bytes from `from` to `to` through `buf`; false at the end of
  // `from`.
  static void move(int from, int to, std::string& buf, bool& ended);

  base::Fd route_;
  base::Fd listener_;
  uint16_t listenPort_ = 0;
  uint16_t curlPort_ = 0;
  base::Fd curl_;
  std::string toRoute_;
  std::string toCurl_;
  bool curlEnded_ = false;
  bool routeEnded_ = false;
};

}  // namespace orvane::api::internal
