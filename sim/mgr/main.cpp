// The simulated management command, installed as <state>/bin/orvane-mgr and
// run by sudo as root. It learns which host it serves from SSH_CONNECTION.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/model/fleet_model.h"

namespace fs = std::filesystem;
using orvane::sim::Fleet;
using orvane::sim::Host;

namespace {

constexpr size_t kTokenLength = 32;

std::string stateDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path().string();
}

// The server address is the third field of "client_ip client_port server_ip server_port".
std::string serverAddress(const char* ssh_connection) {
  if (!ssh_connection) return {};
  std::vector<std::string> fields;
  std::string cur;
  for (const char* p = ssh_connection; *p; ++p) {
    if (*p == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  fields.push_back(cur);
  if (fields.size() != 4 || !orvane::sim::IsCanonicalIPv4(fields[2])) return {};
  return fields[2];
}

bool randomLetters(std::string& out) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  if (!rnd) return false;
  out.clear();
  while (out.size() < kTokenLength) {
    unsigned char c = 0;
    if (!rnd.read(reinterpret_cast<char*>(&c), 1)) return false;
    // 208 = 4 * 52: rejecting the rest keeps every letter equally likely.
    if (c < 208) out += kLetters[c % 52];
  }
  return true;
}

bool storeToken(const std::string& state, const std::string& ip, const std::string& token) {
  std::string dir = state + "/tokens";
  std::string tmp = fmt::format("{}/.{}.{}", dir, ip, getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(tmp.c_str(), (dir + "/" + ip).c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

void sleepSeconds(int64_t seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Leaves a pid file so that `fleet down` can end a run that outlived its
// session (a stubborn command whose sudo was killed).
struct PidRecord {
  std::string path;
  explicit PidRecord(const std::string& state) : path(fmt::format("{}/run/mgr.{}", state, getpid())) {
    std::ofstream(path) << getpid() << "\n";
  }
  ~PidRecord() { unlink(path.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "host_token" || std::string(argv[2]) != "gen") {
    std::fprintf(stderr, "usage: orvane-mgr host_token gen\n");
    return 2;
  }
  std::string state = stateDir();
  auto fleet = orvane::sim::LoadFleetFile(state + "/fleet.json");
  if (!fleet) {
    std::fprintf(stderr, "orvane-mgr: cannot read the host configuration\n");
    return 1;
  }
  std::string ip = serverAddress(std::getenv("SSH_CONNECTION"));
  const Host* host = ip.empty() ? nullptr : fleet->FindHost(ip);
  if (!host) {
    std::fprintf(stderr, "orvane-mgr: this host is not registered with the Kelmora service\n");
    return 1;
  }
  if (host->HasFault("mgr-missing")) {
    std::fprintf(stderr, "sudo: orvane-mgr: command not found\n");
    return 1;
  }
  PidRecord pid_record(state);
  if (const auto* f = host->FindFault("mgr-slow")) {
    sleepSeconds(*f->value);  // TERM keeps its default action: the command ends at once.
  } else if (const auto* f = host->FindFault("mgr-stubborn")) {
    signal(SIGTERM, SIG_IGN);
    sleepSeconds(*f->value);
  }
  if (const auto* f = host->FindFault("mgr-blanks")) {
    // "Permission" and a long run of blanks, which an error-phrase matcher
    // that recurses per byte can't get through; then the normal output.
    std::string blanks(static_cast<size_t>(*f->value), ' ');
    for (size_t i = 79; i < blanks.size(); i += 80) blanks[i] = '\n';
    std::printf("Permission%s\n", blanks.c_str());
  } else if (const auto* f = host->FindFault("mgr-flood")) {
    // S MiB of output, then the normal output.
    std::string line(1023, 'f');
    line += '\n';
    for (int64_t i = 0; i < *f->value * 1024; ++i) std::fputs(line.c_str(), stdout);
  }
  std::printf("Kelmora management utility 3.4.2 (deploytool interface v1)\n");
  if (host->HasFault("mgr-no-token")) {
    std::printf("error: the Kelmora service on %s is not initialised; no host token was issued\n",
                ip.c_str());
    return 3;
  }
  std::string token;
  if (!randomLetters(token) || !storeToken(state, ip, token)) {
    std::fprintf(stderr, "orvane-mgr: failed to issue a host token\n");
    return 1;
  }
  std::printf("Host token issued for %s, valid for 24 hours.\n", ip.c_str());
  std::printf("Authorize the deploy tool: https://%s/deploytool/authorize?code=%s&expires_in=86400\n",
              ip.c_str(), token.c_str());
  if (const auto* f = host->FindFault("mgr-linger")) {
    // The token is out, but the command does not end: a hung host.
    std::fflush(stdout);
    sleepSeconds(*f->value);
  }
  return 0;
}
