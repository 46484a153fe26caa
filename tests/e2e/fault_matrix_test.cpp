// Both fleet commands as a process over a fleet that holds every fault mode
// of the simulated fleet among healthy hosts: each host's exact outcome, the
// run's time bound, single application of every licence, clean ends on a
// stopped service and on SIGINT, and no secret in anything a run leaves.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/internal/errors.h"
#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Host n is entry n. Healthy: 1, 3, 8, 12, 18, 24, 25; host 6 is healthy in
// the fleet and gets a wrong sudo password from the inventory.
constexpr const char* kFleetFile = R"({"hosts": [
  {}, {"faults": ["refuse"]}, {}, {"faults": ["blackhole"]}, {"faults": ["wrong-hostkey"]},
  {}, {"faults": ["mgr-missing"]}, {}, {"faults": ["mgr-no-token"]}, {"faults": ["mgr-slow:60"]},
  {"faults": ["mgr-stubborn:60"]}, {}, {"faults": ["http500"]}, {"faults": ["html"]}, {"faults": ["json404"]},
  {"faults": ["hang"]}, {"faults": ["slow:60"]}, {}, {"faults": ["code:401"]}, {"faults": ["apply-code:2004"]},
  {"faults": ["apply-code:2005"]}, {"faults": ["apply-code:2011"]}, {"faults": ["wrong-cert"]}, {}, {}
]})";
constexpr int kHosts = 25;
const std::vector<int> kHealthy = {1, 3, 8, 12, 18, 24, 25};
constexpr int kWrongSudoHost = 6;
constexpr const char* kWrongSudoPassword = "WrongSudoPassw0rd-77";

// Short enough for a quick suite, long enough that every healthy host gets
// its token and GPU list well inside it, while mgr-slow, mgr-stubborn, hang,
// slow, the dials and 3 s pauses of refuse, and the 10 s wait for the
// blackhole's identification line reach it.
constexpr int kDeadlineRun = 8;
// For the runs whose faults all end promptly: the html and wrong-cert hosts
// take four attempts 2 s apart after the token stage.
constexpr int kPromptRun = 30;
// Whatever a run's faults, it ends this soon after its deadline.
constexpr auto kEndSlack = 3s;
// On a loaded machine (other fleet suites beside this one on two cores) the
// program's start, its input checks and its exit can take a few seconds
// more than an idle --version run; they are outside the run's deadline.
constexpr auto kProcessSlack = 4s;

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kHosts, .fleet_json = kFleetFile}));

const std::string kNoToken =
    "failed to get token, please check if Kelmora™ is installed on the target machine and the user has "
    "proper "
    "permissions to access it";
const std::string kCmd = "failed to execute Kelmora™ service command: ";
// Why hosts 6, 7 and 9 give no token: sudo refused the password, or what the
// management command said as it exited.
std::string wrongSudo(const testsupport::Fleet* fleet) {
  return kNoToken + "; sudo refused the password for user \"" + fleet->User() + "\"";
}
std::string noTokenSaid(int status, const std::string& line) {
  return kNoToken + "; the command exited with status " + std::to_string(status) + ": \"" + line + "\"";
}
std::string noTokenReason(const testsupport::Fleet* fleet, int host) {
  if (host == 7) return noTokenSaid(1, "sudo: orvane-mgr: command not found");
  if (host == 9) {
    return noTokenSaid(3, "error: the Kelmora service on " + fleet->Prefix() + "9" +
                              " is not initialised; no host token was issued");
  }
  return wrongSudo(fleet);
}
const std::string kApply = "failed to apply license to Kelmora™ service: ";

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// The report a run names on its console. Several runs share one reports
// folder, and the folder's listing order says nothing about which run wrote
// which file.
std::string savedReport(const std::string& work, const RunOutput& out) {
  static const std::regex kSaved("Report saved to: (\\S+)");
  std::smatch m;
  if (!std::regex_search(out.out, m, kSaved)) return "";
  return work + "/" + m[1].str();
}

// Everything the matrix runs leave behind, made once for the whole binary.
struct MatrixRuns {
  TempDir dir{"orvane-matrix"};
  std::string work = dir.Path();
  std::map<int, std::string> keys;  // host -> the licence key listed for it
  RunOutput collect, collectHealthy, sshDeadline, apiDeadline, prompt, interrupt;
  std::set<std::string> tokens;  // every host token issued during the runs
  // What the program takes to start and exit with nothing to do: the
  // operation's deadline only starts once it runs, and under ThreadSanitizer
  // the start alone takes about a second.
  std::chrono::milliseconds startup{0};
};

