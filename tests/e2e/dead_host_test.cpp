// A dead host among healthy ones: the program as a process over a 20-host
// inventory with one host that never answers, and an interrupt while a
// dead host's dials are still being retried.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 1-19 are healthy; 20 drops every SYN, 21 accepts TCP and never
// speaks, 22 refuses connections, and 23 is a busy host whose sshd sends its
// identification line 5 s after the connect.
constexpr int kHealthyCount = 19;
constexpr int kDropSyn = 20;
constexpr int kBlackhole = 21;
constexpr int kRefuse = 22;
constexpr int kSlowBanner = 23;
constexpr const char* kFleetFile = R"({"hosts": [
  {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
  {"faults": ["drop-syn"]}, {"faults": ["blackhole"]}, {"faults": ["refuse"]},
  {"faults": ["banner-delay:5"]}
]})";

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 23, .fleet_json = kFleetFile}));

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// A Go-style duration text ("21.2s", "1m2.5s", "850ms").
std::chrono::milliseconds parseDuration(const std::string& text) {
  static const std::regex kPart("([0-9.]+)(h|ms|m|s)");
  double ms = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kPart), end; it != end; ++it) {
    double v = std::stod((*it)[1].str());
    std::string unit = (*it)[2].str();
    ms += unit == "h" ? v * 3600e3 : unit == "m" ? v * 60e3 : unit == "s" ? v * 1e3 : v;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// The run's own span and the first stage's, from the report.
struct Spans {
  std::optional<std::chrono::milliseconds> run, tokenStage;
};
Spans reportedSpans(const std::string& report) {
  static const std::regex kRun(R"(\nDuration: +(\S+)\n)");
  static const std::regex kToken("\n1\\. get Kelmora™ service token \\(([^)]+)\\)\n");
  Spans spans;
  std::smatch m;
  if (std::regex_search(report, m, kRun)) spans.run = parseDuration(m[1].str());
  if (std::regex_search(report, m, kToken)) spans.tokenStage = parseDuration(m[1].str());
  return spans;
}

std::string savedReport(const std::string& work, const RunOutput& out) {
  static const std::regex kSaved("Report saved to: (\\S+)");
  std::smatch m;
  if (!std::regex_search(out.out, m, kSaved)) return "";
  return work + "/" + m[1].str();
}

class DeadHost : public ::testing::Test {
 protected:
  // The fleet's inventory with the given hosts and operation timeout.
  std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                        const std::vector<int>& hosts, int timeout) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    std::string path = work_ + "/" + name + ".yml";
    testsupport::WriteInventory(
        path, fleet->InventoryPath(),
        {.top = {{"operation_timeout", std::to_string(timeout)}}, .includes = entries});
    return path;
  }

  // One key per host, for its first GPU (a host with two listed GPUs is
  // refused as ambiguous); the key names the host.
  std::string licenceList(const testsupport::Fleet* fleet) {
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (const sim::Host& host : fleet->Hosts()) {
      if (host.gpus.empty()) continue;
      const auto& gpu = host.gpus.front();
      std::string id = gpu.serial_number.value_or(gpu.uuid.value_or(""));
      list += id + "," + fmt::format("LIC-{}-{}", host.ip, id) + "\n";
    }
    std::string path = work_ + "/licences.csv";
    WriteFile(path, list);
    return path;
  }

  RunOutput run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = work_;
    return RunBinary(args, options);
  }

  TempDir dir_{"orvane-deadhost"};
  const std::string work_ = dir_.Path();
};

