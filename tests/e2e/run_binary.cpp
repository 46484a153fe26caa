#include "e2e/run_binary.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::e2e {

RunOutput RunBinary(const std::vector<std::string>& args, const RunOptions& options) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string bin = ORVANE_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.onStarted) options.onStarted(pid);
  RunOutput result;
  bool interrupted = false;
  std::optional<std::chrono::steady_clock::time_point> interruptAt;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    auto now = std::chrono::steady_clock::now();
    if (options.interruptAfter && !interrupted && now - start >= *options.interruptAfter) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (!options.interruptOnOutput.empty() && !interruptAt &&
        result.out.find(options.interruptOnOutput) != std::string::npos) {
      interruptAt = now + options.interruptDelay;
    }
    if (interruptAt && !interrupted && now >= *interruptAt) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (now - start > options.timeout) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, 50);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  static const std::regex saved(R"(Report saved to: (\S+))");
  std::smatch m;
  bool fleetRun = !args.empty() && (args[0] == "collect-hardware-info" || args[0] == "apply-license");
  if (fleetRun && std::regex_search(result.out, m, saved)) {
    std::string path = m[1].str();
    if (path[0] != '/' && !options.cwd.empty()) path = options.cwd + "/" + path;
    std::string report = ReadFileText(path);
    if (report.empty()) {
      ADD_FAILURE() << "the saved report " << path << " is empty or missing";
    } else {
      CheckRunRecord(result.out, report, result.exitCode);
    }
  }
  return result;
}

namespace {

struct Counts {
  std::array<int, 4> byStatus{};  // success, failed, completed, cancelled
  bool operator==(const Counts&) const = default;
};

std::string show(const Counts& c) {
  return "success=" + std::to_string(c.byStatus[0]) + " failed=" + std::to_string(c.byStatus[1]) +
         " completed=" + std::to_string(c.byStatus[2]) + " cancelled=" + std::to_string(c.byStatus[3]);
}

int statusIndex(const std::string& word) {
  if (word == "OK") return 0;
  if (word == "FAILED") return 1;
  if (word == "COMPLETED") return 2;
  return 3;  // CANCELLED
}

struct ConsoleStage {
  std::string name;
  int active = 0;
  int excluded = 0;
  Counts lines;
  std::optional<Counts> countLine;
};

}  // namespace

void CheckRunRecord(const std::string& consoleText, const std::string& reportText, int exitCode) {
  static const std::regex task(R"(^TASK \[(.*)\]: (\d+) hosts \((\d+) excluded\)$)");
  static const std::regex host(R"(^ - (\S+): (OK|FAILED|CANCELLED|COMPLETED)( - .*)?$)");
  static const std::regex count(R"(^success=(\d+) failed=(\d+) completed=(\d+) cancelled=(\d+)$)");
  std::vector<ConsoleStage> console;
  std::map<std::string, int> lastStatus;
  std::istringstream in(consoleText);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, task)) {
      console.push_back({m[1].str(), std::stoi(m[2].str()), std::stoi(m[3].str()), {}, {}});
    } else if (!console.empty() && !console.back().countLine && std::regex_match(line, m, host)) {
      int i = statusIndex(m[2].str());
      ++console.back().lines.byStatus[i];
      lastStatus[m[1].str()] = i;
    } else if (!console.empty() && std::regex_match(line, m, count)) {
      Counts c;
      for (int i = 0; i < 4; ++i) c.byStatus[i] = std::stoi(m[i + 1].str());
      console.back().countLine = c;
    }
  }

  static const std::regex total(R"(Total Executions: (\d+)\n)");
  static const std::regex summary(
      R"(  Success: (\d+) .*\n  Failed:  (\d+) .*\n  Completed: (\d+) .*\n  Cancelled: (\d+) )");
  static const std::regex stageLine(
      R"(\n\d+\. (.*) \(.*\)\n   Active: (\d+) \| Success: (\d+) \| Failed: (\d+) \| Completed: (\d+) \| )"
      R"(Cancelled: (\d+) \| Excluded: (\d+)\n)");
  ASSERT_TRUE(std::regex_search(reportText, m, total)) << reportText;
  int totalCount = std::stoi(m[1].str());
  Counts summaryCounts;
  if (totalCount > 0) {
    ASSERT_TRUE(std::regex_search(reportText, m, summary)) << reportText;
    for (int i = 0; i < 4; ++i) summaryCounts.byStatus[i] = std::stoi(m[i + 1].str());
  }

  size_t stageNo = 0;
  for (auto it = std::sregex_iterator(reportText.begin(), reportText.end(), stageLine);
       it != std::sregex_iterator(); ++it, ++stageNo) {
    const auto& sm = *it;
    SCOPED_TRACE("report stage " + sm[1].str());
    int active = std::stoi(sm[2].str());
    int excluded = std::stoi(sm[7].str());
    Counts stage;
    for (int i = 0; i < 4; ++i) stage.byStatus[i] = std::stoi(sm[i + 3].str());
    EXPECT_EQ(active + excluded, totalCount) << "a host went missing from the stage";
    ASSERT_LT(stageNo, console.size()) << "the report has a stage the console never started";
    const auto& c = console[stageNo];
    EXPECT_EQ(c.name, sm[1].str());
    EXPECT_EQ(c.active, active);
    EXPECT_EQ(c.excluded, excluded);
    EXPECT_EQ(show(c.lines), show(stage)) << "host lines against the report's counts";
    ASSERT_TRUE(c.countLine.has_value()) << "no count line";
    EXPECT_EQ(show(*c.countLine), show(stage));
  }
  EXPECT_EQ(stageNo, console.size()) << "the console started a stage the report does not show";

  // The final status of each host is its last line, except that fail-fast
  // turns the hosts that passed into cancelled ones when a host failed.
  bool failFastFired = reportText.find("FAIL-FAST MODE: ") != std::string::npos;
  Counts finals;
  for (const auto& [ip, status] : lastStatus) ++finals.byStatus[failFastFired && status == 0 ? 3 : status];
  EXPECT_EQ(show(finals), show(summaryCounts)) << "the summary does not count the hosts' final statuses";
  if (summaryCounts.byStatus[1] + summaryCounts.byStatus[3] > 0) {
    EXPECT_NE(exitCode, 0) << "failed or cancelled hosts, yet exit 0";
  }
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace orvane::e2e
