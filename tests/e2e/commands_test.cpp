// The two fleet commands run as a process against a simulated fleet.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 1-3 have GPUs whose choice each selection mode predicts; host 8 has
// two GPUs that the licence list names both.
constexpr const char* kFleetFile = R"({"hosts": [
  {"gpus": [
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-u1a", "serial_number": "S1A",
     "pci_device_id": "0x1FB210DE", "pci_bus": 2, "architecture": 7},
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u1b", "serial_number": "S1B",
     "pci_device_id": "0x20B010DE", "pci_bus": 4, "architecture": 8}]},
  {"gpus": [
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-u2b", "serial_number": "S2B",
     "pci_device_id": "0x1FB210DE", "pci_bus": 4, "architecture": 7},
    {"name": "NVIDIA A2", "series": "Tesla", "uuid": "GPU-u2a", "serial_number": null,
     "pci_device_id": "0x25B610DE", "pci_bus": 1, "architecture": 8}]},
  {"gpus": [
    {"name": "GeForce RTX 3090", "series": "GeForce", "uuid": "GPU-u3x", "serial_number": "S3X",
     "pci_device_id": "0x220410DE", "pci_bus": 0, "architecture": 8},
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u3a", "serial_number": "S3A",
     "pci_device_id": "0x20B010DE", "pci_bus": 4, "architecture": 8}]},
  {},
  {"faults": ["apply-code:2004"]},
  {"faults": ["mgr-slow:30"]},
  {"faults": ["http500"]},
  {"gpus": [
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-u8a", "serial_number": "S8A",
     "pci_device_id": "0x1FB210DE", "pci_bus": 1, "architecture": 7},
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-u8b", "serial_number": "S8B",
     "pci_device_id": "0x20B010DE", "pci_bus": 2, "architecture": 8}]},
  {},
  {"faults": ["mgr-linger:120"]},
  {"faults": ["mgr-slow:120"]}
]})";

// Registered during static initialisation, so it is in place before the tests start; GoogleTest
// then owns the object, and it must not be deleted here. The host count matches the 11 entries of
// the fleet file. Tests that run in one process share this fleet, so licences and login records
// left by one test are still there for the next.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 11, .fleet_json = kFleetFile}));

// Fixture that runs the program in a temporary folder of its own for each test. Relative paths
// such as reports/, logs/app.log and licenses.csv resolve there, so a test can count its report
// files from zero. The usual path is inventory(), then run(), then csvRows(), reports() or the
// fleet's own records to see what really happened.
class CommandsE2E : public ::testing::Test {
 protected:
  // Hosts are numbered from 1 in the order of the fleet file. The number is appended as plain
  // text, so the prefix must already end in its separator.
  std::string ip(const testsupport::Fleet* fleet, int n) const { return fleet->Prefix() + std::to_string(n); }

