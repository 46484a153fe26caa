// Dry runs, host limits, retry lists and results files of both fleet
// commands, run as a process against a small simulated fleet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The fleet's inventory with a 30 s run limit and these includes.
std::string inventoryText(const std::string& base, const std::vector<HostEntry>& hosts) {
  return testsupport::InventoryText(base, {.top = {{"operation_timeout", "30"}}, .includes = hosts});
}

// Host 2 answers every GPU list with HTTP 500; the others are healthy.
constexpr const char* kFleetFile = R"({"hosts": [{}, {"faults": ["http500"]}, {}, {}]})";
constexpr int kHosts = 4;
constexpr int kFaultyHost = 2;

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kHosts, .fleet_json = kFleetFile}));

// The addresses the service recorded a request from, one per log line
// ("<time> <ip> <operation> ...").
std::multiset<std::string> requestedHosts(const std::string& serviceLog) {
  std::multiset<std::string> out;
  std::istringstream in(serviceLog);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time, ip;
    if (words >> time >> ip) out.insert(ip);
  }
  return out;
}

// The path a run named after `label` on its console ("Report saved to: ").
std::string namedPath(const std::string& console, const std::string& label) {
  auto at = console.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return console.substr(at, console.find('\n', at) - at);
}

// The value after "<label>" on its own line of the report.
std::string reportLine(const std::string& report, const std::string& label) {
  auto at = report.find("\n" + label);
  if (at == std::string::npos) return "";
  at += 1 + label.size();
  return report.substr(at, report.find('\n', at) - at);
}

// The report's block of one stage: from its numbered heading to the next.
std::string stageBlock(const std::string& report, const std::string& stage) {
  static const std::regex kHeading(R"(\n\d+\. )");
  auto at = report.find(". " + stage + " (");
  if (at == std::string::npos) return "";
  std::smatch m;
  std::string rest = report.substr(at + 2);
  if (std::regex_search(rest, m, kHeading)) return rest.substr(0, static_cast<size_t>(m.position(0)));
  return rest;
}

// What a run inside a fresh network namespace saw: listeners on the given
// addresses and ports there, and whether anything connected to them.
struct IsolatedRun {
  std::string skip;  // why no namespace could be made; empty when one was
  int exitCode = -1;
  std::string out;
  Strings connected;  // "ip:port" of every listener that got a connection
};

// In the child, after unshare: loopback up, then a listener per address.
bool listenAll(const std::vector<std::pair<std::string, uint16_t>>& where, std::vector<int>& fds,
               std::string& why) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return why = "SIOCGIFFLAGS", false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return why = "SIOCSIFFLAGS", false;
  close(s);
  for (const auto& [ip, port] : where) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0)
      return why = "listen on " + ip, false;
    fds.push_back(fd);
  }
  return true;
}

