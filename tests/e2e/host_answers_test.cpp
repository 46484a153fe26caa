// Hosts whose answers test the client, through the program as a process:
// first the run's bounds (an envelope with a huge metadata object, a GPU
// list of a million empty records, serials a spreadsheet would misread or
// that are too long, an apply answered with no envelope, a GPU name that
// reorders the text around it, envelopes of wide keys and long strings),
// then hosts that send too much or text meant to break the client (a long
// run of blanks after "Permission", a management command that prints
// without end, a GPU list nested 100,000 deep, a body without end, a GPU
// name that forges a report line and drives the terminal, and a formula for
// a serial). Each faulted host ends with its reason, the others are served;
// nothing the runs leave has a line over 2 KiB or holds a control byte.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 12 to 20 send too much or hostile text: hostile(1) to hostile(9).
// hostile(1) and hostile(9) are healthy; hostile(8) has a hostile name only on
// an unsupported GPU, beside a supported one.
constexpr const char* kHostileHosts = R"json(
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
  {})json";
constexpr int kHostileCount = 9;
constexpr int kBoundsCount = 11;

// The fleet's number of the n-th hostile host.
constexpr int hostile(int n) { return kBoundsCount + n; }

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// Hosts 1 to 11 stand for the run's bounds; 1 and 8 are healthy.
constexpr const char* kBoundsHosts = R"json(
  {},
  {"faults": ["wide-metadata:40000"]},
  {"faults": ["empty-records:100000"]},
  {"gpus": [
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u4", "serial_number": "S;=cmd|' /C calc'!A0",
     "pci_device_id": "0x20B010DE", "pci_bus": 3, "architecture": 8}]},
  {"gpus": [
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u5",
     "serial_number": "77777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777777",
     "pci_device_id": "0x20B010DE", "pci_bus": 3, "architecture": 8}]},
  {"faults": ["apply-not-json"]},
  {"gpus": [
    {"name": "NVIDIA GT 710\u202eDCBA", "series": "GeForce", "uuid": "GPU-u7", "serial_number": "S7",
     "pci_device_id": "0x128B10DE", "pci_bus": 0, "architecture": 3}]},
  {},
  {"faults": ["wide-keys:16000"]},
  {"faults": ["many-strings:1100"]},
  {"gpus": [BACKSLASH_NAMES]})json";

// Host 11: ten unsupported GPUs whose names are 200 backslashes or double
// quotes, each doubled by a JSON writer.
std::string fleetFile() {
  std::string gpus;
  for (int i = 0; i < 10; ++i) {
    const std::string name(200, i % 2 == 0 ? '\\' : '"');
    std::string escaped;
    for (char c : name) escaped += std::string("\\") + c;
    gpus += fmt::format(R"({}{{"name": "{}", "series": "GeForce", "uuid": "GPU-b{}", "serial_number": "SB{}",
      "pci_device_id": "0x128B10DE", "pci_bus": {}, "architecture": 3}})",
                        i == 0 ? "" : ",", escaped, i, i, i);
  }
  std::string text = kBoundsHosts;
  text.replace(text.find("BACKSLASH_NAMES"), std::string("BACKSLASH_NAMES").size(), gpus);
  return R"json({"hosts": [)json" + text + ",\n" + kHostileHosts + "\n]}";
}

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kBoundsCount + kHostileCount, .fleet_json = fleetFile()}));

const std::string kTooManyValues = kGpus + "invalid JSON response: more than 16384 values";
// The reordering name as every text must show it: the override escaped.
const std::string kShownReorderingName = R"(NVIDIA GT 710\u202eDCBA)";
constexpr size_t kMaxLine = 2048;

struct BoundsRuns {
  TempDir dir{"orvane-bounds"};
  std::string work = dir.Path();
  CommandRun wide, apply, collectName, large, names;
  std::map<int, size_t> appliedBefore;
};

class HostBounds : public ::testing::Test {
 protected:
  static BoundsRuns* runs_;

  static void TearDownTestSuite() {
    delete runs_;
    runs_ = nullptr;
  }