  // The fleet's inventory with only the given hosts (and top-level keys set).
  std::string inventory(const testsupport::Fleet* fleet, const std::vector<int>& hosts,
                        const std::map<std::string, std::string>& top = {}) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    // The counter gives each call a new file name, so a test that needs several inventories never
    // overwrites one it has already passed to a run.
    std::string path = work_ + "/inventory-" + std::to_string(counter_++) + ".yml";
    return testsupport::WriteInventory(path, fleet->InventoryPath(), {.top = top, .includes = entries});
  }

  RunOutput run(const std::vector<std::string>& args, RunOptions options = {}) {
    // Overrides any folder the caller set: the helpers below look for reports and logs under work_
    // only.
    options.cwd = work_;
    auto out = RunBinary(args, options);
    // Kept even when the caller drops the result, so that artifacts() can search the output of
    // each run of the test.
    outputs_.push_back(out.out + out.err);
    return out;
  }

  std::vector<std::string> csvRows(const std::string& path) {
    std::vector<std::string> rows;
    std::istringstream in(ReadFile(path));
    std::string line;
    // On an empty file this read fails and leaves the line empty, so the header check reports it
    // and the caller gets no rows.
    std::getline(in, line);
    // A fatal ASSERT_ would not compile here, since it returns without a value; after a wrong
    // header the remaining lines are still returned.
    EXPECT_EQ(line, "GPU Serial Number/UUID");
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
  }

  // The report files (.txt), without the results and retry lists beside them.
  std::vector<std::string> reports() {
    std::vector<std::string> names;
    for (const auto& n : ListDir(work_ + "/reports")) {
      if (fs::path(n).extension() == ".txt") names.push_back(n);
    }
    // Report names begin with the date and time, so name order is also time order, to the second.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything a run left behind: console output, reports, logs, the CSV.
  std::string artifacts() {
    std::string all;
    for (const auto& o : outputs_) all += o;
    for (const auto& dir : {work_ + "/reports", work_ + "/logs"}) {
      // Reads every listed file, including the results and retry lists that reports() leaves out,
      // because a secret could end up in those too.
      for (const auto& n : ListDir(dir)) all += ReadFile(dir + "/" + n);
    }
    // Looks only at the top level of the folder. Inventories are written there too and carry the
    // SSH password by design; they end in .yml, so the extension test passes over them.
    for (const auto& entry : fs::directory_iterator(work_)) {
      // Only what the program wrote: the licence lists are the test's input.
      if (entry.path().extension() == ".csv" && inputs_.count(entry.path().filename()) == 0)
        all += ReadFile(entry.path());
    }
    return all;
  }

  // Must stay declared before work_: members are initialised in declaration order, and work_ reads
  // its path from this object.
  TempDir dir_{"orvane-e2e"};
  const std::string work_ = dir_.Path();
  int counter_ = 0;
  std::vector<std::string> outputs_;
  // Licence lists hold real keys on purpose, so artifacts() must not read them. A test that writes
  // another .csv with keys and then calls artifacts() has to add its name here, or the search
  // finds the test's own input.
  std::set<std::string> inputs_ = {"licenses.csv", "mixed.csv"};
};

