// What a run leaves on disk and how the process behaves around it: the CSV
// on a full disk, planted links, core files, a closed pipe, a closed
// terminal, a repeated inventory key and an inventory others can read.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/small_tmpfs.h"

namespace orvane::e2e {
namespace {

// Hosts 1 and 2 answer at once; host 3's management command takes 30 s,
// which keeps a run going until the test sends its signal.
constexpr const char* kFleetFile = R"({"hosts": [
  {"gpus": [
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-d1", "serial_number": "D1",
     "pci_device_id": "0x20B010DE", "pci_bus": 1, "architecture": 8}]},
  {"gpus": [
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-d2", "serial_number": "D2",
     "pci_device_id": "0x20B010DE", "pci_bus": 1, "architecture": 8}]},
  {"faults": ["mgr-slow:30"]}
]})";

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 3, .fleet_json = kFleetFile}));

class DiskAndProcess : public ::testing::Test {
 protected:
  std::string ip(const testsupport::Fleet* fleet, int n) const { return fleet->Prefix() + std::to_string(n); }

  // The fleet's inventory with only the given hosts, and `hostsBlock` (when
  // set) in place of the generated hosts section.
  std::string inventory(const testsupport::Fleet* fleet, const std::vector<int>& hosts,
                        const std::string& hostsBlock = "") {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    std::string path = work_ + "/inventory-" + std::to_string(counter_++) + ".yml";
    return testsupport::WriteInventory(path, fleet->InventoryPath(),
                                       {.includes = entries, .hostsBlock = hostsBlock});
  }

  RunOutput run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = work_;
    return RunBinary(args, options);
  }

  // Sends `sig` to the run `delay` after it started.
  RunOutput runAndSignal(const std::vector<std::string>& args, int sig, std::chrono::milliseconds delay) {
    std::thread sender;
    RunOptions options;
    options.onStarted = [&](int pid) {
      sender = std::thread([pid, sig, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, sig);
      });
    };
    auto out = run(args, options);
    if (sender.joinable()) sender.join();
    return out;
  }

  // The report files (.txt), without the results and retry lists beside them.
  std::vector<std::string> reports() {
    std::vector<std::string> names;
    for (const auto& n : ListDir(work_ + "/reports")) {
      if (fs::path(n).extension() == ".txt") names.push_back(n);
    }
    return names;
  }

  TempDir dir_{"orvane-e2e-disk"};
  const std::string work_ = dir_.Path();
  int counter_ = 0;
};

TEST_F(DiskAndProcess, AFullDiskLeavesThePreviousCSVWhole) {
  ORVANE_REQUIRE_FLEET(fleet);
  testsupport::SmallTmpfs disk(64);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string csv = disk.Dir() + "/hardware.csv";
  const std::string previous = "GPU Serial Number/UUID\n" + std::string(16 * 1024, 'P') + "\n";
  WriteFile(csv, previous);
  // Fill what is left, so that not even the small new CSV fits.
  {
    int fd = ::open((disk.Dir() + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    std::string byte = "f";
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
  }
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {1, 2}), "-o", csv});
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_THAT(out.out, HasSubstr(fmt::format(
                           "Error: Failed to write CSV file: write {}: no space left on device", csv)));
  EXPECT_EQ(ReadFile(csv), previous);
  auto left = ListDir(disk.Dir());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"filler", "hardware.csv"}));
  // The report was still written, beside the run.
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(DiskAndProcess, PlantedLinksAtTheReportAndTheLogAreNotFollowed) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string victim = work_ + "/victim";
  WriteFile(victim, "keep me\n");
  ::chmod(victim.c_str(), 0644);
  ASSERT_EQ(::mkdir((work_ + "/logs").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (work_ + "/logs/app.log").c_str()), 0);

  // The run goes on without its log; the report is written.
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {1}), "-o", work_ + "/out.csv"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_EQ(reports().size(), 1u);

  // A file where the reports folder belongs would send the report elsewhere:
  // nothing runs.
  fs::remove_all(work_ + "/reports");
  WriteFile(work_ + "/reports", "not a folder\n");
  out = run({"collect-hardware-info", "-i", inventory(fleet, {1}), "-o", work_ + "/out.csv"});
  EXPECT_EQ(out.exitCode, 2) << out.out << out.err;
  EXPECT_EQ(out.out, "Error: cannot keep the run's records: reports is not a folder\n");

  EXPECT_EQ(ReadFile(victim), "keep me\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(work_ + "/logs/app.log"));
}

// Core files are written to the working folder as "core" or "core.<pid>".
bool hasCore(const std::string& dir) {
  for (const auto& n : ListDir(dir)) {
    if (n.rfind("core", 0) == 0) return true;
  }
  return false;
}

