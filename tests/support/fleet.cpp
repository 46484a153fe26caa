/*
 * Starts and stops a simulated fleet by running an external script, and reads its results from the
 * state folder the script fills. Up claims an address prefix through a file lock, clears what an
 * earlier owner left, runs the script, and then loads the description, user and password. The lock
 * is held until down has run the script again, so two fleets that use these locks can't share
 * addresses. The query methods read files under the state folder afresh at each call, and the
 * bastion and session methods go back through the script.
 */
#include "support/fleet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/inventory.h"

namespace orvane::testsupport {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockDir = "/tmp/orvane-sim-locks";
// Fleets of the test helper take 127.0.100. to 127.0.227.; sim/fleet's own
// default (127.0.31.) stays free for people running it by hand.
constexpr int kFirstOctet = 100;
// The third octet runs from 100 to 100 + 128 - 1 = 227.
constexpr int kOctetCount = 128;

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Takes the lock of one prefix; -1 when another fleet holds it.
int lockPrefix(const std::string& prefix) {
  ::mkdir(kLockDir, 0755);
  // The prefix already ends in a dot, so "127.0.100." gives the file name "127.0.100.lock".
  std::string path = fmt::format("{}/{}lock", kLockDir, prefix);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // The kernel drops the lock when the last copy of the descriptor closes, so a crashed test can't
  // block a prefix for good. O_CLOEXEC above keeps programs started later from inheriting a copy.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A fleet whose test process died without bringing it down still holds the
// addresses; its state folder is named in the lock file.
void clearStaleFleet(int fd, const std::string& state) {
  // Called with the lock held, so the folder named here belongs to an owner that has let go. The
  // script runs only if that folder still has its config.env.
  char buf[4096];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string old = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  while (!old.empty() && (old.back() == '\n' || old.back() == ' ')) old.pop_back();
  if (!old.empty() && old != state && fs::exists(old + "/config.env"))
    (void)RunFleetScript({"down", "--state", old});
  // Truncating first matters: a shorter path written over a longer one would leave the old tail
  // behind it.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, (state + "\n").data(), state.size() + 1, 0);
}

}  // namespace

base::Result<std::string> RunFleetScript(const std::vector<std::string>& args) {
  int out[2];
  // Both ends close on exec, but the copies dup2 makes in the child don't carry that flag, so the
  // script keeps its output.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Error(fmt::format("pipe: {}", std::strerror(errno)));
  std::vector<std::string> argv_text{ORVANE_SIM_SCRIPT};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow after this point: a reallocation would
  // leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // The daemons started below must not keep the test's descriptors open.
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  // Drained before waitpid, because a script that filled the pipe would block while the parent
  // waited for it. The loop ends only when every holder of the write end has closed it.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too, and a script that couldn't be executed arrives here
  // as status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Error(fmt::format("sim/fleet {} failed: {}", args.empty() ? "" : args[0], output));
  return output;
}

// An empty string means the fleet can run; otherwise the first missing requirement is named.
std::string Fleet::SkipReason() {
  if (::geteuid() != 0) return "the simulated fleet needs root";
  for (const char* tool : {"/usr/sbin/sshd", "/usr/sbin/visudo", "/usr/bin/sudo", "/usr/sbin/useradd",
                           "/usr/bin/openssl", "/usr/bin/ssh-keygen", "/usr/bin/ss"}) {
    if (::access(tool, X_OK) != 0) return fmt::format("the simulated fleet needs {}", tool);
  }
  for (const char* file : {ORVANE_SIM_SCRIPT, ORVANE_SIM_BIN "/orvane-sim", ORVANE_SIM_BIN "/orvane-mgr"}) {
    if (::access(file, X_OK) != 0)
      return fmt::format("the simulated fleet needs {} (build the sim target)", file);
  }
  return {};
}

base::Result<std::unique_ptr<Fleet>> Fleet::Up(const FleetOptions& options) {
  if (auto why = SkipReason(); !why.empty()) return base::Error(why);
  // Filled in step by step, so an early return destroys a partly built fleet and its destructor
  // undoes whatever was recorded so far.
  std::unique_ptr<Fleet> fleet(new Fleet());
  if (options.state_dir.empty()) {
    char tmpl[] = "/tmp/orvane-fleet-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::Error(fmt::format("mkdtemp: {}", std::strerror(errno)));
    fleet->state_ = tmpl;
    fleet->remove_state_ = true;
    ::chmod(tmpl, 0755);
  } else {
    fleet->state_ = fs::absolute(options.state_dir).lexically_normal().string();
    fs::create_directories(fleet->state_);
  }

  std::string prefix = options.prefix;
  if (prefix.empty()) {
    // Starting at the process id spreads parallel tests over the range. Process 1000 starts at
    // 1000 % 128 = 104, that is 127.0.204., and wraps from 227 back to 100 on its 25th try.
    int start = static_cast<int>(::getpid()) % kOctetCount;
    for (int i = 0; i < kOctetCount && fleet->prefix_lock_fd_ < 0; ++i) {
      prefix = fmt::format("127.0.{}.", kFirstOctet + (start + i) % kOctetCount);
      fleet->prefix_lock_fd_ = lockPrefix(prefix);
    }
    if (fleet->prefix_lock_fd_ < 0) return base::Error("no free fleet prefix in 127.0.100.0-127.0.227.255");
  } else {
    // A prefix the caller chose is tried once, with no fallback to another.
    fleet->prefix_lock_fd_ = lockPrefix(prefix);
    if (fleet->prefix_lock_fd_ < 0)
      return base::Error(fmt::format("prefix {} is in use by another fleet", prefix));
  }
  // Needs the lock, and must come before "up" so that leftover servers no longer occupy the
  // addresses.
  clearStaleFleet(fleet->prefix_lock_fd_, fleet->state_);

  std::vector<std::string> args{"up",
                                "--state",
                                fleet->state_,
                                "--prefix",
                                prefix,
                                "--ssh-port",
                                std::to_string(options.ssh_port),
                                "--api-port",
                                std::to_string(options.api_port),
                                "--bin",
                                ORVANE_SIM_BIN};
  // Options left at zero or empty are not passed on, which leaves the choice to the script.
  if (options.hosts > 0) {
    args.push_back("--hosts");
    args.push_back(std::to_string(options.hosts));
  }
  if (!options.user.empty()) {
    args.push_back("--user");
    args.push_back(options.user);
  }
  if (!options.fleet_json.empty()) {
    std::string input = fleet->state_ + "/fleet-input.json";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the script reads it.
    std::ofstream(input) << options.fleet_json;
    args.push_back("--fleet");
    args.push_back(input);
  }
  if (!options.bastion.empty()) {
    args.push_back("--bastion");
    args.push_back(options.bastion);
  }
  if (!options.sshd_log_level.empty()) {
    args.push_back("--sshd-log-level");
    args.push_back(options.sshd_log_level);
  }
  if (auto up = RunFleetScript(args); !up) return up.error();

  auto description = sim::LoadFleetFile(fleet->state_ + "/fleet.json");
  if (!description) return description.error();
  fleet->description_ = std::move(*description);
  fleet->password_ = firstLine(fleet->state_ + "/password");
  fleet->ssh_port_ = options.ssh_port;
  fleet->api_port_ = options.api_port;
  std::ifstream config(fleet->state_ + "/config.env");
  // 11 is the length of "FLEET_USER=". If the key appears twice, the last line wins.
  for (std::string line; std::getline(config, line);)
    if (line.rfind("FLEET_USER=", 0) == 0) fleet->user_ = line.substr(11);
  if (fleet->password_.empty() || fleet->user_.empty())
    return base::Error(fmt::format("the fleet in {} has no user or password", fleet->state_));
  return fleet;
}

base::Status Fleet::down() {
  base::Status status;
  if (!state_.empty()) {
    if (auto r = RunFleetScript({"down", "--state", state_}); !r) status = r.error();
    // A folder made by Up is removed only after the script succeeded; a folder named by the caller
    // is always kept.
    if (remove_state_ && !status) {
      std::error_code ec;
      fs::remove_all(state_, ec);
    }
  }
  // Released after the script, so nobody takes the prefix while servers may still be running. The
  // text is emptied while the lock is held; after the close it could wipe the next owner's entry.
  if (prefix_lock_fd_ >= 0) {
    if (::ftruncate(prefix_lock_fd_, 0) != 0) {
    }
    ::close(prefix_lock_fd_);
    prefix_lock_fd_ = -1;
  }
  // Together with the descriptor reset to -1, this makes a second call do nothing, so the
  // destructor may follow an explicit down.
  state_.clear();
  return status;
}

Fleet::~Fleet() { (void)down(); }

std::vector<std::string> Fleet::HostIPs() const {
  std::vector<std::string> ips;
  for (const auto& h : description_.hosts) ips.push_back(h.ip);
  return ips;
}

std::vector<AppliedLicense> Fleet::AppliedLicenses(const std::string& ip) const {
  std::vector<AppliedLicense> out;
  // The address becomes part of a file name, so anything but a canonical IPv4 address gives an
  // empty list.
  if (!sim::IsCanonicalIPv4(ip)) return out;
  std::ifstream in(state_ + "/licenses/" + ip + ".jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a broken line into a discarded value, which fails is_object
    // and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("key") && j["key"].is_string())
      out.push_back({j.value("time", ""), j["key"].get<std::string>()});
  }
  return out;
}

int Fleet::ServerLogLines(const std::function<bool(const std::string&)>& matches, bool withDropbear) const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state_ + "/logs")) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 tests only the start of the name. Logs of all hosts are added up.
    if (name.rfind("sshd-", 0) != 0 && !(withDropbear && name.rfind("dropbear-", 0) == 0)) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (matches(line)) ++count;
    }
  }
  return count;
}