// Whether the secret appears, without printing the haystack.
::testing::AssertionResult Absent(const std::string& haystack, const std::string& secret) {
  if (haystack.find(secret) == std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a secret reached the output: " << secret;
}

// Runs one collection per row and compares the whole CSV, order included: hosts come in inventory
// order, and with -a the GPUs of a host come by bus number.
TEST_F(CommandsE2E, CollectSelectionModesWriteThePredictedIdentifiers) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string inv = inventory(fleet, {1, 2, 3});
  // By default the supported GPU on the lowest bus wins, whatever its place in the list: host 1
  // has buses 2 and 4 and gives S1A, while host 2 lists bus 4 first but gives the GPU on bus 1.
  // That GPU has no serial number, so its UUID GPU-u2a stands in. Host 3's GPU on bus 0 is
  // unsupported, which leaves S3A. With the model filter, host 1 matches twice and bus 2 wins
  // again, while host 2 has only S2B left.
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } rows[] = {
      {"default", {}, {"S1A", "GPU-u2a", "S3A"}},
      {"all", {"-a"}, {"S1A", "S1B", "GPU-u2a", "S2B", "S3A"}},
      {"bus 4", {"-s", "4"}, {"S1B", "S2B", "S3A"}},
      {"models", {"-m", "T400,A100"}, {"S1A", "S2B", "S3A"}},
      {"uuid", {"--id-field", "uuid"}, {"GPU-u1a", "GPU-u2a", "GPU-u3a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row name becomes the file name, space included, so names must be unique or one row would
    // read another's CSV.
    std::string csv = work_ + "/" + std::string(row.name) + ".csv";
    std::vector<std::string> args = {"collect-hardware-info", "-i", inv, "-o", csv};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto out = run(args);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_EQ(csvRows(csv), row.want);
    // This count is of identifiers, while the summary below counts hosts: the "all" row writes 5
    // identifiers for success=3.
    EXPECT_THAT(out.out,
                HasSubstr(fmt::format("Successfully wrote {} hardware info(s) to {}", row.want.size(), csv)));
    EXPECT_THAT(out.out, HasSubstr("TASK [get Kelmora™ service token]: 3 hosts (0 excluded)"));
    EXPECT_THAT(out.out, HasSubstr("success=3 failed=0 completed=0 cancelled=0"));
  }
  // Host 3's unsupported GPU is logged as a warning.
  std::string log = ReadFile(work_ + "/logs/app.log");
  // The expected text spans two neighbouring JSON fields, which ties the message to host 3 and
  // relies on ip coming directly after msg. One match from any of the five runs is enough.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Found unsupported GPU(s) on host","ip":")" + ip(fleet, 3)));
}

TEST_F(CommandsE2E, CollectStopsAtTheFirstFailedHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string inv = inventory(fleet, {1, 2, 3, 7});
  std::string csv = work_ + "/out.csv";
  // An existing file shows that a failed run neither truncates nor replaces earlier output, which
  // a missing file could not show.
  WriteFile(csv, "untouched\n");
  auto out = run({"collect-hardware-info", "-i", inv, "-o", csv});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_EQ(ReadFile(csv), "untouched\n");
  EXPECT_THAT(out.out, HasSubstr(fmt::format(" - {}: FAILED - failed to get Kelmora™ service GPUs info: "
                                             "failed to get valid response from server",
                                             ip(fleet, 7))));
  EXPECT_THAT(out.out, HasSubstr("⚠️ Encountered an error while collecting hardware information, aborting the "
                                 "task. Please check the report and log."));
  EXPECT_THAT(out.out, HasSubstr("Report saved to: reports/"));
  EXPECT_THAT(out.out, Not(HasSubstr("Successfully wrote")));
  // Fatal, because the next line indexes the first report.
  ASSERT_EQ(reports().size(), 1u);
  std::string report = ReadFile(work_ + "/reports/" + reports()[0]);
  EXPECT_THAT(report,
              HasSubstr("FAIL-FAST MODE: Successful executions were marked as cancelled due to failures"));
  EXPECT_THAT(report, HasSubstr(ip(fleet, 7)));
}

TEST_F(CommandsE2E, CollectWithABusNoHostHasFailsEveryHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 1 has GPUs on buses 2 and 4 and host 2 on buses 1 and 4, so bus 9 matches nothing on
  // either.
  std::string inv = inventory(fleet, {1, 2});
  std::string csv = work_ + "/out.csv";
  auto out = run({"collect-hardware-info", "-i", inv, "-o", csv, "-s", "9"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_THAT(out.out, HasSubstr("FAILED - no GPU found at PCIe Bus ID 9 (after filtering)"));
  // The counterpart of the untouched file above: where no CSV existed, a failed run must not
  // create one.
  EXPECT_FALSE(fs::exists(csv));
}

// First takes the whole route from collected identifiers to applied licences, then a mixed run in
// which three hosts fail in different ways and one succeeds, and finally searches everything both
// runs left behind for secrets.
TEST_F(CommandsE2E, ApplyRecordsEveryKeyOnceAndFailuresDoNotStopOthers) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Good hosts: the licence list is made from the collected CSV.
  std::string csv = work_ + "/ids.csv";
  // Fatal, because the licence list below is built from this CSV.
  ASSERT_EQ(run({"collect-hardware-info", "-i", inventory(fleet, {1, 2, 3}), "-o", csv}).exitCode, 0);
  std::string list = "GPU Serial Number/UUID,License Key\n";
  std::map<std::string, std::string> wantKey;
  int n = 0;
  for (const auto& id : csvRows(csv)) {
    // Numbers follow the CSV's order from 1: S1A gets LIC-GOOD-0001-SECRET, GPU-u2a gets 0002 and
    // S3A gets 0003. The distinct keys let the check below notice a key applied to the wrong host.
    std::string key = fmt::format("LIC-GOOD-{:04d}-SECRET", ++n);
    list += id + "," + key + "\n";
    wantKey[id] = key;
  }
  WriteFile(work_ + "/licenses.csv", list);
  auto good = run({"apply-license", "licenses.csv", "-i", inventory(fleet, {1, 2, 3})});
  EXPECT_EQ(good.exitCode, 0) << good.out;
  EXPECT_THAT(good.out, HasSubstr("License application completed successfully!"));
  const std::map<int, std::string> hostId = {{1, "S1A"}, {2, "GPU-u2a"}, {3, "S3A"}};
  for (const auto& [h, id] : hostId) {
    auto applied = fleet->AppliedLicenses(ip(fleet, h));
    // The count is exact, so hosts 1 to 3 must not have been given a licence earlier in the same
    // process.
    ASSERT_EQ(applied.size(), 1u) << "host " << h;
    EXPECT_EQ(applied[0].key, wantKey[id]);
  }

  // Mixed hosts: 4 is not listed, 5 refuses the apply, 8 has two listed GPUs,
  // 9 is fine.
  const sim::Host* h9 = fleet->FindHost(ip(fleet, 9));
  ASSERT_NE(h9, nullptr);
  ASSERT_FALSE(h9->gpus.empty());
  const sim::Host* h5 = fleet->FindHost(ip(fleet, 5));
  ASSERT_NE(h5, nullptr);
  // The fleet file gives hosts 5 and 9 no GPUs, so their identifiers come from the simulated host
  // itself. The choice is the same as collection's default: serial number first, then UUID.
  auto serialOf = [](const sim::Host* h) {
    return h->gpus[0].serial_number.value_or(h->gpus[0].uuid.value_or(""));
  };
  std::string mixed = "GPU Serial Number/UUID,License Key\n";
  // Both of host 8's GPUs get a key, which makes the match ambiguous: the program must refuse the
  // host instead of picking one.
  mixed += "S8A,LIC-MULTI-A-SECRET\nS8B,LIC-MULTI-B-SECRET\n";
  mixed += serialOf(h5) + ",LIC-LIMIT-SECRET\n";
  mixed += serialOf(h9) + ",LIC-NINE-SECRET\n";
  WriteFile(work_ + "/mixed.csv", mixed);
  auto out = run({"apply-license", "mixed.csv", "-i", inventory(fleet, {4, 5, 8, 9})});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_THAT(out.out,
              HasSubstr(fmt::format(" - {}: FAILED - failed to match GPUs info with license", ip(fleet, 4))));
  EXPECT_THAT(out.out,
              HasSubstr(fmt::format(
                  " - {}: FAILED - failed to apply license to Kelmora™ service: license apply reached limit",
                  ip(fleet, 5))));
  // The message names both serial numbers so that an operator can correct the list, but shows the
  // keys only as asterisks.
  EXPECT_THAT(out.out, HasSubstr(fmt::format(" - {}: FAILED - multi licenses detected, please check:\n"
                                             "Serial: S8A, License: ********\nSerial: S8B, License: ********",
                                             ip(fleet, 8))));
  EXPECT_THAT(out.out, HasSubstr("License application encountered errors on some hosts."));
  EXPECT_THAT(out.out, HasSubstr("TASK [match licenses info]: 4 hosts (0 excluded)"));
  // Hosts 4 and 8 failed in the matching stage and are excluded here; hosts 5 and 9 go on, and
  // only 9 ends up with a licence.
  EXPECT_THAT(out.out, HasSubstr("TASK [apply license to Kelmora™ service]: 2 hosts (2 excluded)"));
  auto nine = fleet->AppliedLicenses(ip(fleet, 9));
  ASSERT_EQ(nine.size(), 1u);
  EXPECT_EQ(nine[0].key, "LIC-NINE-SECRET");
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, 5)).empty());
  EXPECT_TRUE(fleet->AppliedLicenses(ip(fleet, 8)).empty());

  // No key, password or token reaches any output, report or log.
  std::string all = artifacts();
  for (const auto& [id, key] : wantKey) EXPECT_TRUE(Absent(all, key));
  for (const char* key :
       {"LIC-MULTI-A-SECRET", "LIC-MULTI-B-SECRET", "LIC-LIMIT-SECRET", "LIC-NINE-SECRET"}) {
    EXPECT_TRUE(Absent(all, key));
  }
  EXPECT_TRUE(Absent(all, fleet->Password()));
  for (int h : {1, 2, 3, 4, 5, 8, 9}) {
    // A host for which the fleet holds no token has nothing to search for.
    if (auto token = fleet->Token(ip(fleet, h))) {
      EXPECT_TRUE(Absent(all, *token));
    }
  }
}