// Runs the program in a new network namespace (root only) whose loopback
// holds listeners at the hosts' SSH and API ports; the program's output goes
// to <cwd>/isolated.out.
IsolatedRun runIsolated(const Strings& args, const std::string& cwd,
                        const std::vector<std::pair<std::string, uint16_t>>& listeners) {
  IsolatedRun result;
  int report[2];
  if (pipe(report) != 0) return result.skip = "pipe", result;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    std::string text;
    std::vector<int> fds;
    std::string why;
    if (unshare(CLONE_NEWNET) != 0) {
      text = fmt::format("skip unshare(CLONE_NEWNET): {}\n", std::strerror(errno));
    } else if (!listenAll(listeners, fds, why)) {
      text = "skip " + why + "\n";
    } else {
      std::string bin = testsupport::ProgramPath();
      pid_t run = fork();
      if (run == 0) {
        int out = open((cwd + "/isolated.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        argv.push_back(bin.data());
        Strings copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
      }
      int status = 0;
      waitpid(run, &status, 0);
      text = fmt::format("exit {}\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      for (size_t i = 0; i < fds.size(); ++i) {
        // A connect that completed sits in the backlog until accepted.
        int c = accept(fds[i], nullptr, nullptr);
        if (c >= 0) text += fmt::format("connected {}:{}\n", listeners[i].first, listeners[i].second);
      }
    }
    ssize_t ignored = write(report[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  waitpid(pid, nullptr, 0);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("skip ", 0) == 0) result.skip = line.substr(5);
    if (line.rfind("exit ", 0) == 0) result.exitCode = std::stoi(line.substr(5));
    if (line.rfind("connected ", 0) == 0) result.connected.push_back(line.substr(10));
  }
  if (result.skip.empty()) result.out = ReadFile(cwd + "/isolated.out");
  return result;
}

class RunSelectionE2E : public ::testing::Test {
 protected:
  std::string ip(const testsupport::Fleet* fleet, int n) const { return fleet->Prefix() + std::to_string(n); }

  std::string writeInventory(const testsupport::Fleet* fleet, const std::string& name,
                             const std::vector<HostEntry>& hosts) {
    WriteFile(work_ + "/" + name, inventoryText(ReadFile(fleet->InventoryPath()), hosts));
    fs::permissions(work_ + "/" + name, fs::perms::owner_read | fs::perms::owner_write);
    return name;
  }
  // The inventory of the dry runs: hosts 1-3 with the fleet's settings, host
  // 4 with its own user and CA, and a known-hosts file without host 3.
  struct DryRun {
    std::string inventory, knownHosts;
  };
  DryRun dryRunSetup(const testsupport::Fleet* fleet) {
    DryRun d{"dry.yml", work_ + "/known_hosts"};
    std::string kept;
    std::istringstream in(ReadFile(fleet->KnownHostsPath()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("[" + ip(fleet, 3) + "]:", 0) != 0 && line.rfind(ip(fleet, 3) + " ", 0) != 0)
        kept += line + "\n";
    }
    WriteFile(d.knownHosts, kept);
    std::string text = inventoryText(
        ReadFile(fleet->InventoryPath()),
        {{fleet->Prefix() + "1-3", {}},
         {ip(fleet, 4), {{"ssh_user", "\"operator\""}, {"tls_ca", "\"" + fleet->RogueCaPath() + "\""}}}});
    text = std::regex_replace(text, std::regex("\nssh_known_hosts: [^\n]*\n"),
                              "\nssh_known_hosts: \"" + d.knownHosts + "\"\n");
    WriteFile(work_ + "/" + d.inventory, text);
    fs::permissions(work_ + "/" + d.inventory, fs::perms::owner_read | fs::perms::owner_write);
    return d;
  }
  // The plan's part after the hosts, for the dry-run inventory.
  std::string dryRunGroups(const testsupport::Fleet* fleet, const std::string& knownHosts) const {
    const std::string p = fleet->Prefix();
    return fmt::format(
        "Settings: 2 groups\n"
        "  Group 1: 3 hosts\n"
        "    {0}1-3\n"
        "    User:        {1}\n"
        "    Auth:        key {2} + password ********\n"
        "    SSH port:    {3}\n"
        "    API port:    {4}\n"
        "    TLS CA:      {5}\n"
        "    Client cert: none\n"
        "    Client key:  none\n"
        "  Group 2: 1 host\n"
        "    {0}4\n"
        "    User:        operator\n"
        "    Auth:        key {2} + password ********\n"
        "    SSH port:    {3}\n"
        "    API port:    {4}\n"
        "    TLS CA:      {6}\n"
        "    Client cert: none\n"
        "    Client key:  none\n"
        "\n"
        "Known hosts: {7}\n"
        "  1 host has no entry. Check the key fingerprints, then add them with:\n"
        "    ssh-keyscan -p {3} {0}3 >> {7}\n"
        "\n"
        "Timeouts: operation_timeout 30 s, ssh_connect_timeout 3 s\n",
        p, fleet->User(), fleet->KeyPath(), fleet->SshPort(), fleet->ApiPort(), fleet->CaPath(),
        fleet->RogueCaPath(), knownHosts);
  }

  std::string allHosts(const testsupport::Fleet* fleet) {
    return writeInventory(fleet, "inv.yml", {{fmt::format("{}1-{}", fleet->Prefix(), kHosts), {}}});
  }

  // One licence per host, for the identifier of its first GPU.
  std::map<int, std::string> writeLicenses(const testsupport::Fleet* fleet) {
    std::map<int, std::string> ids;
    std::string list = "GPU Serial Number/UUID,License Key\n";
    for (int h = 1; h <= kHosts; ++h) {
      const auto& gpu = fleet->FindHost(ip(fleet, h))->gpus.at(0);
      ids[h] = gpu.serial_number.value_or(gpu.uuid.value_or(""));
      list += fmt::format("{},LIC-SELECT-{}-{}\n", ids[h], h, counter_++);
    }
    WriteFile(work_ + "/licenses.csv", list);
    return ids;
  }

  RunOutput run(const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = work_;
    return RunBinary(args, options);
  }

  std::string serviceLog(const testsupport::Fleet* fleet) const {
    return ReadFile(fleet->StateDir() + "/logs/service.log");
  }

  // The results file beside the report a run named.
  Json results(const RunOutput& out) {
    std::string report = namedPath(out.out, "Report saved to: ");
    EXPECT_FALSE(report.empty()) << out.out;
    std::string path = work_ + "/" + report.substr(0, report.size() - 4) + ".json";
    EXPECT_TRUE(fs::exists(path)) << path;
    return Json::parse(ReadFile(path));
  }

  // Checks the JSON against the schema in docs/results-schema.md with a
  // JSON Schema validator.
  void expectValid(const Json& doc) {
    std::string md = ReadFile(std::string(ORVANE_SOURCE_DIR) + "/docs/results-schema.md");
    auto start = md.find("```json\n");
    ASSERT_NE(start, std::string::npos) << "no schema block in docs/results-schema.md";
    start += 8;
    std::string schema = md.substr(start, md.find("```", start) - start);
    WriteFile(work_ + "/schema.json", schema);
    WriteFile(work_ + "/doc.json", doc.dump());
    std::string cmd = fmt::format(
        "python3 -c 'import json, sys, jsonschema; s = json.load(open(sys.argv[1])); "
        "jsonschema.Draft7Validator.check_schema(s); "
        "jsonschema.Draft7Validator(s, format_checker=jsonschema.FormatChecker()).validate("
        "json.load(open(sys.argv[2])))' {0}/schema.json {0}/doc.json 2>&1",
        work_);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << text;
  }

  // The report's start and end lines against the JSON's times, the summary
  // counts and the duration.
  void expectMatchesReport(const Json& j, const std::string& report) {
    auto wallOf = [](const Json& t) {
      std::string s = t.get<std::string>().substr(0, 19);
      s[10] = ' ';
      return s;
    };
    EXPECT_EQ(wallOf(j["start_time"]), reportLine(report, "Start Time: "));
    EXPECT_EQ(wallOf(j["end_time"]), reportLine(report, "End Time:   "));
    EXPECT_EQ(j["duration_ms"].get<int64_t>(), ReportedDuration(report).value_or(-1ms).count());
    EXPECT_EQ(std::to_string(j["summary"]["total"].get<int>()), reportLine(report, "Total Executions: "));
    for (const auto& [key, label] : std::map<std::string, std::string>{{"success", "  Success: "},
                                                                       {"failed", "  Failed:  "},
                                                                       {"completed", "  Completed: "},
                                                                       {"cancelled", "  Cancelled: "}}) {
      SCOPED_TRACE(key);
      std::string line = reportLine(report, label);
      EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(j["summary"][key].get<int>()));
    }
  }

  TempDir tmp_{"orvane-select"};
  const std::string work_ = tmp_.Path();
  int counter_ = 0;
};

TEST_F(RunSelectionE2E, ARetryListRerunsOnlyTheHostsThatDidNotFinish) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = allHosts(fleet);
  auto ids = writeLicenses(fleet);
  std::map<int, std::optional<std::string>> tokens;

  auto first = run({"apply-license", "licenses.csv", "-i", inv});
  ASSERT_EQ(first.exitCode, 1) << first.out << first.err;
  const std::string report = namedPath(first.out, "Report saved to: ");
  const std::string stem = report.substr(0, report.size() - 4);
  EXPECT_EQ(ReadFile(work_ + "/" + stem + ".retry"), ip(fleet, kFaultyHost) + "\n");
  // The hint closes the console output.
  EXPECT_THAT(first.out, ::testing::EndsWith(fmt::format(
                             "Please check the detailed report for more information\n"
                             "To run again on the 1 host that did not finish: --limit @{}.retry\n",
                             stem)));
  for (int h = 1; h <= kHosts; ++h) tokens[h] = fleet->Token(ip(fleet, h));
  const auto logBefore = serviceLog(fleet);

  auto second = run({"apply-license", "licenses.csv", "-i", inv, "--limit", "@" + stem + ".retry"});
  ASSERT_EQ(second.exitCode, 1) << second.out << second.err;
  auto lines = ParseHostLines(second.out);
  ASSERT_EQ(lines[kTokenStage].size(), 1u) << second.out;
  EXPECT_EQ(lines[kTokenStage].begin()->first, ip(fleet, kFaultyHost));
  // The service heard only from the retried host, and only it got a token.
  const auto logAfter = serviceLog(fleet);
  ASSERT_GT(logAfter.size(), logBefore.size());
  auto asked = requestedHosts(logAfter.substr(logBefore.size()));
  EXPECT_FALSE(asked.empty());
  for (const auto& host : asked) EXPECT_EQ(host, ip(fleet, kFaultyHost));
  for (int h = 1; h <= kHosts; ++h) {
    SCOPED_TRACE(h);
    if (h == kFaultyHost) {
      EXPECT_NE(fleet->Token(ip(fleet, h)), tokens[h]);
    } else {
      EXPECT_EQ(fleet->Token(ip(fleet, h)), tokens[h]);
      EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, h)).size(), 1u);
    }
  }
  std::string secondReport = ReadFile(work_ + "/" + namedPath(second.out, "Report saved to: "));
  EXPECT_THAT(secondReport, HasSubstr(fmt::format("  Limit: @{}.retry\n", stem)));
  EXPECT_THAT(secondReport, HasSubstr("  Total Hosts: 1\n"));
  Json j = results(second);
  EXPECT_EQ(j["parameters"]["limit"], "@" + stem + ".retry");
  EXPECT_EQ(j["hosts"].size(), 1u);
  (void)ids;
}

