// Every host's outcome is told the same way by the console, the report, the
// exit code and the service's records when a run is cut short: a deadline, a
// fail-fast stop with more hosts than workers, an interrupt, and a failure in
// the last stage. RunBinary checks each report against its console as well.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

const std::string kAbort = "⚠️ Encountered an error while collecting hardware information, aborting the task.";

// Hosts 1-4 healthy; 5 never speaks SSH; 6 fails its token run at once;
// 7-90 hold their token run for 15 s (more of them than the pool's 80
// workers); 91-94 answer every API call after 3 s; 95 refuses the GPU list.
std::string fleetFile() {
  std::string hosts = R"({}, {}, {}, {}, {"faults": ["blackhole"]}, {"faults": ["mgr-missing"]})";
  for (int h = 7; h <= 90; ++h) hosts += R"(, {"faults": ["mgr-slow:15"]})";
  for (int h = 91; h <= 94; ++h) hosts += R"(, {"faults": ["slow:3"]})";
  hosts += R"(, {"faults": ["code:202"]})";
  return "{\"hosts\": [" + hosts + "]}";
}

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 95, .fleet_json = fleetFile()}));

class OutcomesE2E : public ::testing::Test {
 protected:
  std::string ip(const testsupport::Fleet* fleet, int n) const { return fleet->Prefix() + std::to_string(n); }

  std::string inventory(const testsupport::Fleet* fleet, const std::vector<int>& hosts, int timeout) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    std::string path = work_ + "/inventory-" + std::to_string(counter_++) + ".yml";
    testsupport::WriteInventory(
        path, fleet->InventoryPath(),
        {.top = {{"operation_timeout", std::to_string(timeout)}}, .includes = entries});
    return path;
  }

  // A licence for the first GPU of each host.
  std::string licenceList(const testsupport::Fleet* fleet, const std::vector<int>& hosts) {
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int h : hosts) {
      const auto* host = fleet->FindHost(ip(fleet, h));
      EXPECT_NE(host, nullptr);
      if (!host || host->gpus.empty()) continue;
      list += fmt::format("{},LIC-OUTCOME-{:03d}-SECRET\n", host->gpus.front().serial_number.value_or(""), h);
    }
    std::string path = work_ + "/licences.csv";
    WriteFile(path, list);
    return path;
  }

  RunOutput run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = work_;
    return RunBinary(args, options);
  }

  std::string report(const RunOutput& out) {
    auto pos = out.out.find("Report saved to: ");
    if (pos == std::string::npos) return "";
    auto end = out.out.find('\n', pos);
    return ReadFile(work_ + "/" + out.out.substr(pos + 17, end - pos - 17));
  }

  void expectLine(const HostLines& lines, const std::string& stage, const std::string& host,
                  const std::string& status, const std::string& reason) {
    auto got = FindHostLine(lines, stage, host);
    ASSERT_TRUE(got) << "no line for " << host << " in " << stage;
    EXPECT_EQ(got->status, status) << host << " in " << stage;
    EXPECT_EQ(got->reason, reason) << host << " in " << stage;
  }

  static std::string summary(int success, int failed, int completed, int cancelled) {
    int total = success + failed + completed + cancelled;
    auto pct = [total](int n) { return fmt::format("{:.1f}", 100.0 * n / total); };
    return fmt::format(
        "Total Executions: {}\n  Success: {} ({}%)\n  Failed:  {} ({}%)\n  Completed: {} ({}%)\n"
        "  Cancelled: {} ({}%)\n",
        total, success, pct(success), failed, pct(failed), completed, pct(completed), cancelled,
        pct(cancelled));
  }

  TempDir dir_{"orvane-outcomes"};
  const std::string work_ = dir_.Path();
  int counter_ = 0;
};

TEST_F(OutcomesE2E, ADeadlineInTheTokenStageCancelsTheWaitingStagesByName) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::vector<int> healthy = {1, 2, 3, 4};
  // The silent host gives up 10 s after its connect: a deadline of 8 s
  // falls inside its token stage (12 s did, when it took four dials).
  auto out = run({"apply-license", licenceList(fleet, healthy), "-i", inventory(fleet, {1, 2, 3, 4, 5}, 8)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto lines = ParseHostLines(out.out);
  for (int h : healthy) {
    expectLine(lines, kTokenStage, ip(fleet, h), "OK", "");
    expectLine(lines, kGpuStage, ip(fleet, h), "CANCELLED", "canceled: operation timeout reached");
    EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, h)).empty()) << "host " << h;
  }
  // The silent host was the slow one: it keeps its own error.
  auto silent = FindHostLine(lines, kTokenStage, ip(fleet, 5));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->status, "FAILED");
  EXPECT_THAT(silent->reason, HasSubstr("failed to execute Kelmora™ service command: "));
  EXPECT_THAT(out.out, HasSubstr("success=0 failed=0 completed=0 cancelled=4\n"));
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 0 hosts (5 excluded)", kMatchStage)));
  EXPECT_THAT(out.out, HasSubstr(fmt::format("TASK [{}]: 0 hosts (5 excluded)", kApplyStage)));

  std::string text = report(out);
  EXPECT_THAT(text, HasSubstr(summary(0, 1, 0, 4)));
  EXPECT_THAT(text,
              HasSubstr("   Active: 4 | Success: 0 | Failed: 0 | Completed: 0 | Cancelled: 4 | Excluded: 1\n"
                        "   Cancelled executions:\n"
                        "     - " +
                        ip(fleet, 1) + ": canceled: operation timeout reached\n"));
  EXPECT_THAT(text, Not(HasSubstr("  Success: 4 (")));
}

