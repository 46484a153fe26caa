/*
 * Turns what a run leaves behind into values that tests can compare: console text becomes a map of
 * stages and hosts, saved reports become texts and durations, and /proc entries become pids and
 * usage. RunSavingReport runs the program through RunBinary and follows the path it prints to the
 * saved files. The process functions share allPids, statFields and running and read /proc anew on
 * each call, so a process may vanish between two reads and is then left out.
 */
#include "support/run_reading.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/fleet.h"

namespace orvane::testsupport {

namespace fs = std::filesystem;

HostLines ParseHostLines(const std::string& stdoutText) {
  static const std::regex kTask(R"(^TASK \[(.*)\]: \d+ hosts \(\d+ excluded\)$)");
  static const std::regex kHost(R"(^ - (\S+): (OK|FAILED|CANCELLED|COMPLETED)(?: - (.*))?$)");
  HostLines lines;
  std::string stage;
  std::istringstream in(stdoutText);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kTask)) {
      stage = m[1];
      // Makes the entry even when no host line follows, so a stage without hosts differs from one
      // that never started.
      lines[stage];
    } else if (!stage.empty() && std::regex_match(line, m, kHost)) {
      // Without a reason m[3] is unmatched and gives an empty string. A second line of the same
      // host in this stage replaces the first.
      lines[stage][m[1]] = HostLine{m[2], m[3]};
    }
  }
  return lines;
}

std::optional<HostLine> FindHostLine(const HostLines& lines, const std::string& stage,
                                     const std::string& host) {
  auto s = lines.find(stage);
  if (s == lines.end()) return std::nullopt;
  auto h = s->second.find(host);
  if (h == s->second.end()) return std::nullopt;
  return h->second;
}

void ExpectHostLines(const Fleet* fleet, const HostLines& lines, const std::vector<HostExpect>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("host {} ({})", row.host, row.fault));
    auto got = FindHostLine(lines, row.stage, fleet->Prefix() + std::to_string(row.host));
    ASSERT_TRUE(got) << "no host line in stage " << row.stage;
    EXPECT_EQ(got->status, row.status);
    EXPECT_EQ(got->reason, row.reason);
  }
}

CommandRun RunSavingReport(const std::vector<std::string>& args, const std::string& work,
                           std::chrono::seconds timeout) {
  RunOptions options;
  options.cwd = work;
  options.timeout = timeout;
  CommandRun r;
  r.out = RunBinary(args, options);
  static const std::regex kSaved("Report saved to: (\\S+)");
  std::smatch m;
  if (std::regex_search(r.out.out, m, kSaved)) {
    const std::string report = work + "/" + m[1].str();
    r.report = ReadFile(report);
    // Swaps the four characters of ".txt" for ".json": reports/a.txt leads to reports/a.json.
    r.results = ReadFile(report.substr(0, report.size() - 4) + ".json");
  }
  return r;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Steps on by the whole length of `part`, so "aa" counts twice in "aaaa", not three times.
  // `part` must not be empty, or the search would stay in place.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

int CountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::vector<std::string> ReportsWith(const std::string& work, const std::string& command) {
  std::vector<std::string> paths;
  for (const auto& n : ListDir(work + "/reports")) {
    // Beside each report lie its results (.json) and retry list (.retry).
    const bool report = n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0;
    // The underscores keep a command from matching inside a longer one: "apply" does not find
    // "_apply-license_".
    if (report && n.find("_" + command + "_") != std::string::npos) paths.push_back(work + "/reports/" + n);
  }
  return paths;
}

std::optional<std::chrono::milliseconds> ReportedDuration(const std::string& report) {
  static const std::regex kLine(R"(\nDuration: +(\S+)\n)");
  std::smatch m;
  if (!std::regex_search(report, m, kLine)) return std::nullopt;
  // "ms" stands before "m", or 850ms would be read as 850 minutes.
  static const std::regex kPart("([0-9.]+)(h|ms|m|s)");
  std::string text = m[1].str();
  double ms = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kPart), end; it != end; ++it) {
    double v = std::stod((*it)[1].str());
    std::string unit = (*it)[2].str();
    // For 1m2.5s this adds 60000 and then 2500, giving 62500 ms.
    ms += unit == "h" ? v * 3600e3 : unit == "m" ? v * 60e3 : unit == "s" ? v * 1e3 : v;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(ms + 0.5));
}

std::string ReadMaybeGzipped(const std::string& path) {
  std::string raw = ReadFile(path);
  // Gzip data begins with the bytes 1f 8b; other content, or a file too short to hold them, is
  // returned as it is.
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f ||
      static_cast<unsigned char>(raw[1]) != 0x8b)
    return raw;
  std::string text;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return raw;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

namespace {

std::vector<int> allPids() {
  std::vector<int> pids;
  for (const auto& n : ListDir("/proc")) {
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(n));
  }
  return pids;
}

// Fields of /proc/<pid>/stat after the command name: state is [0], the
// start time [19].
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  // The command name may itself hold spaces and parentheses, so the fields are counted from the
  // last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

bool running(pid_t pid) {
  auto f = statFields(pid);
  // No fields means that the process is gone; Z marks a zombie and X a dead process.
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

}  // namespace

std::vector<int> ProcessesRunning(const std::string& exe) {
  std::vector<int> found;
  for (int pid : allPids()) {
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    // Compared as a path, without resolving `exe`: a symbolic link to the program finds nothing.
    // Processes whose link cannot be read are skipped.
    if (!ec && target == exe && running(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<int> ProcessesOfUser(uid_t uid) {
  std::vector<int> found;
  for (int pid : allPids()) {
    std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream fields(line.substr(4));
      uid_t real = 0;
      // The line lists the real, effective, saved and file system ids in this order; only the
      // first is compared.
      if (fields >> real && real == uid && running(pid)) found.push_back(pid);
      break;
    }
  }
  return found;
}

std::optional<RecordedProcess> RecordedPid(const std::string& stateDir, const std::string& kind) {
  std::istringstream in(ReadFile(stateDir + "/run/pids"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string k, start;
    pid_t pid = 0;
    if (fields >> k >> pid >> start && k == kind) return RecordedProcess{pid, start};
  }
  return std::nullopt;
}

void StopRecordedProcess(const RecordedProcess& p) {
  // A pid can pass to a new process, so the start time must match as well. A zombie counts as
  // gone, since it has already ended and only waits to be reaped.
  auto isIt = [&] {
    auto f = statFields(p.pid);
    return f.size() > 19 && f[19] == p.startTime && f[0] != "Z";
  };
  if (!isIt()) return;
  ::kill(p.pid, SIGKILL);
  // Gives up after about two seconds: 200 checks, 10 ms apart.
  for (int i = 0; i < 200 && isIt(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<ProcUsage> ReadProcUsage(pid_t pid) {
  if (!running(pid)) return std::nullopt;
  ProcUsage u;
  u.fds = static_cast<int>(ListDir(fmt::format("/proc/{}/fd", pid)).size());
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
  }
  // A live process has at least one thread, so zero means it vanished before its status was read.
  if (u.threads == 0) return std::nullopt;
  return u;
}

}  // namespace orvane::testsupport
