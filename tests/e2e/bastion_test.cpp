// Hosts behind a bastion: the fleet's hosts refuse every connection that
// does not come through the fleet's jump host (a real sshd), and the
// program reaches them all through one login to it.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Hosts 1-6 are healthy; 7 refuses connections, 8 drops every SYN, 9's
// management command takes 30 s before it says anything, and 10's prints
// 256 MiB before its token.
constexpr int kHealthy = 6;
constexpr int kRefuse = 7;
constexpr int kDropSyn = 8;
constexpr int kSlow = 9;
// Also the highest host number, which forwarded() uses as the bound of its loop.
constexpr int kFlood = 10;
// A host's number is its place in this array, counted from 1, so the six empty entries are the
// healthy hosts. The constants above must be changed together with it.
constexpr const char* kFleetFile = R"({"hosts": [
  {}, {}, {}, {}, {}, {},
  {"faults": ["refuse"]}, {"faults": ["drop-syn"]}, {"faults": ["mgr-slow:30"]},
  {"faults": ["mgr-flood:256"]}
]})";

// The host count must match the ten entries of the fleet file. The bastion starts in mode "on",
// and tests that restart it in another mode or kill it put it back for those that follow.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 10, .fleet_json = kFleetFile, .bastion = "on"}));

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

std::vector<int> healthy() {
  std::vector<int> hosts;
  for (int h = 1; h <= kHealthy; ++h) hosts.push_back(h);
  return hosts;
}

// The start of every failure reason at the token stage that is compared here. Most of these tests
// compare the whole reason and not a part, so the text after it must match to the letter.
const std::string kCommand = "failed to execute Kelmora™ service command: ";

class Bastion : public ::testing::Test {
 protected:
  // The fleet's inventory with the hosts and the bastion's login as given:
  // `bastionAuth` holds its ssh_key and ssh_password lines.
  std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                        const std::vector<int>& hosts, const std::string& bastionAuth,
                        const std::string& defaultBastion = "sim") {
    // The arguments are numbered because two are used twice: {0} is the user and {3} the SSH port,
    // for both the hosts and the bastion. {8} falls inside the entry of sim, so the lines passed
    // in bastionAuth need an indent of four spaces and a line end. An empty defaultBastion still
    // defines sim but sends no host through it.
    std::string text = fmt::format(
        "ssh_user: \"{0}\"\nssh_password: \"{1}\"\nssh_key: \"{2}\"\nssh_port: {3}\nssh_known_hosts: "
        "\"{4}\"\n"
        "api_port: {5}\ntls_ca: \"{6}\"\noperation_timeout: 40\n"
        "ssh_bastions:\n  sim:\n    host: \"{7}\"\n    ssh_port: {3}\n    ssh_user: \"{0}\"\n{8}"
        "ssh_bastion: \"{9}\"\nhosts:\n  includes:\n",
        fleet->User(), fleet->Password(), fleet->KeyPath(), fleet->SshPort(), fleet->KnownHostsPath(),
        fleet->ApiPort(), fleet->CaPath(), fleet->BastionIP(), bastionAuth, defaultBastion);
    for (int h : hosts) text += fmt::format("    - ip: \"{}\"\n", ip(fleet, h));
    const std::string path = work_ + "/" + name + ".yml";
    WriteFile(path, text);
    return path;
  }
  std::string withKey(const testsupport::Fleet* fleet) {
    return fmt::format("    ssh_key: \"{}\"\n", fleet->KeyPath());
  }

  // One key for the first GPU of each host.
  std::string licenceList(const testsupport::Fleet* fleet) {
    std::string list = "GPU Serial Number/UUID,License Key\n";
    // Covers the whole fleet and not only the hosts of the inventory, so one list serves every
    // test.
    for (const sim::Host& host : fleet->Hosts()) {
      if (host.gpus.empty()) continue;
      const auto& gpu = host.gpus.front();
      // The serial number identifies the GPU if it has one, otherwise the UUID.
      std::string id = gpu.serial_number.value_or(gpu.uuid.value_or(""));
      list += id + "," + fmt::format("LIC-{}-{}", host.ip, id) + "\n";
    }
    const std::string path = work_ + "/licences.csv";
    WriteFile(path, list);
    return path;
  }

  RunOutput run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.cwd = work_;
    return RunBinary(args, options);
  }

  // Logins the bastion accepted so far.
  static size_t logins(const testsupport::Fleet* fleet) {
    // Counts since the log began, earlier tests included, so compare the values before and after a
    // run.
    return CountOf(ReadFile(fleet->BastionLog()), "Accepted ");
  }

  // Established TCP connections to the hosts' SSH and service ports: the
  // bastion's forwarded ones while it holds any.
  static int forwarded(const testsupport::Fleet* fleet) {
    // -H drops the header, -t keeps to TCP and -n prints numeric ports, without which the search
    // for address and port would miss those that have a service name.
    auto out = testsupport::RunProgram({"ss", "-Htn", "state", "established"});
    int n = 0;
    for (int h = 1; h <= kFlood; ++h) {
      for (uint16_t port : {fleet->SshPort(), fleet->ApiPort()}) {
        // The blanks on both sides make the match exact: without the last one, port 22 would also
        // be found in port 2222. Either address column of a line can match, so one connection may
        // count more than once; callers only ask whether the result is zero.
        n += static_cast<int>(CountOf(out.out, fmt::format(" {}:{} ", ip(fleet, h), port)));
      }
    }
    return n;
  }
  static void expectNoForwardedConnection(const testsupport::Fleet* fleet) {
    int left = forwarded(fleet);
    // Sockets may take a moment to close after the program ends, so this polls for up to 40 times
    // 50 ms, 2 seconds, before it reports a leak.
    for (int i = 0; i < 40 && left > 0; ++i) {
      std::this_thread::sleep_for(50ms);
      left = forwarded(fleet);
    }
    EXPECT_EQ(left, 0) << "connections to the hosts are left open";
  }

  // Declared before work_, whose initializer reads it.
  TempDir dir_{"orvane-bastion"};
  const std::string work_ = dir_.Path();
};