class FaultMatrix : public ::testing::Test {
 protected:
  static MatrixRuns* runs_;

  static void TearDownTestSuite() {
    if (runs_ == nullptr) return;
    delete runs_;
    runs_ = nullptr;
  }

  static void noteTokens(const testsupport::Fleet* fleet) {
    for (int h = 1; h <= kHosts; ++h) {
      if (auto t = fleet->Token(ip(fleet, h))) runs_->tokens.insert(*t);
    }
  }

  // The fleet's inventory with the given hosts and operation timeout; host
  // 6 logs in with the key and types a wrong sudo password.
  static std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                               const std::vector<int>& hosts, int timeout) {
    std::vector<HostEntry> entries;
    for (int h : hosts) {
      HostEntry e{ip(fleet, h)};
      if (h == kWrongSudoHost) e.overrides["ssh_password"] = fmt::format("\"{}\"", kWrongSudoPassword);
      entries.push_back(e);
    }
    std::string path = runs_->work + "/" + name + ".yml";
    return testsupport::WriteInventory(
        path, fleet->InventoryPath(),
        {.top = {{"operation_timeout", std::to_string(timeout)}}, .includes = entries});
  }

  static RunOutput run(const testsupport::Fleet* fleet, const std::vector<std::string>& args,
                       RunOptions options = {}) {
    options.cwd = runs_->work;
    auto out = RunBinary(args, options);
    noteTokens(fleet);
    return out;
  }

  static MatrixRuns& matrix(const testsupport::Fleet* fleet) {
    if (runs_ != nullptr) return *runs_;
    runs_ = new MatrixRuns;

    // One licence per host, for its first listed GPU.
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int h = 1; h <= kHosts; ++h) {
      const sim::Host* host = fleet->FindHost(ip(fleet, h));
      if (host == nullptr || host->gpus.empty()) throw std::runtime_error("fleet host without GPUs");
      const auto& gpu = host->gpus[0];
      std::string id = gpu.serial_number.value_or(gpu.uuid.value_or(""));
      runs_->keys[h] = fmt::format("LIC-{:02d}-{}-K3Y", h, std::string(id.rbegin(), id.rbegin() + 6));
      list += id + "," + runs_->keys[h] + "\n";
    }
    WriteFile(runs_->work + "/licenses.csv", list);
    RunOptions quiet;
    quiet.cwd = runs_->work;
    runs_->startup = RunBinary({"--version"}, quiet).elapsed;

    std::vector<int> all;
    for (int h = 1; h <= kHosts; ++h) all.push_back(h);
    runs_->collect = run(fleet, {"collect-hardware-info", "-i", inventory(fleet, "all", all, kDeadlineRun),
                                 "-o", runs_->work + "/matrix.csv"});
    runs_->collectHealthy =
        run(fleet, {"collect-hardware-info", "-i", inventory(fleet, "healthy", kHealthy, kDeadlineRun), "-o",
                    runs_->work + "/healthy.csv"});
    // Apply in three runs: a host that holds a stage until the deadline
    // holds every host there, since a stage ends only when all its hosts
    // have; so the hosts that must succeed share a run only with faults
    // that end promptly.
    runs_->sshDeadline =
        run(fleet, {"apply-license", "licenses.csv", "-i",
                    inventory(fleet, "ssh-deadline", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}, kDeadlineRun)});
    runs_->apiDeadline = run(fleet, {"apply-license", "licenses.csv", "-i",
                                     inventory(fleet, "api-deadline", {16, 17, 18, 24}, kDeadlineRun)});
    runs_->prompt = run(
        fleet, {"apply-license", "licenses.csv", "-i",
                inventory(fleet, "prompt", {1, 3, 6, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 25},
                          kPromptRun)});
    // SIGINT while the token stage waits for a slow management command.
    RunOptions interrupt;
    interrupt.interruptAfter = 2500ms;
    runs_->interrupt =
        run(fleet,
            {"apply-license", "licenses.csv", "-i", inventory(fleet, "interrupt", {1, 10, 12}, kPromptRun)},
            interrupt);
    return *runs_;
  }
};

