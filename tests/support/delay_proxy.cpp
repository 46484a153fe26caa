/*
 * Runs the proxy program as a child process whose life matches the object's. The constructor
 * writes the port map and the rewritten known_hosts into its temporary folder, forks, and blocks
 * until the child reports over a pipe. The child appends to the trace file, which Trace reads back
 * and ChunksOf splits into numbers.
 */
#include "support/delay_proxy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::testsupport {

namespace {

// The fleet's known_hosts lines with "[ip]:port" rewritten to the proxy's port.
std::string underPort(const std::string& knownHosts, int from, int to) {
  std::ifstream in(knownHosts);
  std::string out;
  // The closing space makes the port match whole: with from = 22, "]:22 " is found but "]:2201 "
  // is left alone.
  const std::string old = "]:" + std::to_string(from) + " ";
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(old); at != std::string::npos)
      line.replace(at, old.size(), "]:" + std::to_string(to) + " ");
    out += line + "\n";
  }
  return out;
}

}  // namespace

DelayProxy::DelayProxy(const Fleet& fleet, int rttMs, int n) {
  ip_ = fleet.Prefix() + std::to_string(n);
  map_ = dir_.Write("map", ip_ + " " + std::to_string(kProxySshPort) + " " + ip_ + " " +
                               std::to_string(fleet.SshPort()) + "\n" + ip_ + " " +
                               std::to_string(kProxyApiPort) + " " + ip_ + " " +
                               std::to_string(fleet.ApiPort()) + "\n");
  knownHosts_ = dir_.Write("known_hosts", underPort(fleet.KnownHostsPath(), fleet.SshPort(), kProxySshPort));
  trace_ = dir_.File("trace");
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    const std::string rtt = std::to_string(rttMs);
    execl(ORVANE_DELAY_PROXY, ORVANE_DELAY_PROXY, "--rtt-ms", rtt.c_str(), "--map", map_.c_str(), "--trace",
          trace_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end before reading; otherwise a child that dies early would
  // never produce end of file and the read would hang.
  close(out[1]);
  char ready[8] = {};
  ready_ = pid_ > 0 && read(out[0], ready, 5) == 5 && std::string(ready, 5) == "ready";
  close(out[0]);
}

DelayProxy::~DelayProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child before dir_ is destroyed, so its files outlive it.
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> DelayProxy::Trace() const {
  // A fixed wait, not a handshake: lines written later are missed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> lines;
  std::ifstream in(trace_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<DelayProxy::Chunk> DelayProxy::ChunksOf(const std::string& line) {
  std::vector<Chunk> out;
  std::istringstream in(line);
  std::string field;
  in >> field >> field;  // the address and the start
  while (in >> field) {
    Chunk c{field[0], 0, 0};
    // Skips the sender's letter and one separator, so "c:12.5:48" gives 12.5 and 48.
    std::sscanf(field.c_str() + 2, "%lf:%ld", &c.ms, &c.bytes);
    out.push_back(c);
  }
  return out;
}

}  // namespace orvane::testsupport