TEST_F(CommandsE2E, OperationTimeoutEndsTheRun) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 6's management command takes 30 s, so a 3 s deadline is certain to cut it off.
  std::string inv = inventory(fleet, {6}, {{"operation_timeout", "3"}});
  auto out = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/t.csv"});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // Leaves 6 s for start-up and winding down, yet stays far below the 30 s the command would take.
  EXPECT_LT(out.elapsed, 9s);
  EXPECT_THAT(out.out, HasSubstr(fmt::format(
                           " - {}: FAILED - failed to execute Kelmora™ service command: sudo command "
                           "execution timed out",
                           ip(fleet, 6))));
  // Not a terminal: no status line.
  EXPECT_THAT(out.out, Not(HasSubstr("waiting for")));
}

// On a terminal, a stage that has printed no host line for 2 s names the
// hosts it waits for, on one line that the next output erases first.
TEST_F(CommandsE2E, OnATerminalAWaitingStageNamesItsHosts) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 1 finishes and host 6 hangs. The 5 s deadline has to stay above the 2 s of silence, or
  // the run would end before a status line is drawn.
  std::string inv = inventory(fleet, {1, 6}, {{"operation_timeout", "5"}});
  auto out = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/w.csv"}, {.terminal = true});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // A carriage return followed by the terminal sequence that clears to the end of the line.
  const std::string erase = "\r\x1b[K";
  const std::string status = fmt::format("  waiting for 1 of 2 hosts (", ip(fleet, 6));
  const size_t first = out.out.find(erase + status);
  ASSERT_NE(first, std::string::npos) << out.out;
  // The elapsed seconds vary from run to run, so only the text on either side of the number is
  // checked.
  EXPECT_THAT(out.out.substr(first), HasSubstr(fmt::format(" s): {}", ip(fleet, 6))));
  // Each drawing is erased before what follows: the host's line comes after
  // an erase, and nothing else is written after a status line.
  const size_t hostLine = out.out.find(fmt::format(" - {}: FAILED", ip(fleet, 6)));
  ASSERT_NE(hostLine, std::string::npos) << out.out;
  EXPECT_GT(hostLine, first);
  // Covers everything from the first status line up to the host's result; a line feed in it would
  // mean that a redraw had moved to a new line.
  std::string between = out.out.substr(first, hostLine - first);
  EXPECT_EQ(between.find('\n'), std::string::npos) << "a line was written over the status line";
  EXPECT_NE(between.rfind(erase), std::string::npos);
  // The terminal is left clean: the run ends on a line feed.
  ASSERT_FALSE(out.out.empty());
  EXPECT_EQ(out.out.back(), '\n');
}