int Fleet::FailedPasswordLines() const {
  return ServerLogLines(
      [](const std::string& line) { return line.find("Failed password") != std::string::npos; });
}

std::optional<std::string> Fleet::Token(const std::string& ip) const {
  if (!sim::IsCanonicalIPv4(ip)) return std::nullopt;
  std::string path = state_ + "/tokens/" + ip;
  // No file gives no value, while an existing empty file gives an empty string.
  if (!fs::exists(path)) return std::nullopt;
  return firstLine(path);
}

base::Status Fleet::KillBastion() const {
  if (auto r = RunFleetScript({"kill-bastion", "--state", state_}); !r) return r.error();
  return std::nullopt;
}

base::Status Fleet::RestartBastion(const std::string& modes) const {
  if (auto r = RunFleetScript({"bastion", "--state", state_, "--bastion", modes}); !r) return r.error();
  return std::nullopt;
}

base::Status Fleet::DropSessions(const std::string& ip) const {
  if (auto r = RunFleetScript({"drop", "--state", state_, "--host", ip}); !r) return r.error();
  return std::nullopt;
}

base::Result<std::string> Fleet::WriteInventory(const std::string& name,
                                                const std::map<std::string, std::string>& overrides) const {
  std::string path = fmt::format("{}/{}.yml", state_, name);
  // Starts from the fleet's own inventory, keeps its hosts and applies the overrides to the top
  // level.
  std::string text = InventoryText(ReadFile(InventoryPath()), {.top = overrides, .keepHosts = true});
  std::ofstream file(path);
  file << text;
  // Closed before the check so that a failed flush is reported too.
  file.close();
  if (!file) return base::Error(fmt::format("cannot write {}", path));
  return path;
}

}  // namespace orvane::testsupport
