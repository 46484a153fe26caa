#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/files.h"

extern char** environ;

namespace orvane::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> childEnv(bool terminal) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.rfind("NO_COLOR=", 0) == 0 || v.rfind("TERM=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.push_back(terminal ? "TERM=xterm" : "TERM=dumb");
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A started child: the read ends of its standard output and error. With a
// terminal, `out` is the pseudo-terminal's master and `ptySlave` stays open
// here, so that what the child wrote can still be read after it exited.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int ptySlave = -1;
};

// The parent's ends: [0] is read, [1] goes to the child as standard output.
std::array<int, 2> outputChannel(bool terminal) {
  std::array<int, 2> fds{};
  if (!terminal) {
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail("pipe");
    return fds;
  }
  fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) fail("pseudo-terminal");
  fds[1] = ::open(::ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[1] < 0) fail("open pseudo-terminal");
  return fds;
}

Child startChild(std::vector<std::string> argv, const RunOptions& options) {
  auto out = outputChannel(options.terminal);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  auto env = childEnv(options.terminal);
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  Child child{pid, out[0], err[0], -1};
  if (options.terminal) {
    child.ptySlave = out[1];
  } else {
    ::close(out[1]);
  }
  return child;
}

// Sends SIGINT when the options ask for it at this point of the run.
class Interrupter {
 public:
  Interrupter(const RunOptions& options, Clock::time_point start) : options_(options), start_(start) {}

  void Check(pid_t pid, const std::string& outSoFar, Clock::time_point now) {
    if (sent_) return;
    if (!options_.interruptOnOutput.empty() && at_ == Clock::time_point::max() &&
        outSoFar.find(options_.interruptOnOutput) != std::string::npos) {
      at_ = now + options_.interruptDelay;
    }
    if ((options_.interruptAfter && now - start_ >= *options_.interruptAfter) || now >= at_) {
      ::kill(pid, SIGINT);
      sent_ = true;
    }
  }

 private:
  const RunOptions& options_;
  Clock::time_point start_;
  // When the output text arrived: its interrupt's time.
  Clock::time_point at_ = Clock::time_point::max();
  bool sent_ = false;
};

// Reads until both pipes are closed, or kills the child at the timeout. A
// pseudo-terminal never reports an end while its slave is open here, so only
// the pipes count.
void readUntilClosed(const Child& child, const RunOptions& options, Clock::time_point start,
                     RunOutput& result) {
  Interrupter interrupter(options, start);
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  const bool counts[2] = {child.ptySlave < 0, true};
  int open = counts[0] ? 2 : 1;
  char buf[4096];
  while (open > 0) {
    auto now = Clock::now();
    interrupter.Check(child.pid, result.out, now);
    if (now - start > options.timeout) {
      ::kill(child.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
        continue;
      }
      fds[i].fd = -1;
      if (counts[i]) --open;
    }
  }
}

// What the child wrote to the terminal and is still waiting there.
void drainTerminal(const Child& child, std::string& out) {
  ::fcntl(child.out, F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

RunOutput RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("RunProgram needs a program");
  const auto start = Clock::now();
  Child child = startChild(argv, options);
  if (options.onStarted) options.onStarted(child.pid);
  RunOutput result;
  readUntilClosed(child, options, start, result);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (child.ptySlave >= 0) {
    drainTerminal(child, result.out);
    ::close(child.ptySlave);
  }
  ::close(child.out);
  ::close(child.err);
  return result;
}

const std::string& ProgramPath() {
  static const std::string path = ORVANE_BINARY;
  return path;
}

namespace {

// The deadline, in seconds, of the inventory the command names: its
// top-level operation_timeout, or the default of 30 s without one. Nothing
// for a path that is no small regular file (those are refused unread).
std::optional<long> inventoryTimeout(const std::vector<std::string>& args, const std::string& cwd) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i" && args[i] != "--config") continue;
    std::string path = args[i + 1];
    if (!path.empty() && path[0] != '/' && !cwd.empty()) path = cwd + "/" + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return std::nullopt;
    static const std::regex kTimeout(R"((^|\n)operation_timeout: *(-?[0-9]+) *(\n|$))");
    const std::string text = ReadFile(path);
    std::smatch m;
    if (std::regex_search(text, m, kTimeout)) return std::stol(m[2].str());
    return 30;
  }
  return std::nullopt;
}

// How much longer than its operation_timeout a run may take: the deadline
// ends every host's work, and what is left (the report, the results, the
// exit) is quick.
constexpr std::chrono::seconds kPastDeadline{3};

}  // namespace

std::string AsShown(const std::string& terminalText) {
  static const std::regex kEscape("\x1b\\[[0-9;?]*[A-Za-z]");
  std::string out;
  std::istringstream in(terminalText);
  for (std::string line; std::getline(in, line);) {
    // The pseudo-terminal ends lines with "\r\n"; any other carriage return
    // starts the line over, as the status line's erase does.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos) line.erase(0, cr + 1);
    out += std::regex_replace(line, kEscape, "") + "\n";
  }
  return out;
}

RunOutput RunBinary(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutput result = RunProgram(argv, options);
  if (auto timeout = inventoryTimeout(args, options.cwd); timeout && *timeout > 0) {
    EXPECT_LE(result.elapsed, std::chrono::seconds(*timeout) + kPastDeadline)
        << "the run outlasted its operation_timeout of " << *timeout << " s: " << result.out;
  }

  static const std::regex saved(R"(Report saved to: (\S+))");
  std::smatch m;
  bool fleetRun = !args.empty() && (args[0] == "collect-hardware-info" || args[0] == "apply-license");
  if (fleetRun && std::regex_search(result.out, m, saved)) {
    std::string path = m[1].str();
    if (path[0] != '/' && !options.cwd.empty()) path = options.cwd + "/" + path;
    std::string report = ReadFile(path);
    if (report.empty()) {
      ADD_FAILURE() << "the saved report " << path << " is empty or missing";
    } else {
      CheckRunRecord(options.terminal ? AsShown(result.out) : result.out, report, result.exitCode);
    }
  }
  return result;
}

}  // namespace orvane::testsupport