TEST_F(RunSelectionE2E, ApplyResultsMatchTheReportHostByHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = allHosts(fleet);
  auto ids = writeLicenses(fleet);
  auto out = run({"apply-license", "licenses.csv", "-i", inv});
  ASSERT_EQ(out.exitCode, 1) << out.out << out.err;
  const std::string report = ReadFile(work_ + "/" + namedPath(out.out, "Report saved to: "));
  Json j = results(out);
  expectValid(j);
  expectMatchesReport(j, report);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["command"], "apply-license");
  EXPECT_EQ(j["operation"], reportLine(report, "Operation:  "));
  EXPECT_EQ(j["version"], reportLine(report, "Version:  "));
  EXPECT_EQ(j["parameters"], Json::parse(fmt::format(R"({{"inventory": "{}", "license_list": "licenses.csv",
      "licenses": {}, "limit": null, "operation_timeout": 30, "concurrency": 80}})",
                                                     inv, kHosts)));
  EXPECT_EQ(j["summary"],
            Json::parse(R"({"total": 4, "success": 3, "failed": 1, "completed": 0, "cancelled": 0})"));
  const auto lines = ParseHostLines(out.out);
  ASSERT_EQ(j["hosts"].size(), static_cast<size_t>(kHosts));
  for (int h = 1; h <= kHosts; ++h) {
    SCOPED_TRACE(h);
    const Json& host = j["hosts"][static_cast<size_t>(h - 1)];
    EXPECT_EQ(host["ip"], ip(fleet, h));
    EXPECT_GT(host["duration_ms"].get<int64_t>(), 0);
    if (h == kFaultyHost) {
      EXPECT_EQ(host["status"], "failed");
      EXPECT_EQ(host["stage"], kGpuStage);
      auto line = FindHostLine(lines, kGpuStage, ip(fleet, h));
      ASSERT_TRUE(line);
      EXPECT_EQ(host["reason"], line->reason);
      EXPECT_THAT(stageBlock(report, kGpuStage),
                  HasSubstr(fmt::format("     - {}: {}\n", ip(fleet, h), host["reason"].get<std::string>())));
      EXPECT_EQ(host["matched_ids"], Json::array());
    } else {
      EXPECT_EQ(host["status"], "success");
      EXPECT_EQ(host["reason"], "");
      EXPECT_EQ(host["stage"], kApplyStage);
      EXPECT_EQ(host["matched_ids"], Json::array({ids[h]}));
      EXPECT_EQ(FindHostLine(lines, kApplyStage, ip(fleet, h))->status, "OK");
    }
  }
  // Keys stay out of the results: the list's keys all begin "LIC-SELECT-".
  std::string text = j.dump();
  EXPECT_EQ(text.find("LIC-SELECT-"), std::string::npos);
  EXPECT_EQ(text.find(fleet->Password()), std::string::npos);
}