TEST_F(Bastion, ADirectDialFailsSoTheSuccessProvesThePath) {
  ORVANE_REQUIRE_FLEET(fleet);
  // The last argument is empty, so host 1 is dialled directly although it is healthy. If this
  // login succeeded, the other tests would prove nothing about the way through the bastion.
  RunOutput out = run({"collect-hardware-info", "-i", inventory(fleet, "direct", {1}, withKey(fleet), ""),
                       "-o", work_ + "/direct.csv"});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto line = FindHostLine(ParseHostLines(out.out), kTokenStage, ip(fleet, 1));
  ASSERT_TRUE(line) << out.out;
  EXPECT_EQ(line->reason,
            kCommand + "connection refused: host may be down or SSH service not running (after 4 attempts)");
}

TEST_F(Bastion, EveryHealthyHostIsCollectedAndLicensedThroughOneLogin) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = inventory(fleet, "healthy", healthy(), withKey(fleet));
  size_t before = logins(fleet);
  RunOutput collected = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/gpus.csv"});
  EXPECT_EQ(collected.exitCode, 0) << collected.out;
  EXPECT_THAT(collected.out, HasSubstr(fmt::format("success={} failed=0", kHealthy)));
  // Six hosts, yet only one more login: they share a single connection to the bastion.
  EXPECT_EQ(logins(fleet), before + 1);
  expectNoForwardedConnection(fleet);

  // Read again, because the first run has already raised the count.
  before = logins(fleet);
  RunOutput applied = run({"apply-license", licenceList(fleet), "-i", inv});
  EXPECT_EQ(applied.exitCode, 0) << applied.out;
  for (int h : healthy()) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto got = FindHostLine(ParseHostLines(applied.out), kApplyStage, ip(fleet, h));
    ASSERT_TRUE(got) << applied.out;
    EXPECT_EQ(got->status, "OK") << got->reason;
  }
  EXPECT_EQ(logins(fleet), before + 1);
  expectNoForwardedConnection(fleet);
  // The run's records name the bastion.
  auto reports = ReportsWith(work_, "apply-license");
  // The directory is new for each test, so the only report on apply-license is the one from the
  // run above.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(ReadFile(reports.back()),
              HasSubstr(fmt::format("  Bastion: sim ({}:{}): ", fleet->BastionIP(), fleet->SshPort())));
}