  static std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                               const std::vector<int>& hosts, int timeout) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    return testsupport::WriteInventory(
        runs_->work + "/" + name + ".yml", fleet->InventoryPath(),
        {.top = {{"operation_timeout", std::to_string(timeout)}}, .includes = entries});
  }

  static CommandRun run(const std::vector<std::string>& args) { return RunSavingReport(args, runs_->work); }

  static BoundsRuns& runs(const testsupport::Fleet* fleet) {
    if (runs_ != nullptr) return *runs_;
    runs_ = new BoundsRuns;
    // A licence for the first GPU of the hosts that reach the apply stage.
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int h : {1, 2, 6, 8}) {
      const sim::Host* host = fleet->FindHost(ip(fleet, h));
      if (host == nullptr || host->gpus.empty()) throw std::runtime_error("fleet host without GPUs");
      const auto& gpu = host->gpus[0];
      list += fmt::format("{},LIC-{}-K3Y\n", gpu.serial_number.value_or(gpu.uuid.value_or("")), h);
    }
    WriteFile(runs_->work + "/licenses.csv", list);
    for (int h = 1; h <= kBoundsCount; ++h)
      runs_->appliedBefore[h] = fleet->AppliedLicenses(ip(fleet, h)).size();

    // The wide envelope under a 10 s deadline, beside a healthy host.
    runs_->wide = run({"apply-license", "licenses.csv", "-i", inventory(fleet, "wide", {1, 2}, 10)});
    runs_->apply =
        run({"apply-license", "licenses.csv", "-i", inventory(fleet, "apply", {1, 3, 4, 5, 6, 8}, 30)});
    runs_->collectName =
        run({"collect-hardware-info", "-i", inventory(fleet, "name", {7}, 30), "-o", runs_->work + "/n.csv"});
    runs_->large = run({"apply-license", "licenses.csv", "-i", inventory(fleet, "large", {1, 9, 10}, 30)});
    runs_->names = run(
        {"collect-hardware-info", "-i", inventory(fleet, "names", {11}, 30), "-o", runs_->work + "/b.csv"});
    return *runs_;
  }
};

BoundsRuns* HostBounds::runs_ = nullptr;

TEST_F(HostBounds, AWideEnvelopeIsRefusedInTimeAndTheOtherHostServed) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.wide.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  EXPECT_LT(out.elapsed, 13s) << out.out;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {
                      {2, "wide-metadata", kGpuStage, "FAILED", kTooManyValues},
                      {1, "healthy", kApplyStage, "OK", ""},
                  });
}

TEST_F(HostBounds, EveryFaultedHostEndsWithItsReasonAndTheOthersAreLicensed) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.apply.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {
                      {3, "empty-records", kGpuStage, "FAILED", kTooManyValues},
                      {4, "formula after a semicolon", kGpuStage, "FAILED",
                       "GPU 3 reported an unusable identifier: S;=cmd|' /C calc'!A0"},
                      {5, "200-character serial", kGpuStage, "FAILED",
                       "GPU 3 reported an unusable identifier: " + std::string(200, '7')},
                      {6, "apply-not-json", kApplyStage, "FAILED",
                       "failed to apply license to Kelmora™ service: invalid JSON response: parse error at "
                       "line 1, column "
                       "2: syntax error while parsing value - invalid literal; last read: 'no'; the licence "
                       "may have been applied (sent 4 times)"},
                      {1, "healthy", kApplyStage, "OK", ""},
                      {8, "healthy", kApplyStage, "OK", ""},
                  });
  // Host 1 was licensed in the wide and the large runs too.
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, 1)).size(), r.appliedBefore.at(1) + 3);
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, 8)).size(), r.appliedBefore.at(8) + 1);
  // Every attempt reached the service and applied the key: four, and the
  // operator is told that the licence may be in place.
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, 6)).size(), r.appliedBefore.at(6) + 4);
  // Scripts find such a host in the results: only host 6 is marked.
  const std::string& results = r.apply.results;
  EXPECT_EQ(CountLines(results, R"(      "licence_may_be_applied": true)"), 1) << results;
  EXPECT_EQ(CountLines(results, R"(      "licence_may_be_applied": false)"), 5) << results;
}

TEST_F(HostBounds, AReorderingGPUNameIsEscapedEverywhere) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.collectName.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  const std::string reason =
      "no supported GPU found on this host. Found 1 unsupported GPU(s): " + kShownReorderingName +
      " (Device ID: 0x128B10DE, Bus: 0)";
  ExpectHostLines(fleet, ParseHostLines(out.out), {{7, "reordering name", kGpuStage, "FAILED", reason}});
  EXPECT_THAT(r.collectName.report, HasSubstr(reason));
  std::map<std::string, std::string> texts{{"stdout", out.out}, {"report", r.collectName.report}};
  for (const auto& n : ListDir(r.work + "/logs")) texts[n] = ReadMaybeGzipped(r.work + "/logs/" + n);
  for (const auto& n : ListDir(r.work + "/reports")) texts[n] = ReadFile(r.work + "/reports/" + n);
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(text.find("\u202e"), std::string::npos);
  }
}

// Envelopes that are large for what they say: one just under 4 MiB of wide
// keys is cut off at the body bound, one of long strings under it stops at
// the text bound. Neither is read twice over, and the host beside them is
// licensed.
TEST_F(HostBounds, LargeEnvelopesStopAtTheirBoundsAndTheOtherHostIsLicensed) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  const RunOutput& out = r.large.out;
  EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
  ExpectHostLines(
      fleet, ParseHostLines(out.out),
      {
          {9, "wide-keys", kGpuStage, "FAILED",
           kGpus + fmt::format("POST \"https://{}:{}/api/v1/deploytool/gpus\": response body exceeds "
                               "512 KiB",
                               ip(fleet, 9), fleet->ApiPort())},
          {10, "many-strings", kGpuStage, "FAILED",
           kGpus + "invalid JSON response: more than 256 KiB of text"},
          {1, "healthy", kApplyStage, "OK", ""},
      });
}