MatrixRuns* FaultMatrix::runs_ = nullptr;

using Expect = HostExpect;

// The run itself (the report's span) ends within its deadline and the slack;
// the whole process, start and exit included, hangs nowhere either.
void expectEndsInTime(const MatrixRuns& m, const RunOutput& out, int deadlineSeconds) {
  auto limit = std::chrono::seconds(deadlineSeconds) + kEndSlack;
  auto span = ReportedDuration(ReadFile(savedReport(m.work, out)));
  ASSERT_TRUE(span) << "no report with a duration";
  EXPECT_LT(*span, limit);
  EXPECT_LT(out.elapsed, limit + m.startup + kProcessSlack);
}

TEST_F(FaultMatrix, ApplyOverSshFaultsEndsEachWithItsReasonAtTheDeadline) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  const RunOutput& out = m.sshDeadline;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  expectEndsInTime(m, out, kDeadlineRun);
  const std::string deadline = kCmd + "context deadline exceeded";
  const std::string timedOut = kCmd + "sudo command execution timed out";
  std::vector<Expect> rows = {
      // The fourth dial never comes: the third pause ends past the deadline.
      {2, "refuse", kTokenStage, "FAILED", deadline},
      // Dials of 3 s each: the deadline falls inside the third.
      {4, "blackhole", kTokenStage, "FAILED", deadline},
      // Refused at the first dial, and not tried again.
      {5, "wrong-hostkey", kTokenStage, "FAILED",
       kCmd + "connection failed: " +
           ssh::internal::changedHostKeyMessage(ip(fleet, 5), fleet->SshPort(), fleet->KnownHostsPath(), 5)},
      {6, "wrong sudo password", kTokenStage, "FAILED", noTokenReason(fleet, 6)},
      {7, "mgr-missing", kTokenStage, "FAILED", noTokenReason(fleet, 7)},
      {9, "mgr-no-token", kTokenStage, "FAILED", noTokenReason(fleet, 9)},
      {10, "mgr-slow", kTokenStage, "FAILED", timedOut},
      {11, "mgr-stubborn", kTokenStage, "FAILED", timedOut},
  };
  for (int h : {1, 3, 12}) rows.push_back({h, "healthy", kTokenStage, "OK", ""});
  auto lines = ParseHostLines(out.out);
  ExpectHostLines(fleet, lines, rows);
  // The GPU stage starts after the deadline: its hosts end cancelled without
  // running, each with its line naming the deadline, and nothing later runs
  // for anyone.
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 3 hosts (8 excluded)", kGpuStage)));
  EXPECT_EQ(lines[kGpuStage].size(), 3u);
  for (int h : {1, 3, 12}) {
    auto got = FindHostLine(lines, kGpuStage, ip(fleet, h));
    ASSERT_TRUE(got) << "host " << h;
    EXPECT_EQ(got->status, "CANCELLED");
    EXPECT_EQ(got->reason, "canceled: operation timeout reached");
  }
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 0 hosts (11 excluded)", kApplyStage)));
  EXPECT_THAT(out.out, HasSubstr("License application encountered errors on some hosts."));
  // One line per host and stage it was offered to: the hosts that passed
  // the token stage have a second one, in the GPU stage.
  for (int h : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}) {
    int want = (h == 1 || h == 3 || h == 12) ? 2 : 1;
    EXPECT_THAT(CountLines(out.out, fmt::format(" - {}: ", ip(fleet, h))), want) << "host " << h;
  }
}

TEST_F(FaultMatrix, ApplyOverServiceDelaysEndsThemAtTheDeadline) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  const RunOutput& out = m.apiDeadline;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  expectEndsInTime(m, out, kDeadlineRun);
  const std::string deadline = kGpus + "context deadline exceeded";
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {
                      {16, "hang", kGpuStage, "FAILED", deadline},
                      {17, "slow", kGpuStage, "FAILED", deadline},
                      {18, "healthy", kGpuStage, "OK", ""},
                      {24, "healthy", kGpuStage, "OK", ""},
                  });
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 2 hosts (2 excluded)", kMatchStage)));
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 0 hosts (4 excluded)", kApplyStage)));
}

