// The bounds a run keeps whatever a host sends, through the program as a
// process: an envelope with a huge metadata object, a GPU list of a million
// empty records, serials a spreadsheet would misread or that are too long, an
// apply answered with no envelope, and a GPU name that reorders the text
// around it. Each faulted host ends with its reason, the others are served,
// and nothing the runs leave has a line over 2 KiB.

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 1 and 8 are healthy.
constexpr const char* kFleetFile = R"json({"hosts": [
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
  {"gpus": [BACKSLASH_NAMES]}
]})json";
constexpr int kHosts = 11;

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
  std::string text = kFleetFile;
  text.replace(text.find("BACKSLASH_NAMES"), std::string("BACKSLASH_NAMES").size(), gpus);
  return text;
}

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kHosts, .fleet_json = fleetFile()}));

const std::string kTooManyValues = kGpus + "invalid JSON response: more than 16384 values";
// The name as every text must show it: the override escaped.
const std::string kShownName = R"(NVIDIA GT 710\u202eDCBA)";
constexpr size_t kMaxLine = 2048;

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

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
    for (int h = 1; h <= kHosts; ++h) runs_->appliedBefore[h] = fleet->AppliedLicenses(ip(fleet, h)).size();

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
      "no supported GPU found on this host. Found 1 unsupported GPU(s): " + kShownName +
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

}  // namespace
}  // namespace orvane::e2e