TEST_F(Bastion, AHostThatCanNotBeReachedBehindTheBastionSaysSoWithinItsBound) {
  ORVANE_REQUIRE_FLEET(fleet);
  RunOutput out = run({"apply-license", licenceList(fleet), "-i",
                       inventory(fleet, "faults", {1, kRefuse, kDropSyn}, withKey(fleet))});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto lines = ParseHostLines(out.out);
  // Both reasons name the bastion and the four attempts, so that a reader can tell a host which
  // fails behind the bastion from a bastion that fails itself.
  const std::pair<int, std::string> expected[] = {
      {kRefuse,
       "connection refused: host may be down or SSH service not running (through the bastion sim, after 4 "
       "attempts)"},
      {kDropSyn, "connection timeout: host unreachable (through the bastion sim, after 4 attempts)"},
  };
  for (const auto& [host, reason] : expected) {
    auto got = FindHostLine(lines, kTokenStage, ip(fleet, host));
    ASSERT_TRUE(got) << out.out;
    EXPECT_EQ(got->status, "FAILED");
    EXPECT_EQ(got->reason, kCommand + reason);
  }
  // A host that succeeds is looked up at the apply stage, and one that fails at the token stage,
  // where it stopped.
  auto good = FindHostLine(lines, kApplyStage, ip(fleet, 1));
  ASSERT_TRUE(good) << out.out;
  EXPECT_EQ(good->status, "OK");
  // Four channel opens of 3 s and three pauses, not the bastion kernel's
  // two minutes of SYNs.
  EXPECT_LT(out.elapsed, 30s);
}

TEST_F(Bastion, AHostThatFloodsItsChannelDoesNotHoldUpTheOthers) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::vector<int> hosts = healthy();
  // The flooding host shares the connection to the bastion with the six healthy ones. If its
  // unread output blocked that connection, they would stall with it.
  hosts.push_back(kFlood);
  RunOutput out =
      run({"apply-license", licenceList(fleet), "-i", inventory(fleet, "flood", hosts, withKey(fleet))});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto lines = ParseHostLines(out.out);
  auto flood = FindHostLine(lines, kTokenStage, ip(fleet, kFlood));
  ASSERT_TRUE(flood) << out.out;
  // The host prints 256 MiB before its token, so the 1 MiB limit on command output ends the
  // command long before the token comes.
  EXPECT_EQ(flood->reason, kCommand + "sudo command output exceeds 1 MiB");
  for (int h : healthy()) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto got = FindHostLine(lines, kApplyStage, ip(fleet, h));
    ASSERT_TRUE(got) << out.out;
    EXPECT_EQ(got->status, "OK") << got->reason;
  }
  expectNoForwardedConnection(fleet);
}

TEST_F(Bastion, AWrongBastionPasswordFailsEveryHostWithOneFailedLogin) {
  ORVANE_REQUIRE_FLEET(fleet);
  const int failedBefore = static_cast<int>(CountOf(ReadFile(fleet->BastionLog()), "Failed password"));
  // The bastion gets a password and no key, so there is just one method to try and the reason
  // lists only that one.
  RunOutput out = run({"apply-license", licenceList(fleet), "-i",
                       inventory(fleet, "wrongpw", healthy(), "    ssh_password: \"wrong\"\n")});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  const std::string reason = fmt::format(
      "{}the bastion sim ({}:{}): authentication failed: the server offers publickey, password; tried "
      "password "
      "(refused)",
      kCommand, fleet->BastionIP(), fleet->SshPort());
  auto lines = ParseHostLines(out.out);
  auto first = FindHostLine(lines, kTokenStage, ip(fleet, 1));
  ASSERT_TRUE(first) << out.out;
  EXPECT_EQ(first->reason, reason);
  // Six hosts wait on this login, but it is tried once: a refused password is not repeated for
  // each host.
  EXPECT_EQ(static_cast<int>(CountOf(ReadFile(fleet->BastionLog()), "Failed password")), failedBefore + 1);
}