TEST_F(FaultMatrix, ApplyOverPromptFaultsGivesEveryHealthyHostItsLicence) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  const RunOutput& out = m.prompt;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  expectEndsInTime(m, out, kPromptRun);
  std::vector<Expect> rows = {
      {6, "wrong sudo password", kTokenStage, "FAILED", noTokenReason(fleet, 6)},
      {7, "mgr-missing", kTokenStage, "FAILED", noTokenReason(fleet, 7)},
      {9, "mgr-no-token", kTokenStage, "FAILED", noTokenReason(fleet, 9)},
      {13, "http500", kGpuStage, "FAILED", kGpus + "failed to get valid response from server"},
      {14, "html", kGpuStage, "FAILED",
       kGpus + "invalid JSON response: parse error at line 1, column 1: syntax error while parsing value - "
               "invalid "
               "literal; last read: '<'"},
      {15, "json404", kGpuStage, "FAILED", kGpus + "Kelmora™ service unexpect error"},
      {19, "code:401", kGpuStage, "FAILED", kGpus + "Kelmora™ service unauthirized"},
      {20, "apply-code:2004", kApplyStage, "FAILED", kApply + "license apply reached limit"},
      {21, "apply-code:2005", kApplyStage, "FAILED", kApply + "license cannot be applied"},
      {22, "apply-code:2011", kApplyStage, "FAILED", kApply + "license format is invalid"},
      {23, "wrong-cert", kGpuStage, "FAILED",
       kGpus + fmt::format(
                   "POST \"https://{}:{}/api/v1/deploytool/gpus\": SSL certificate problem: unable to get "
                   "local issuer certificate",
                   ip(fleet, 23), fleet->ApiPort())},
  };
  for (int h : kHealthy) rows.push_back({h, "healthy", kApplyStage, "OK", ""});
  ExpectHostLines(fleet, ParseHostLines(out.out), rows);
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 10 hosts (8 excluded)", kApplyStage)));
  EXPECT_THAT(out.out, HasSubstr("success=7 failed=3 completed=0 cancelled=0"));

  // Every healthy host holds its own key, applied once; no refused or
  // failed host holds any, and no run applied anything twice.
  for (int h = 1; h <= kHosts; ++h) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto applied = fleet->AppliedLicenses(ip(fleet, h));
    if (std::find(kHealthy.begin(), kHealthy.end(), h) != kHealthy.end()) {
      ASSERT_EQ(applied.size(), 1u);
      EXPECT_EQ(applied[0].key, m.keys.at(h));
    } else {
      EXPECT_TRUE(applied.empty());
    }
  }
}

TEST_F(FaultMatrix, CollectStopsAtTheFirstFailureAndCancelsTheRest) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  const RunOutput& out = m.collect;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  expectEndsInTime(m, out, kDeadlineRun);
  EXPECT_FALSE(fs::exists(m.work + "/matrix.csv"));
  EXPECT_THAT(out.out,
              HasSubstr("⚠️ Encountered an error while collecting hardware information, aborting the task. "
                        "Please check the report and log."));
  EXPECT_THAT(out.out, Not(HasSubstr(fmt::format("TASK [{}]", kGpuStage))));
  EXPECT_THAT(out.out, Not(HasSubstr("Successfully wrote")));

  // Every host started at once (the pool outnumbers the hosts), so every
  // host has a line. A host either ended by its own fault before the first
  // failure, passed, or was stopped by that failure: stopped hosts end
  // cancelled, not failed.
  const std::set<int> tokenFaults = {2, 4, 5, kWrongSudoHost, 7, 9, 10, 11};
  auto lines = ParseHostLines(out.out);
  int ownFailures = 0;
  for (int h = 1; h <= kHosts; ++h) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto got = FindHostLine(lines, kTokenStage, ip(fleet, h));
    ASSERT_TRUE(got);
    if (got->status == "OK") {
      // Only the hosts whose faults lie beyond the token stage may pass it.
      EXPECT_EQ(tokenFaults.count(h), 0u);
      continue;
    }
    if (got->status == "CANCELLED") {
      EXPECT_EQ(got->reason, "canceled due to another execution failure");
      continue;
    }
    EXPECT_EQ(got->status, "FAILED");
    // The only failures that come before any cancellation: the refused host
    // key at the first dial, and the management command's own.
    ++ownFailures;
    if (h == 5) {
      EXPECT_EQ(got->reason, kCmd + "connection failed: " +
                                 ssh::internal::changedHostKeyMessage(ip(fleet, 5), fleet->SshPort(),
                                                                      fleet->KnownHostsPath(), 5));
      continue;
    }
    EXPECT_TRUE(h == kWrongSudoHost || h == 7 || h == 9) << got->reason;
    EXPECT_EQ(got->reason, noTokenReason(fleet, h));
  }
  EXPECT_GE(ownFailures, 1);

  std::string reportPath = savedReport(m.work, out);
  ASSERT_FALSE(reportPath.empty()) << out.out;
  std::string report = ReadFile(reportPath);
  EXPECT_THAT(report, HasSubstr(fmt::format("Total Hosts: {}\n", kHosts)));
  EXPECT_THAT(report,
              HasSubstr("FAIL-FAST MODE: Successful executions were marked as cancelled due to failures"));
  EXPECT_THAT(report,
              HasSubstr(fmt::format("2. {} (not executed)\n   Skipped due to fail-fast mode\n", kGpuStage)));
}

