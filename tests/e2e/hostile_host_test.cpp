// Both fleet commands as a process over hosts that send too much or send
// text meant to break the client: a long run of blanks after "Permission", a
// management command that prints without end, a GPU list nested 100,000
// deep, a body without end, a GPU name that forges a report line and drives
// the terminal, and a formula for a serial. Every run ends with its report;
// the other hosts of a run are served; nothing a run leaves holds a control
// byte.

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 1 and 9 are healthy; 8 has a hostile name only on an unsupported
// GPU, beside a supported one.
constexpr const char* kFleetFile = R"json({"hosts": [
  {},
  {"faults": ["mgr-blanks:200000"]},
  {"faults": ["mgr-flood:1024"]},
  {"faults": ["nested:100000"]},
  {"faults": ["endless-body"]},
  {"gpus": [
    {"name": "NVIDIA GT 710\n     - 10.0.0.7: OK\u001b]0;owned\u0007\u001b[2J", "series": "GeForce",
     "uuid": "GPU-u6", "serial_number": "S6", "pci_device_id": "0x128B10DE", "pci_bus": 0, "architecture": 3}]},
  {"gpus": [
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u7", "serial_number": "=HYPERLINK(\"x\")",
     "pci_device_id": "0x20B010DE", "pci_bus": 3, "architecture": 8}]},
  {"gpus": [
    {"name": "NVIDIA GT 710\n     - 10.0.0.7: OK\u001b]0;owned\u0007\u001b[2J", "series": "GeForce",
     "uuid": "GPU-u8x", "serial_number": "S8X", "pci_device_id": "0x128B10DE", "pci_bus": 0, "architecture": 3},
    {"name": "NVIDIA T1000", "series": "Quadro", "uuid": "GPU-u8a", "serial_number": "S8A",
     "pci_device_id": "0x1FB010DE", "pci_bus": 1, "architecture": 7}]},
  {}
]})json";
constexpr int kHosts = 9;

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kHosts, .fleet_json = kFleetFile}));

// The hostile GPU name as it must be shown: one line, no escape sequence.
const std::string kShownName = R"(NVIDIA GT 710\n     - 10.0.0.7: OK\x1b]0;owned\x07\x1b[2J)";
// Long enough for the retries of the nested and endless-body hosts (four
// attempts two seconds apart), far from what any host here needs.
constexpr int kTimeout = 90;

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

struct HostileRuns {
  TempDir dir{"orvane-hostile"};
  std::string work = dir.Path();
  CommandRun apply, collectGood, collectName, collectFormula;
  std::vector<std::string> mgrLeft;  // management commands still running after the apply run
};

class HostileHost : public ::testing::Test {
 protected:
  static HostileRuns* runs_;

  static void TearDownTestSuite() {
    if (runs_ == nullptr) return;
    delete runs_;
    runs_ = nullptr;
  }

  static std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                               const std::vector<int>& hosts) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    std::string path = runs_->work + "/" + name + ".yml";
    return testsupport::WriteInventory(
        path, fleet->InventoryPath(),
        {.top = {{"operation_timeout", std::to_string(kTimeout)}}, .includes = entries});
  }

  static CommandRun run(const std::vector<std::string>& args) {
    return RunSavingReport(args, runs_->work, 300s);
  }

  static HostileRuns& runs(const testsupport::Fleet* fleet) {
    if (runs_ != nullptr) return *runs_;
    runs_ = new HostileRuns;

    // A licence for the first GPU of every host but 7, whose serial no
    // licence list may hold.
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int h = 1; h <= kHosts; ++h) {
      if (h == 7) continue;
      const sim::Host* host = fleet->FindHost(ip(fleet, h));
      if (host == nullptr || host->gpus.empty()) throw std::runtime_error("fleet host without GPUs");
      const auto& gpu = host->gpus[0];
      list += fmt::format("{},LIC-{}-K3Y\n", gpu.serial_number.value_or(gpu.uuid.value_or("")), h);
    }
    WriteFile(runs_->work + "/licenses.csv", list);

    std::vector<int> all;
    for (int h = 1; h <= kHosts; ++h) all.push_back(h);
    runs_->apply = run({"apply-license", "licenses.csv", "-i", inventory(fleet, "all", all)});
    // TERM reached the flooding command: none of the fleet's management
    // commands outlives the run by more than a moment.
    const std::string mgr = fleet->StateDir() + "/bin/orvane-mgr";
    for (int i = 0; i < 50 && !ProcessesRunning(mgr).empty(); ++i) std::this_thread::sleep_for(100ms);
    for (int pid : ProcessesRunning(mgr)) runs_->mgrLeft.push_back(std::to_string(pid));

    // Collect stops at the first failed host, so the hosts that must succeed
    // run together and each failing one runs beside a healthy host.
    runs_->collectGood = run({"collect-hardware-info", "-i", inventory(fleet, "good", {1, 2, 8, 9}), "-o",
                              runs_->work + "/good.csv"});
    runs_->collectName = run(
        {"collect-hardware-info", "-i", inventory(fleet, "name", {1, 6}), "-o", runs_->work + "/name.csv"});
    runs_->collectFormula = run({"collect-hardware-info", "-i", inventory(fleet, "formula", {9, 7}), "-o",
                                 runs_->work + "/formula.csv"});
    return *runs_;
  }
};

HostileRuns* HostileHost::runs_ = nullptr;

using Expect = HostExpect;