TEST_F(RunSelectionE2E, CollectResultsMatchTheReportAndTheCSV) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = allHosts(fleet);
  const std::string limit = fmt::format("{0}1,{0}3-4", fleet->Prefix());
  auto out = run(
      {"collect-hardware-info", "-i", inv, "-o", "hw.csv", "--all", "--limit", limit, "--concurrency", "2"});
  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  const std::string reportName = namedPath(out.out, "Report saved to: ");
  const std::string report = ReadFile(work_ + "/" + reportName);
  EXPECT_THAT(report, HasSubstr("  Limit: " + limit + "\n"));
  EXPECT_FALSE(fs::exists(work_ + "/" + reportName.substr(0, reportName.size() - 4) + ".retry"));
  EXPECT_THAT(out.out, Not(HasSubstr("To run again")));
  Json j = results(out);
  expectValid(j);
  expectMatchesReport(j, report);
  EXPECT_EQ(j["command"], "collect-hardware-info");
  EXPECT_EQ(j["parameters"], Json::parse(fmt::format(R"({{"inventory": "{}", "output": "hw.csv", "models": [],
      "pcie_slot": 0, "all_gpus": true, "id_field": "serial", "limit": "{}", "operation_timeout": 30,
      "concurrency": 2}})",
                                                     inv, limit)));
  // The ids of the hosts, in order, are the CSV's rows.
  std::istringstream csv(ReadFile(work_ + "/hw.csv"));
  std::string line;
  std::getline(csv, line);
  Strings rows;
  while (std::getline(csv, line)) rows.push_back(line);
  Strings fromJson;
  const std::vector<int> limited = {1, 3, 4};
  ASSERT_EQ(j["hosts"].size(), limited.size());
  for (size_t i = 0; i < limited.size(); ++i) {
    SCOPED_TRACE(limited[i]);
    const Json& host = j["hosts"][i];
    EXPECT_EQ(host["ip"], ip(fleet, limited[i]));
    EXPECT_EQ(host["status"], "success");
    EXPECT_EQ(host["stage"], kGpuStage);
    // Each id is one of this host's GPUs (unsupported models are skipped).
    std::set<std::string> own;
    for (const auto& g : fleet->FindHost(ip(fleet, limited[i]))->gpus)
      own.insert(g.serial_number.value_or(g.uuid.value_or("")));
    EXPECT_FALSE(host["ids"].empty());
    for (const auto& id : host["ids"]) EXPECT_EQ(own.count(id.get<std::string>()), 1u) << id;
    for (const auto& id : host["ids"]) fromJson.push_back(id.get<std::string>());
  }
  EXPECT_EQ(fromJson, rows);
}