TEST_F(FaultMatrix, CollectOverHealthyHostsWritesTheirIdentifiers) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  EXPECT_EQ(m.collectHealthy.exitCode, 0) << m.collectHealthy.out;
  std::string csv = ReadFile(m.work + "/healthy.csv");
  EXPECT_EQ(CountLines(csv, ""), static_cast<int>(kHealthy.size()) + 1);
}

TEST_F(FaultMatrix, InterruptEndsTheRunCleanlyWithAReport) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  const RunOutput& out = m.interrupt;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_LT(out.elapsed, 10s);
  EXPECT_THAT(out.out, HasSubstr("Interrupted: cancelling the run"));
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {
                      // Stopped by the interrupt mid-command: cancelled, naming it.
                      {10, "mgr-slow", kTokenStage, "CANCELLED", "canceled: interrupted"},
                      {1, "healthy", kTokenStage, "OK", ""},
                      {12, "healthy", kTokenStage, "OK", ""},
                  });
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 2 hosts (1 excluded)", kGpuStage)));
  auto lines = ParseHostLines(out.out);
  for (int h : {1, 12}) {
    auto got = FindHostLine(lines, kGpuStage, ip(fleet, h));
    ASSERT_TRUE(got) << "host " << h;
    EXPECT_EQ(got->status, "CANCELLED");
    EXPECT_EQ(got->reason, "canceled: interrupted");
  }
  EXPECT_THAT(out.out, HasSubstr("Report saved to: reports/"));
  EXPECT_FALSE(ReportsWith(m.work, "apply-license").empty());
}

TEST_F(FaultMatrix, NoRunLeavesAManagementCommandBehind) {
  ORVANE_REQUIRE_FLEET(fleet);
  matrix(fleet);
  // The stubborn command got KILL; the slow ones TERM. Give the hosts' sshd
  // a moment to reap what the closed sessions left.
  std::vector<int> left;
  for (int i = 0; i < 50; ++i) {
    left = ProcessesRunning(fleet->StateDir() + "/bin/orvane-mgr");
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " management commands still run";
}

TEST_F(FaultMatrix, NoSecretReachesAnyArtifact) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& m = matrix(fleet);
  std::vector<std::pair<std::string, std::string>> artifacts;  // name, text
  const std::pair<const char*, const RunOutput*> outputs[] = {{"collect", &m.collect},
                                                              {"collect healthy", &m.collectHealthy},
                                                              {"ssh deadline", &m.sshDeadline},
                                                              {"api deadline", &m.apiDeadline},
                                                              {"prompt", &m.prompt},
                                                              {"interrupt", &m.interrupt}};
  for (const auto& [name, out] : outputs) {
    artifacts.emplace_back(std::string(name) + " stdout", out->out);
    artifacts.emplace_back(std::string(name) + " stderr", out->err);
  }
  int reports = 0, results = 0, logs = 0;
  for (const auto& n : ListDir(m.work + "/reports")) {
    artifacts.emplace_back("reports/" + n, ReadFile(m.work + "/reports/" + n));
    if (fs::path(n).extension() == ".txt") ++reports;
    if (fs::path(n).extension() == ".json") ++results;
  }
  for (const auto& n : ListDir(m.work + "/logs")) {
    artifacts.emplace_back("logs/" + n, ReadMaybeGzipped(m.work + "/logs/" + n));
    ++logs;
  }
  // The CSV the program wrote (the licence list is the test's own input).
  artifacts.emplace_back("healthy.csv", ReadFile(m.work + "/healthy.csv"));
  EXPECT_EQ(reports, 6);
  // Every run's results file is searched too: it names hosts and GPUs.
  EXPECT_EQ(results, 6);
  EXPECT_GE(logs, 1);

  std::vector<std::string> secrets = {fleet->Password(), kWrongSudoPassword};
  for (const auto& [h, key] : m.keys) secrets.push_back(key);
  secrets.insert(secrets.end(), m.tokens.begin(), m.tokens.end());
  // Tokens of every host that got one: the healthy hosts got several.
  EXPECT_GE(m.tokens.size(), 2 * kHealthy.size());
  for (const auto& [name, text] : artifacts) {
    for (const auto& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached " << name;
    }
  }
  // The log did record the failures, so the search looked at real records.
  std::string log = ReadFile(m.work + "/logs/app.log");
  EXPECT_THAT(log, HasSubstr("Execution failed"));
}