TEST_F(DeadHost, OneSilentHostDoesNotCostTheOthersTheirLicences) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string licences = licenceList(fleet);
  struct Row {
    const char* name;
    int dead;
    const char* reason;
    // The first stage's span, held by the dead host.
    std::chrono::milliseconds atLeast, below;
  };
  const Row rows[] = {
      // Four dials of 3 s and three pauses of 3 s.
      {"SYNs dropped", kDropSyn, "connection timeout: host unreachable (after 4 attempts)", 20s, 23s},
      // One dial, given up 10 s after the connect.
      {"accepts TCP, never speaks", kBlackhole, "connection timeout: no SSH identification line within 10 s",
       9500ms, 12s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> hosts;
    for (int h = 1; h <= kHealthyCount; ++h) hosts.push_back(h);
    hosts.push_back(row.dead);
    std::map<int, size_t> before;
    for (int h : hosts) before[h] = fleet->AppliedLicenses(ip(fleet, h)).size();

    RunOutput out = run({"apply-license", licences, "-i", inventory(fleet, "dead", hosts, 30)});
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    auto lines = ParseHostLines(out.out);

    auto dead = FindHostLine(lines, kTokenStage, ip(fleet, row.dead));
    ASSERT_TRUE(dead) << out.out;
    EXPECT_EQ(dead->status, "FAILED");
    EXPECT_EQ(dead->reason, std::string("failed to execute Kelmora™ service command: ") + row.reason);
    for (int h = 1; h <= kHealthyCount; ++h) {
      SCOPED_TRACE(fmt::format("host {}", h));
      auto got = FindHostLine(lines, kApplyStage, ip(fleet, h));
      ASSERT_TRUE(got) << out.out;
      EXPECT_EQ(got->status, "OK") << got->reason;
      // Exactly one licence more, and it is one of this host's keys.
      auto applied = fleet->AppliedLicenses(ip(fleet, h));
      ASSERT_EQ(applied.size(), before[h] + 1);
      EXPECT_THAT(applied.back().key, HasSubstr(fmt::format("LIC-{}-", ip(fleet, h))));
    }
    EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, row.dead)).size(), before[row.dead]);
    EXPECT_THAT(out.out,
                HasSubstr(fmt::format("success={} failed=1 completed=0 cancelled=0", kHealthyCount)));

    // The healthy hosts' later stages fit in what is left of the 30 s (on
    // an idle machine the whole run takes under 25 s).
    Spans spans = reportedSpans(ReadFile(savedReport(work_, out)));
    ASSERT_TRUE(spans.run && spans.tokenStage) << "no report with the durations";
    EXPECT_GE(*spans.tokenStage, row.atLeast);
    EXPECT_LT(*spans.tokenStage, row.below);
    EXPECT_LT(*spans.run, 30s);
    std::printf("%s: token stage %lld ms, run %lld ms\n", row.name,
                static_cast<long long>(spans.tokenStage->count()),
                static_cast<long long>(spans.run->count()));
  }
}

TEST_F(DeadHost, HostThatIdentifiesItselfLateSucceedsWithTheDefaults) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string licences = licenceList(fleet);
  const size_t before = fleet->AppliedLicenses(ip(fleet, kSlowBanner)).size();
  // The fleet's own inventory has no ssh_connect_timeout: the default 3 s.
  RunOutput out = run({"apply-license", licences, "-i", inventory(fleet, "slow", {1, kSlowBanner}, 30)});
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  auto lines = ParseHostLines(out.out);
  auto got = FindHostLine(lines, kApplyStage, ip(fleet, kSlowBanner));
  ASSERT_TRUE(got) << out.out;
  EXPECT_EQ(got->status, "OK") << got->reason;
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, kSlowBanner)).size(), before + 1);
  // One connection reached the host's sshd, and it logged in: the dial
  // waited for the line instead of starting again.
  const std::string log = ReadFile(fleet->StateDir() + "/logs/sshd-delayed.log");
  EXPECT_EQ(CountOf(log, "Accepted "), 1) << log;
  EXPECT_EQ(CountOf(log, "[preauth]"), 0) << log;
}

TEST_F(DeadHost, InterruptDuringTheReconnectSeriesEndsTheRunWithinTwoSeconds) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string licences = licenceList(fleet);
  // A refused connect counts as a lost connection: after the first series
  // of four dials (about 9 s) a reconnect series of four more follows. The
  // interrupt comes inside that second series.
  RunOptions options;
  options.interruptAfter = 12s;
  RunOutput out = run({"apply-license", licences, "-i", inventory(fleet, "refuse", {kRefuse}, 120)}, options);
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_LT(out.elapsed, 14s) << out.out;
  const std::string report = savedReport(work_, out);
  ASSERT_FALSE(report.empty()) << out.out;
  EXPECT_TRUE(fs::exists(report));
  EXPECT_THAT(ReadFile(report), HasSubstr(ip(fleet, kRefuse)));
}

}  // namespace
}  // namespace orvane::e2e