TEST_F(RunSelectionE2E, LimitErrorsStopBeforeAnyHostIsContacted) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 4 is excluded: a limit can't bring it back.
  std::string text =
      inventoryText(ReadFile(fleet->InventoryPath()), {{fmt::format("{}1-{}", fleet->Prefix(), kHosts), {}}});
  text += fmt::format("  excludes:\n    - ip: \"{}\"\n", ip(fleet, 4));
  WriteFile(work_ + "/inv.yml", text);
  fs::permissions(work_ + "/inv.yml", fs::perms::owner_read | fs::perms::owner_write);
  writeLicenses(fleet);
  WriteFile(work_ + "/list.txt", fmt::format("# rack 7\n{}\n\n10.9.9.9\n", ip(fleet, 1)));
  WriteFile(work_ + "/blank.txt", "\n# nothing\n");
  struct Row {
    const char* name;
    std::string limit;
    std::string error;
  };
  const Row rows[] = {
      {"an address outside the inventory", ip(fleet, 1) + ",10.9.9.9",
       "--limit entry '10.9.9.9' matches no host of the inventory"},
      {"an excluded host", ip(fleet, 4),
       fmt::format("--limit entry '{}' matches no host of the inventory", ip(fleet, 4))},
      {"a line of a file", "@list.txt",
       "--limit entry '10.9.9.9' (list.txt line 4) matches no host of the inventory"},
      {"a file without hosts", "@blank.txt", "--limit: blank.txt lists no host"},
      {"a missing file", "@gone.retry",
       "--limit: failed to read the host list: open gone.retry: no such file or directory"},
      {"a bad range", fleet->Prefix() + "3-1",
       fmt::format("--limit: entry 1 is not an address or range ({} bytes, begins \"{}\")",
                   fleet->Prefix().size() + 3, fleet->Prefix().substr(0, 3))},
      {"an empty list", "", "--limit: no host entry given"},
  };
  const auto logBefore = serviceLog(fleet);
  for (const auto& row : rows) {
    for (const char* command : {"collect-hardware-info", "apply-license"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + command);
      Strings args =
          std::string(command) == "apply-license"
              ? Strings{"apply-license", "licenses.csv", "-i", "inv.yml", "--limit", row.limit}
              : Strings{"collect-hardware-info", "-i", "inv.yml", "-o", "hw.csv", "--limit", row.limit};
      auto out = run(args);
      EXPECT_EQ(out.exitCode, 2) << out.out << out.err;
      EXPECT_EQ(out.out, "Error: " + row.error + "\n");
      EXPECT_THAT(ReadFile(work_ + "/logs/app.log"), HasSubstr("\"msg\":\"Invalid host limit\""));
    }
  }
  EXPECT_FALSE(fs::exists(work_ + "/reports"));
  EXPECT_FALSE(fs::exists(work_ + "/hw.csv"));
  EXPECT_EQ(serviceLog(fleet), logBefore);
}