// An inventory without operation_timeout has the default deadline of 30 s:
// a host whose command prints its token and then never ends does not hold
// the run for as long as it hangs.
// A host whose management command stays once it has printed its token
// gives the token at once, and holds neither its stage nor any other host.
TEST_F(CommandsE2E, ALingeringCommandHoldsNoHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 10 is the one whose command lingers; hosts 1 and 2 show that the others are not held up.
  const std::string inv = inventory(fleet, {1, 2, 10});
  const std::string csv = work_ + "/linger.csv";
  auto collect = run({"collect-hardware-info", "-i", inv, "-o", csv});
  EXPECT_EQ(collect.exitCode, 0) << collect.out;
  std::string list = "GPU Serial Number/UUID,License Key\n";
  int n = 0;
  for (const auto& id : csvRows(csv)) list += id + "," + fmt::format("LIC-LINGER-{:04d}", ++n) + "\n";
  WriteFile(work_ + "/linger.csv.list", list);
  auto apply = run({"apply-license", "linger.csv.list", "-i", inv});
  EXPECT_EQ(apply.exitCode, 0) << apply.out;
  // The command would stay for 120 s; the run's deadline is 30 s.
  EXPECT_LT(apply.elapsed, 10s) << apply.out;
  // Checks presence and not a count, because other tests in the process can license hosts 1 and 2
  // as well.
  for (int h : {1, 2, 10}) EXPECT_FALSE(fleet->AppliedLicenses(ip(fleet, h)).empty()) << "host " << h;
}

TEST_F(CommandsE2E, WithoutOperationTimeoutTheDefaultDeadlineEndsAHungHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = inventory(fleet, {1, 2, 11});
  // The pattern takes the line feeds on both sides of the setting, so one is put back to keep the
  // neighbouring lines apart.
  WriteFile(inv, std::regex_replace(ReadFile(inv), std::regex("\noperation_timeout: [0-9]+\n"), "\n"));
  // Without this check, a setting that survived the edit would have the test measure some other
  // deadline than the default.
  ASSERT_EQ(ReadFile(inv).find("operation_timeout"), std::string::npos);
  const size_t reportsBefore = reports().size();
  auto out = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/hung.csv"});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // The 30 s default plus 3 s for start-up and for writing the report; host 11's command would run
  // for 120 s.
  EXPECT_LE(out.elapsed, 33s) << out.out;
  const auto lines = ParseHostLines(out.out);
  for (int h : {1, 2}) {
    auto line = FindHostLine(lines, kTokenStage, ip(fleet, h));
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(line) << out.out;
    EXPECT_EQ(line->status, "OK") << line->reason;
  }
  auto hung = FindHostLine(lines, kTokenStage, ip(fleet, 11));
  ASSERT_TRUE(hung) << out.out;
  EXPECT_EQ(hung->reason, "failed to execute Kelmora™ service command: sudo command execution timed out");
  // The report names the deadline that applied.
  const auto names = reports();
  ASSERT_EQ(names.size(), reportsBefore + 1);
  std::string report;
  for (const auto& n : names) report += ReadFile(work_ + "/reports/" + n);
  EXPECT_THAT(report, HasSubstr("  Timeout: 30s\n"));
}