TEST_F(HostileHost, ApplyEndsEachHostileHostWithItsReasonAndServesTheOthers) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.apply.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  ASSERT_FALSE(r.apply.report.empty()) << out.out;
  ExpectHostLines(
      fleet, ParseHostLines(out.out),
      {
          {3, "mgr-flood", kTokenStage, "FAILED",
           "failed to execute Kelmora™ service command: sudo command output exceeds 1 MiB"},
          {4, "nested", kGpuStage, "FAILED", kGpus + "invalid JSON response: nesting deeper than 64 levels"},
          {5, "endless-body", kGpuStage, "FAILED",
           kGpus + fmt::format("POST \"https://{}:{}/api/v1/deploytool/gpus\": response body exceeds 512 KiB",
                               ip(fleet, 5), fleet->ApiPort())},
          {7, "formula serial", kGpuStage, "FAILED",
           R"(GPU 3 reported an unusable identifier: =HYPERLINK("x"))"},
          {1, "healthy", kApplyStage, "OK", ""},
          {2, "mgr-blanks", kApplyStage, "OK", ""},
          {6, "hostile name", kApplyStage, "OK", ""},
          {8, "hostile name beside a supported GPU", kApplyStage, "OK", ""},
          {9, "healthy", kApplyStage, "OK", ""},
      });
  EXPECT_THAT(out.out, HasSubstr("success=5 failed=0 completed=0 cancelled=0"));
  for (int h : {1, 2, 6, 8, 9}) {
    SCOPED_TRACE(h);
    auto applied = fleet->AppliedLicenses(ip(fleet, h));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].key, fmt::format("LIC-{}-K3Y", h));
  }
  for (int h : {3, 4, 5, 7}) EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, h)).empty()) << h;
  EXPECT_THAT(r.mgrLeft, ::testing::IsEmpty());
}

TEST_F(HostileHost, CollectReadsATokenAfterBlanksAndLogsAHostileNameEscaped) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.collectGood.out;
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_THAT(out.out, HasSubstr("success=4 failed=0 completed=0 cancelled=0"));
  std::set<std::string> ids;
  std::istringstream csv(ReadFile(r.work + "/good.csv"));
  for (std::string line; std::getline(csv, line);) ids.insert(line);
  // Host 2's first GPU by bus, host 8's supported T1000.
  EXPECT_EQ(ids.count("S8A"), 1u);
  EXPECT_EQ(ids.size(), 5u) << "header and one identifier per host";
  std::string log = ReadFile(r.work + "/logs/app.log");
  EXPECT_THAT(log, HasSubstr(R"("msg":"Found unsupported GPU(s) on host","ip":")" + ip(fleet, 8)));
  // JSON escapes the backslashes of the shown text once more.
  EXPECT_THAT(
      log,
      HasSubstr(R"(NVIDIA GT 710\\n     - 10.0.0.7: OK\\x1b]0;owned\\x07\\x1b[2J (Device ID: 0x128B10DE)"));
}

TEST_F(HostileHost, AHostileGPUNameForgesNoLine) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.collectName.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  const std::string reason =
      "no supported GPU found on this host. Found 1 unsupported GPU(s): " + kShownName +
      " (Device ID: 0x128B10DE, Bus: 0)";
  ExpectHostLines(fleet, ParseHostLines(out.out), {{6, "hostile name", kGpuStage, "FAILED", reason}});
  ASSERT_FALSE(r.collectName.report.empty()) << out.out;
  EXPECT_THAT(r.collectName.report, HasSubstr(reason));
  for (const std::string& text : {out.out, r.collectName.report}) {
    EXPECT_THAT(text, Not(HasSubstr("\n     - 10.0.0.7: OK"))) << text;
  }
  EXPECT_FALSE(fs::exists(r.work + "/name.csv"));
}

TEST_F(HostileHost, AFormulaSerialIsNeitherWrittenNorMatched) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.collectFormula.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {{7, "formula serial", kGpuStage, "FAILED",
                    R"(GPU 3 reported an unusable identifier: =HYPERLINK("x"))"}});
  EXPECT_FALSE(fs::exists(r.work + "/formula.csv"));
  // A licence list that names it is refused before any host is contacted.
  WriteFile(r.work + "/formula-list.csv",
            "GPU Serial Number/UUID,License Key\nS1,K1\n\"=HYPERLINK(\"\"x\"\")\",K7\n");
  RunOptions options;
  options.cwd = r.work;
  auto refused = RunBinary({"apply-license", "formula-list.csv", "-i", r.work + "/all.yml"}, options);
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_THAT(refused.out,
              HasSubstr(R"(Error: license list row 2 holds an unusable GPU identifier: =HYPERLINK("x"))"));
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, 7)).empty());
}

// Where the first byte below 0x20 other than a line feed or a tab, or the
// first DEL, is, if any.
std::optional<size_t> firstControlByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) return i;
  }
  return std::nullopt;
}

TEST_F(HostileHost, NothingARunLeavesHoldsAControlByte) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  std::map<std::string, std::string> texts;
  for (const auto& [name, one] :
       std::map<std::string, const CommandRun*>{{"apply", &r.apply},
                                                {"collect good", &r.collectGood},
                                                {"collect name", &r.collectName},
                                                {"collect formula", &r.collectFormula}}) {
    texts[name + " stdout"] = one->out.out;
    texts[name + " stderr"] = one->out.err;
  }
  for (const auto& dir : {r.work + "/reports", r.work + "/logs"}) {
    for (const auto& n : ListDir(dir)) texts[dir + "/" + n] = ReadMaybeGzipped(dir + "/" + n);
  }
  EXPECT_GE(texts.size(), 8u + 4u + 1u) << "four reports and a log";
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    auto at = firstControlByte(text);
    EXPECT_FALSE(at) << "byte " << static_cast<int>(static_cast<unsigned char>(text[*at])) << " at " << *at
                     << ": " << text.substr(*at > 60 ? *at - 60 : 0, 120);
  }
}

}  // namespace
}  // namespace orvane::e2e