// The service of every host stops in the middle of a run: its own small
// fleet, since the service does not come back.
TEST(ServiceStopped, RunEndsCleanlyWithEveryHostFailedAndAReport) {
  ORVANE_REQUIRE_FLEET(shared);
  (void)shared;
  auto up = testsupport::Fleet::Up(
      {.hosts = 3, .fleet_json = R"({"hosts": [{}, {}, {"faults": ["mgr-slow:3"]}]})"});
  ASSERT_TRUE(up) << up.error();
  auto& fleet = *up;
  TempDir dir("orvane-stopped");
  const std::string& work = dir.Path();
  std::string list = "GPU Serial Number/UUID,License Key\n";
  for (int h = 1; h <= 3; ++h) {
    const auto& gpu = fleet->FindHost(ip(fleet.get(), h))->gpus.at(0);
    list += gpu.serial_number.value_or(gpu.uuid.value_or("")) + fmt::format(",LIC-STOPPED-{}\n", h);
  }
  WriteFile(work + "/licenses.csv", list);
  std::vector<HostEntry> hosts;
  for (int h = 1; h <= 3; ++h) hosts.push_back({ip(fleet.get(), h)});
  testsupport::WriteInventory(
      work + "/inv.yml", fleet->InventoryPath(),
      {.top = {{"operation_timeout", std::to_string(kPromptRun)}}, .includes = hosts});

  auto service = RecordedPid(fleet->StateDir(), "service");
  ASSERT_TRUE(service) << "no service pid recorded";
  // The token stage waits about 3 s for host 3; the service goes down
  // while it does, so the GPU stage finds nothing listening.
  std::thread stopper([&] {
    std::this_thread::sleep_for(1500ms);
    StopRecordedProcess(*service);
  });
  RunOptions options;
  options.cwd = work;
  auto out = RunBinary({"apply-license", "licenses.csv", "-i", "inv.yml"}, options);
  stopper.join();

  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_LT(out.elapsed, std::chrono::seconds(kPromptRun));
  auto lines = ParseHostLines(out.out);
  for (int h = 1; h <= 3; ++h) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto token = FindHostLine(lines, kTokenStage, ip(fleet.get(), h));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->status, "OK");
    auto gpus = FindHostLine(lines, kGpuStage, ip(fleet.get(), h));
    ASSERT_TRUE(gpus);
    EXPECT_EQ(gpus->status, "FAILED");
    // The transport's text, with the milliseconds the refusal took.
    const std::string addr = std::regex_replace(ip(fleet.get(), h), std::regex(R"(\.)"), R"(\.)");
    EXPECT_TRUE(std::regex_match(
        gpus->reason,
        std::regex(kGpus +
                   fmt::format(R"(POST "https://{0}:{1}/api/v1/deploytool/gpus": Failed to connect to {0} )"
                               R"(port {1} after \d+ ms: Couldn't connect to server)",
                               addr, fleet->ApiPort()))))
        << gpus->reason;
  }
  EXPECT_THAT(out.out, HasSubstr("Report saved to: reports/"));
  EXPECT_EQ(ReportsWith(work, "apply-license").size(), 1u);
}

}  // namespace
}  // namespace orvane::e2e