TEST_F(RunSelectionE2E, DryRunsPrintThePlanAndTouchNothing) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto setup = dryRunSetup(fleet);
  writeLicenses(fleet);
  const std::string p = fleet->Prefix();
  const std::string groups = dryRunGroups(fleet, setup.knownHosts);
  const std::string collectPlan = fmt::format(
      "DRY RUN: no host is contacted and no report is written.\n"
      "\n"
      "Command: collect-hardware-info\n"
      // The plan's options in the words of the report's parameters block.
      "  Inventory:     {0}\n"
      "  Output:        hw.csv\n"
      "  GPU Selection: First GPU only per host\n"
      "  Slot Filter:   PCIe Bus ID = 3\n"
      "  Model Filter:  T400, A100\n"
      "  Preferred ID:  uuid\n"
      "  Limit:         none (every host)\n"
      "  Concurrency:   80 hosts at once\n"
      "\n"
      "Hosts: 4\n"
      "  {1}1-4\n"
      "\n{2}",
      setup.inventory, p, groups);
  const std::string applyPlan = fmt::format(
      "DRY RUN: no host is contacted and no report is written.\n"
      "\n"
      "Command: apply-license\n"
      // The report's words, and the licence count once.
      "  Inventory:      {0}\n"
      "  License File:   licenses.csv\n"
      "  Total Licenses: 4\n"
      "  Limit:          {1}1-4\n"
      "  Concurrency:    1 host at a time\n"
      "\n"
      "Hosts: 4\n"
      "  {1}1-4\n"
      "\n{2}",
      setup.inventory, p, groups);
  const auto logBefore = serviceLog(fleet);
  std::map<int, std::optional<std::string>> tokens;
  for (int h = 1; h <= kHosts; ++h) tokens[h] = fleet->Token(ip(fleet, h));

  auto collect = run({"collect-hardware-info", "-i", setup.inventory, "-o", "hw.csv", "-s", "3", "-m",
                      "T400,A100", "--id-field", "uuid", "--dry-run"});
  EXPECT_EQ(collect.exitCode, 0) << collect.err;
  EXPECT_EQ(collect.out, collectPlan);
  auto apply = run({"apply-license", "licenses.csv", "-i", setup.inventory, "--dry-run", "--limit", p + "1-4",
                    "--concurrency", "1"});
  EXPECT_EQ(apply.exitCode, 0) << apply.err;
  EXPECT_EQ(apply.out, applyPlan);
  for (const auto& out : {collect.out, apply.out}) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
  }

  // No report, results, CSV or retry list; the log has the dry runs.
  EXPECT_FALSE(fs::exists(work_ + "/reports"));
  EXPECT_FALSE(fs::exists(work_ + "/hw.csv"));
  std::string log = ReadFile(work_ + "/logs/app.log");
  EXPECT_THAT(
      log,
      HasSubstr("\"msg\":\"Dry run: no host contacted\",\"command\":\"collect-hardware-info\",\"hosts\":4"));
  EXPECT_THAT(log,
              HasSubstr("\"msg\":\"Dry run: no host contacted\",\"command\":\"apply-license\",\"hosts\":4"));
  // The fleet heard nothing: no service request, no new token.
  EXPECT_EQ(serviceLog(fleet), logBefore);
  for (int h = 1; h <= kHosts; ++h) EXPECT_EQ(fleet->Token(ip(fleet, h)), tokens[h]) << h;
}