TEST_F(DiskAndProcess, ACrashWritesNoCoreFile) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  struct rlimit unlimited {
    RLIM_INFINITY, RLIM_INFINITY
  };
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) GTEST_SKIP() << "can't raise the core file limit";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_CORE, &limit); }
  } restore{saved};

  // The same crash of a process that does not opt out must leave a core
  // here, or this machine writes cores elsewhere and the test proves nothing.
  const std::string control = work_ + "/control";
  ASSERT_EQ(::mkdir(control.c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(control.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (!WIFSIGNALED(status) || !WCOREDUMP(status) || !hasCore(control))
    GTEST_SKIP() << "this machine writes no core file into the working folder";

  auto out = runAndSignal({"collect-hardware-info", "-i", inventory(fleet, {1, 3}), "-o", work_ + "/out.csv"},
                          SIGSEGV, 1500ms);
  EXPECT_EQ(out.exitCode, 128 + SIGSEGV) << out.out << out.err;
  EXPECT_FALSE(hasCore(work_)) << "a core file was written";
}

TEST_F(DiskAndProcess, NoTLSSessionKeysAreWrittenWhereSSLKEYLOGFILEPoints) {
  ORVANE_REQUIRE_FLEET(fleet);
  // The TLS library would append each session's keys to this file.
  const std::string keyLog = work_ + "/tls-keys.log";
  testsupport::ScopedEnv keyLogVar("SSLKEYLOGFILE", keyLog);
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {1, 2}), "-o", work_ + "/out.csv"});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.out, HasSubstr("Successfully wrote 2 hardware info(s)"));
  EXPECT_FALSE(fs::exists(keyLog));
}

TEST_F(DiskAndProcess, AReaderThatStopsAfterTheFirstLineStillGetsTheReportWritten) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = inventory(fleet, {1, 2});
  const std::string csv = work_ + "/out.csv";
  const std::string& bin = testsupport::ProgramPath();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (::chdir(work_.c_str()) != 0) ::_exit(127);
    ::execl(bin.c_str(), bin.c_str(), "collect-hardware-info", "-i", inv.c_str(), "-o", csv.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // What `| head -1` does: one line, then the pipe is closed.
  std::string first;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') first.push_back(c);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(first.empty());
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(ReadFile(csv), "GPU Serial Number/UUID\nD1\nD2\n");
}

TEST_F(DiskAndProcess, AClosedTerminalCancelsTheRunAndTheReportIsWritten) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto out = runAndSignal({"collect-hardware-info", "-i", inventory(fleet, {1, 3}), "-o", work_ + "/out.csv"},
                          SIGHUP, 2s);
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_LT(out.elapsed, 15s);
  EXPECT_THAT(out.out, HasSubstr("Interrupted: cancelling the run"));
  // The host still waiting for its token ends as cancelled.
  EXPECT_THAT(out.out, HasSubstr(fmt::format(" - {}: CANCELLED", ip(fleet, 3))));
  EXPECT_THAT(out.out, HasSubstr("Report saved to: reports/"));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(DiskAndProcess, ARepeatedExcludesIsRefusedBeforeAnyHostIsContacted) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Read as the last list wins, host 1 would be licensed after all.
  std::string block = fmt::format(
      "hosts:\n"
      "  includes:\n"
      "    - ip: \"{0}1-2\"\n"
      "  excludes:\n"
      "    - ip: \"{0}1\"\n"
      "  excludes:\n"
      "    - ip: \"{0}9\"\n",
      fleet->Prefix());
  std::string inv = inventory(fleet, {}, block);
  std::string text = ReadFile(inv);
  int first = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.find("  excludes:"), '\n'));
  int second = 1 + static_cast<int>(std::count(text.begin(), text.begin() + text.rfind("  excludes:"), '\n'));
  WriteFile(work_ + "/licenses.csv", "GPU Serial Number/UUID,License Key\nD1,KEY-D1\nD2,KEY-D2\n");
  auto out = run({"apply-license", "licenses.csv", "-i", inv});
  EXPECT_EQ(out.exitCode, 2) << out.out << out.err;
  EXPECT_EQ(out.out,
            fmt::format("Error: yaml: line {}: mapping key \"excludes\" already defined at line {}\n", second,
                        first));
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, 1)).empty());
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, 2)).empty());
}

TEST_F(DiskAndProcess, AnInventoryWithAPasswordThatOthersCanReadIsFlagged) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = inventory(fleet, {1});
  ASSERT_THAT(ReadFile(inv), HasSubstr("ssh_password:"));
  const std::string warning = fmt::format(
      "Warning: {0} contains ssh_password and is readable by group or others (mode 0644); run: "
      "chmod 600 {0}\n",
      inv);
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0644, true}, {0640, true}, {0600, false}, {0400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.mode));
    ASSERT_EQ(::chmod(inv.c_str(), c.mode), 0);
    auto out = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/out.csv"});
    // The run goes on either way.
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_THAT(out.out, HasSubstr("Successfully wrote 1 hardware info(s)"));
    auto at = out.out.find("contains ssh_password and is readable");
    EXPECT_EQ(at != std::string::npos, c.warned) << out.out;
    if (c.warned) {
      std::string mode = fmt::format("(mode {:04o})", c.mode);
      std::string want = warning;
      want.replace(want.find("(mode 0644)"), 11, mode);
      EXPECT_THAT(out.out, HasSubstr(want));
      EXPECT_EQ(out.out.find("contains ssh_password", at + 1), std::string::npos) << "warned twice";
      EXPECT_LT(at, out.out.find("TASK [")) << "the warning comes before the run";
    }
  }
}

}  // namespace
}  // namespace orvane::e2e
