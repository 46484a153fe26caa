#pragma once

// The latency benchmark's delay proxy (bench/lib/delay_proxy.cpp) in front of
// one host of a running fleet, for a test's lifetime: the host's SSH and API
// ports answer on the same address at kProxySshPort and kProxyApiPort, every
// chunk held RTT/2 each way, and each connection leaves a line in the trace.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/fleet.h"

namespace orvane::testsupport {

inline constexpr int kProxySshPort = 3322;
inline constexpr int kProxyApiPort = 51161;

class DelayProxy {
 public:
  // In front of host `n` (1-based) of `fleet`.
  DelayProxy(const Fleet& fleet, int rttMs, int n = 1);
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;
  ~DelayProxy();

  // False when the proxy did not start listening.
  bool Ready() const { return ready_; }
  const std::string& IP() const { return ip_; }
  // A known_hosts file with the fleet's host keys under the proxy's SSH port.
  const std::string& KnownHosts() const { return knownHosts_; }
  // The trace's lines, once the proxy has seen the connections end.
  std::vector<std::string> Trace() const;

  // One chunk of a trace line: who sent it ('c' the client, 's' the
  // server), when it reached the proxy (ms since the connect), its size.
  struct Chunk {
    char from;
    double ms;
    long bytes;
  };
  static std::vector<Chunk> ChunksOf(const std::string& line);

 private:
  TempDir dir_{"orvane-delay-proxy"};
  std::string ip_, map_, trace_, knownHosts_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orvane::testsupport