TEST_F(Bastion, EachBastionSettingGivesItsOutcome) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    const char* modes;
    // The second host's outcome; the first always succeeds but where
    // forwarding is off.
    bool firstOK;
    // Either "OK" or the complete reason expected for host 2.
    std::string second;
  };
  const std::string prohibited =
      kCommand +
      fmt::format("the bastion sim ({}:{}) refuses to forward to {}:{} (AllowTcpForwarding, PermitOpen)",
                  fleet->BastionIP(), fleet->SshPort(), ip(fleet, 2), fleet->SshPort());
  // "no-forwarding" stops host 1 as well, while "permit-open-first" lets it through and refuses
  // host 2 with the same words. The last two rows set tight limits on sessions and on pending
  // logins, and the run must still succeed within them.
  const Row rows[] = {
      {"no-forwarding", false, prohibited},
      {"permit-open-first", true, prohibited},
      {"max-sessions-1", true, "OK"},
      {"max-startups-1", true, "OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.modes);
    ASSERT_FALSE(fleet->RestartBastion(row.modes));
    // Taken after the restart, so that the difference covers this row's run alone.
    const size_t before = logins(fleet);
    RunOutput out = run({"apply-license", licenceList(fleet), "-i",
                         inventory(fleet, row.modes, {1, 2, 3, 4, 5, 6}, withKey(fleet))});
    auto lines = ParseHostLines(out.out);
    auto first = FindHostLine(lines, row.firstOK ? kApplyStage : kTokenStage, ip(fleet, 1));
    ASSERT_TRUE(first) << out.out;
    EXPECT_EQ(first->status, row.firstOK ? "OK" : "FAILED") << first->reason;
    if (row.second == "OK") {
      // One failed host would make the exit code 1, so 0 vouches for all six without looking at
      // their lines.
      EXPECT_EQ(out.exitCode, 0) << out.out;
    } else {
      auto second = FindHostLine(lines, kTokenStage, ip(fleet, 2));
      ASSERT_TRUE(second) << out.out;
      EXPECT_EQ(second->reason, row.second);
      // Refused forwarding is final: no dial series.
      EXPECT_LT(out.elapsed, 8s);
    }
    // Holds for the refusing modes too: the login itself succeeds there, and only the forwarding
    // is turned down.
    EXPECT_EQ(logins(fleet), before + 1);
  }
  // The fleet outlives this test, so the normal mode has to be restored for the ones after it.
  ASSERT_FALSE(fleet->RestartBastion("on"));
}

TEST_F(Bastion, ABastionLostMidRunEndsEveryHostInFlightAtOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  RunOptions options;
  std::thread killer;
  std::chrono::steady_clock::time_point killed;
  // The wait runs on a thread of its own so that the callback returns at once.
  options.onStarted = [&](int) {
    killer = std::thread([&] {
      // After 3 seconds host 9 is still inside its 30 second command and host 7 is still being
      // dialled, so both are in flight when the bastion goes.
      std::this_thread::sleep_for(3s);
      killed = std::chrono::steady_clock::now();
      (void)fleet->KillBastion();
    });
  };
  RunOutput out = run({"apply-license", licenceList(fleet), "-i",
                       inventory(fleet, "lost", {1, 2, kRefuse, kSlow}, withKey(fleet))},
                      options);
  const auto ended = std::chrono::steady_clock::now();
  // The join has to come before `killed` is read, since the other thread writes it, and before any
  // ASSERT that could return: destroying a thread that was not joined ends the whole process.
  killer.join();
  ASSERT_FALSE(fleet->RestartBastion("on"));
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto lines = ParseHostLines(out.out);
  // Hosts 1 and 2 are left out, because they are healthy and may have finished before the kill.
  for (int h : {kRefuse, kSlow}) {
    auto got = FindHostLine(lines, kTokenStage, ip(fleet, h));
    ASSERT_TRUE(got) << out.out;
    EXPECT_EQ(got->reason, kCommand + "connection to the bastion sim lost");
  }
  // Measured from the kill and not from the start. Waiting for host 9's command would take far
  // longer than 2 seconds.
  EXPECT_LT(ended - killed, 2s) << out.out;
  auto reports = ReportsWith(work_, "apply-license");
  ASSERT_EQ(reports.size(), 1u);
  std::string retry = reports.front();
  // The retry file has the report's name with the last four characters, the extension, replaced by
  // ".retry". The lost host must be listed in it.
  retry.replace(retry.size() - 4, 4, ".retry");
  EXPECT_THAT(ReadFile(retry), HasSubstr(ip(fleet, kSlow)));
}