TEST_F(RunSelectionE2E, DryRunsMakeNoConnectionEvenToListeningHosts) {
  ORVANE_REQUIRE_FLEET(fleet);
  const auto setup = dryRunSetup(fleet);
  writeLicenses(fleet);
  std::vector<std::pair<std::string, uint16_t>> listeners;
  for (int h = 1; h <= kHosts; ++h) {
    listeners.emplace_back(ip(fleet, h), fleet->SshPort());
    listeners.emplace_back(ip(fleet, h), fleet->ApiPort());
  }
  const std::vector<Strings> runs = {
      {"collect-hardware-info", "-i", setup.inventory, "-o", "hw.csv", "--dry-run"},
      {"apply-license", "licenses.csv", "-i", setup.inventory, "--dry-run"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    auto got = runIsolated(args, work_, listeners);
    if (!got.skip.empty()) GTEST_SKIP() << "no fresh network namespace here: " << got.skip;
    EXPECT_EQ(got.exitCode, 0) << got.out;
    EXPECT_THAT(got.out, HasSubstr("DRY RUN: no host is contacted"));
    EXPECT_TRUE(got.connected.empty()) << ::testing::PrintToString(got.connected);
  }
  // The same listeners do see a real run's first dial, so the check can
  // fail. The listener never speaks SSH; a 2 s deadline ends the run.
  const std::string dead = writeInventory(fleet, "dead.yml", {{ip(fleet, 1), {}}});
  std::string text = ReadFile(work_ + "/" + dead);
  WriteFile(work_ + "/" + dead,
            std::regex_replace(text, std::regex("\noperation_timeout: 30\n"), "\noperation_timeout: 2\n"));
  auto real = runIsolated({"collect-hardware-info", "-i", dead, "-o", "hw.csv"}, work_, listeners);
  ASSERT_TRUE(real.skip.empty()) << real.skip;
  EXPECT_EQ(real.exitCode, 1) << real.out;
  EXPECT_THAT(real.connected, ::testing::Contains(fmt::format("{}:{}", ip(fleet, 1), fleet->SshPort())));
}

}  // namespace
}  // namespace orvane::e2e