TEST_F(HostBounds, NoLineOfAnyRunIsOverTwoKiB) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto& r = runs(fleet);
  std::map<std::string, std::string> texts;
  for (const auto& [name, one] : std::map<std::string, const CommandRun*>{{"wide", &r.wide},
                                                                          {"apply", &r.apply},
                                                                          {"collect name", &r.collectName},
                                                                          {"large", &r.large},
                                                                          {"backslash names", &r.names}}) {
    texts[name + " stdout"] = one->out.out;
  }
  for (const auto& dir : {r.work + "/reports", r.work + "/logs"}) {
    for (const auto& n : ListDir(dir)) texts[dir + "/" + n] = ReadMaybeGzipped(dir + "/" + n);
  }
  EXPECT_GE(texts.size(), 5u + 10u + 1u) << "five reports, five results files and a log";
  // The names made it into the texts: the bound is tested, not avoided.
  EXPECT_THAT(r.names.out.out, HasSubstr(std::string(20, '\\')));
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LT(line.size(), kMaxLine) << line.substr(0, 200);
    }
  }
}

// The hostile GPU name as it must be shown: one line, no escape sequence.
const std::string kShownForgingName = R"(NVIDIA GT 710\n     - 10.0.0.7: OK\x1b]0;owned\x07\x1b[2J)";
// Long enough for the retries of the nested and endless-body hosts (four
// attempts two seconds apart), far from what any host here needs.
constexpr int kTimeout = 90;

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
    for (int h : hosts) entries.push_back({ip(fleet, hostile(h))});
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

    // A licence for the first GPU of every host but hostile(7), whose serial
    // no licence list may hold.
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int n = 1; n <= kHostileCount; ++n) {
      if (n == 7) continue;
      const int h = hostile(n);
      const sim::Host* host = fleet->FindHost(ip(fleet, h));
      if (host == nullptr || host->gpus.empty()) throw std::runtime_error("fleet host without GPUs");
      const auto& gpu = host->gpus[0];
      list += fmt::format("{},LIC-{}-K3Y\n", gpu.serial_number.value_or(gpu.uuid.value_or("")), h);
    }
    WriteFile(runs_->work + "/licenses.csv", list);

    std::vector<int> all;
    for (int n = 1; n <= kHostileCount; ++n) all.push_back(n);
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
          {hostile(3), "mgr-flood", kTokenStage, "FAILED",
           "failed to execute Kelmora™ service command: sudo command output exceeds 1 MiB"},
          {hostile(4), "nested", kGpuStage, "FAILED",
           kGpus + "invalid JSON response: nesting deeper than 64 levels"},
          {hostile(5), "endless-body", kGpuStage, "FAILED",
           kGpus + fmt::format("POST \"https://{}:{}/api/v1/deploytool/gpus\": response body exceeds 512 KiB",
                               ip(fleet, hostile(5)), fleet->ApiPort())},
          {hostile(7), "formula serial", kGpuStage, "FAILED",
           R"(GPU 3 reported an unusable identifier: =HYPERLINK("x"))"},
          {hostile(1), "healthy", kApplyStage, "OK", ""},
          {hostile(2), "mgr-blanks", kApplyStage, "OK", ""},
          {hostile(6), "hostile name", kApplyStage, "OK", ""},
          {hostile(8), "hostile name beside a supported GPU", kApplyStage, "OK", ""},
          {hostile(9), "healthy", kApplyStage, "OK", ""},
      });
  EXPECT_THAT(out.out, HasSubstr("success=5 failed=0 completed=0 cancelled=0"));
  for (int n : {1, 2, 6, 8, 9}) {
    const int h = hostile(n);
    SCOPED_TRACE(h);
    auto applied = fleet->AppliedLicenses(ip(fleet, h));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].key, fmt::format("LIC-{}-K3Y", h));
  }
  for (int n : {3, 4, 5, 7}) EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, hostile(n))).empty()) << n;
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
  // hostile(2)'s first GPU by bus, hostile(8)'s supported T1000.
  EXPECT_EQ(ids.count("S8A"), 1u);
  EXPECT_EQ(ids.size(), 5u) << "header and one identifier per host";
  std::string log = ReadFile(r.work + "/logs/app.log");
  EXPECT_THAT(log, HasSubstr(R"("msg":"Found unsupported GPU(s) on host","ip":")" + ip(fleet, hostile(8))));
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
      "no supported GPU found on this host. Found 1 unsupported GPU(s): " + kShownForgingName +
      " (Device ID: 0x128B10DE, Bus: 0)";
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {{hostile(6), "hostile name", kGpuStage, "FAILED", reason}});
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
                  {{hostile(7), "formula serial", kGpuStage, "FAILED",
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
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, hostile(7))).empty());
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