TEST_F(Bastion, AnInterruptThroughTheBastionLeavesNoForwardedConnection) {
  ORVANE_REQUIRE_FLEET(fleet);
  RunOptions options;
  // By then host 9 is in the middle of its slow command, so a forwarded connection is open when
  // the interrupt arrives.
  options.interruptAfter = 3s;
  RunOutput out = run({"collect-hardware-info", "-i",
                       inventory(fleet, "interrupt", {1, kSlow}, withKey(fleet)), "-o", work_ + "/x.csv"},
                      options);
  EXPECT_NE(out.exitCode, 0) << out.out;
  EXPECT_LT(out.elapsed, 6s) << out.out;
  expectNoForwardedConnection(fleet);
}

TEST_F(Bastion, TheBastionAndTheHostsTakeTheAgentKey) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto agent = TestAgent::Start(work_ + "/agent.sock");
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_FALSE((*agent)->Add(fleet->KeyPath()));
  // Serves twice: indented inside the entry of the bastion, and as it stands at the top level for
  // the hosts.
  const std::string useAgent = fmt::format("ssh_agent: \"{}\"\n", (*agent)->Socket());
  // Neither the bastion nor the hosts name a key file.
  std::string text = ReadFile(inventory(fleet, "agent", healthy(), "    " + useAgent));
  const std::string keyLine = fmt::format("ssh_key: \"{}\"\n", fleet->KeyPath());
  // The bastion's entry already uses the agent, so the only key line left is the one for the
  // hosts. The check below confirms that none remains.
  text.replace(text.find(keyLine), keyLine.size(), useAgent);
  ASSERT_EQ(text.find(keyLine), std::string::npos);
  const std::string path = work_ + "/agent-only.yml";
  WriteFile(path, text);
  // Counts publickey logins alone, so a login to the bastion by password would not satisfy the
  // test.
  const size_t before = CountOf(ReadFile(fleet->BastionLog()), "Accepted publickey");
  RunOutput out = run({"collect-hardware-info", "-i", path, "-o", work_ + "/agent.csv"});
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_THAT(out.out, HasSubstr(fmt::format("success={} failed=0", kHealthy)));
  EXPECT_EQ(CountOf(ReadFile(fleet->BastionLog()), "Accepted publickey"), before + 1);
  expectNoForwardedConnection(fleet);
}

TEST_F(Bastion, TheDryRunShowsTheBastion) {
  ORVANE_REQUIRE_FLEET(fleet);
  RunOutput out = run({"collect-hardware-info", "-i", inventory(fleet, "dry", healthy(), withKey(fleet)),
                       "-o", work_ + "/x.csv", "--dry-run"});
  EXPECT_EQ(out.exitCode, 0) << out.out;
  // The blanks and the line end are part of the match, so a change in the layout of the dry run
  // shows up here.
  EXPECT_THAT(out.out, HasSubstr("    Bastion:     sim\n"));
  EXPECT_THAT(out.out, HasSubstr(fmt::format("  sim: {} port {}, user {}, auth key {}\n", fleet->BastionIP(),
                                             fleet->SshPort(), fleet->User(), fleet->KeyPath())));
  EXPECT_THAT(out.out, HasSubstr("(its key is known)"));
}

}  // namespace
}  // namespace orvane::e2e