// A misspelt exclusion is refused before any host is contacted: the host it
// meant to spare is not logged in to, and neither is any other.
TEST_F(CommandsE2E, AMisspeltExclusionContactsNoHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Counts successful logins over all of the fleet's sshd logs, going by the "Accepted " that sshd
  // writes for each one. Other files in the folder are skipped by their name's prefix.
  auto logins = [&] {
    size_t n = 0;
    for (const auto& name : ListDir(fleet->StateDir() + "/logs")) {
      if (name.rfind("sshd", 0) != 0) continue;
      const std::string log = ReadFile(fleet->StateDir() + "/logs/" + name);
      for (size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1))
        ++n;
    }
    return n;
  };
  // The logs also hold logins from earlier tests, so only the difference across the run means
  // anything.
  const size_t before = logins();
  const std::string inv = work_ + "/exclude.yml";
  // The misspelt key "exclude" was meant to spare host 2 out of the range 1-2. Were it ignored,
  // both hosts would be logged in to.
  testsupport::WriteInventory(inv, fleet->InventoryPath(),
                              {.hostsBlock = fmt::format("hosts:\n  includes:\n    - ip: \"{}\"\n  exclude:\n"
                                                         "    - ip: \"{}\"\n",
                                                         fleet->Prefix() + "1-2", ip(fleet, 2))});
  auto out = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/x.csv"});
  // Exit code 2 means the input was refused before the run; a run that started and had failing
  // hosts ends with 1.
  EXPECT_EQ(out.exitCode, 2) << out.out;
  EXPECT_THAT(out.out, HasSubstr("unknown key \"exclude\" (did you mean \"excludes\"?)"));
  EXPECT_EQ(logins(), before) << "a host was logged in to";
}

TEST_F(CommandsE2E, InterruptStillLeavesAReport) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string inv = inventory(fleet, {6, 1});
  RunOptions options;
  // Host 6's command takes 30 s, so at 2.5 s it is still running and the interrupt lands in the
  // middle of the stage.
  options.interruptAfter = 2500ms;
  auto started = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/x.csv"}, options);
  EXPECT_EQ(started.exitCode, 1) << started.out;
  // Half of what host 6's command needs, so the run cannot have waited for it to finish.
  EXPECT_LT(started.elapsed, 15s);
  EXPECT_THAT(started.out, HasSubstr("Report saved to: reports/"));
  // The command stopped mid-run is cancelled by the interrupt, not failed.
  EXPECT_THAT(started.out, HasSubstr(fmt::format(" - {}: CANCELLED - canceled: interrupted", ip(fleet, 6))));
  // That message belongs to a run stopped by a failed host; an interrupt must not be reported as
  // one.
  EXPECT_THAT(started.out, Not(HasSubstr("aborting the task")));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(CommandsE2E, ReportFileNameAndLayout) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {1}), "-o", work_ + "/one.csv"});
  ASSERT_EQ(out.exitCode, 0) << out.out;
  auto names = reports();
  ASSERT_EQ(names.size(), 1u);
  // The whole name has to match: eight digits, six digits, the command's name and eight lowercase
  // hex digits.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{8}_\d{6}_collect-hardware-info_[0-9a-f]{8}\.txt)")))
      << names[0];
  struct stat st {};
  ASSERT_EQ(stat((work_ + "/reports/" + names[0]).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string report = ReadFile(work_ + "/reports/" + names[0]);
  EXPECT_THAT(report, HasSubstr("Collect Hardware Information"));
  EXPECT_THAT(report, HasSubstr("Version:  1.0.0-beta-22"));
  // No --id-field was given, so the report must name the default; the line feed in the pattern
  // rules out any longer value.
  EXPECT_THAT(report, HasSubstr("  Preferred ID: serial\n"));
}

}  // namespace
}  // namespace orvane::e2e