TEST_F(OutcomesE2E, FailFastWithMoreHostsThanWorkersCancelsEveryOtherHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::vector<int> hosts;
  for (int h = 6; h <= 90; ++h) hosts.push_back(h);
  std::string csv = work_ + "/ids.csv";
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, hosts, 60), "-o", csv});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_FALSE(fs::exists(csv));
  auto lines = ParseHostLines(out.out);
  auto first = FindHostLine(lines, kTokenStage, ip(fleet, 6));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "FAILED");
  // Both the hosts that were running and those still waiting for a worker.
  for (int h = 7; h <= 90; ++h) {
    SCOPED_TRACE(h);
    expectLine(lines, kTokenStage, ip(fleet, h), "CANCELLED", "canceled due to another execution failure");
  }
  EXPECT_THAT(out.out, HasSubstr("success=0 failed=1 completed=0 cancelled=84\n"));
  EXPECT_THAT(out.out, HasSubstr(kAbort));
  std::string text = report(out);
  EXPECT_THAT(text, HasSubstr(summary(0, 1, 0, 84)));
  EXPECT_THAT(text, HasSubstr("| Cancelled: 84 | Excluded: 0\n"));
}

TEST_F(OutcomesE2E, AnInterruptInTheTokenStageOfCollectLeavesTheCsvAlone) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string csv = work_ + "/ids.csv";
  WriteFile(csv, "GPU Serial Number/UUID\nKEEP-ME\n");
  RunOptions options;
  options.interruptOnOutput = std::string("TASK [") + kTokenStage + "]";
  options.interruptDelay = 2000ms;
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {7, 8, 9, 10}, 60), "-o", csv}, options);
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_LT(out.elapsed, 15s);
  EXPECT_EQ(ReadFile(csv), "GPU Serial Number/UUID\nKEEP-ME\n");
  EXPECT_THAT(out.out, HasSubstr("Interrupted: cancelling the run"));
  EXPECT_THAT(out.out, Not(HasSubstr(kAbort)));
  auto lines = ParseHostLines(out.out);
  for (int h = 7; h <= 10; ++h)
    expectLine(lines, kTokenStage, ip(fleet, h), "CANCELLED", "canceled: interrupted");
  EXPECT_THAT(out.out, HasSubstr("success=0 failed=0 completed=0 cancelled=4\n"));
  EXPECT_THAT(report(out), HasSubstr(summary(0, 0, 0, 4)));
}

TEST_F(OutcomesE2E, AnInterruptDuringTheApplyStageWarnsThatKeysMayHaveGoneIn) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::vector<int> hosts = {91, 92, 93, 94};
  RunOptions options;
  options.interruptOnOutput = std::string("TASK [") + kApplyStage + "]";
  options.interruptDelay = 1000ms;
  auto out = run({"apply-license", licenceList(fleet, hosts), "-i", inventory(fleet, hosts, 60)}, options);
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto lines = ParseHostLines(out.out);
  for (int h : hosts) {
    expectLine(lines, kMatchStage, ip(fleet, h), "OK", "");
    expectLine(lines, kApplyStage, ip(fleet, h), "CANCELLED",
               "canceled: interrupted; the licence may have been applied (sent once)");
  }
  std::string text = report(out);
  EXPECT_THAT(text, HasSubstr(summary(0, 0, 0, 4)));
  EXPECT_THAT(text, HasSubstr("     - " + ip(fleet, 91) +
                              ": canceled: interrupted; the licence may have been applied (sent once)\n"));
}

TEST_F(OutcomesE2E, FailFastAfterTheLastStageCountsThePassedHostsAsCancelled) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string csv = work_ + "/ids.csv";
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {1, 2, 3, 4, 95}, 60), "-o", csv});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_FALSE(fs::exists(csv));
  auto lines = ParseHostLines(out.out);
  auto refused = FindHostLine(lines, kGpuStage, ip(fleet, 95));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "FAILED");
  std::string text = report(out);
  EXPECT_THAT(text, HasSubstr(summary(0, 1, 0, 4)));
  EXPECT_THAT(text,
              HasSubstr("FAIL-FAST MODE: Successful executions were marked as cancelled due to failures"));
  // Each passed host is listed under the stage where the run stopped.
  auto gpuStage = text.find(std::string("2. ") + kGpuStage);
  ASSERT_NE(gpuStage, std::string::npos) << text;
  auto cancelled = text.find("   Cancelled executions:\n", gpuStage);
  ASSERT_NE(cancelled, std::string::npos) << text;
  for (int h = 1; h <= 4; ++h) {
    auto line = text.find("     - " + ip(fleet, h) + ": ", cancelled);
    EXPECT_NE(line, std::string::npos) << "host " << h << "\n" << text;
  }
  EXPECT_THAT(text, Not(HasSubstr("  Success: 4 (")));
}

}  // namespace
}  // namespace orvane::e2e
