// Logins and sudo as real fleets have them: a server that takes passwords
// only through keyboard-interactive, dropbear, a German locale and sudo in
// many settings, each with the right and a wrong password; and hosts that
// refuse the terminal or the command, each named by its own reason.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Host n is entry n.
constexpr const char* kFleetFile = R"({"hosts": [
  {}, {"faults": ["kbd-only"]}, {"faults": ["dropbear"]}, {"faults": ["locale-de"]},
  {"faults": ["sudo-insults"]}, {"faults": ["sudo-badpass"]}, {"faults": ["sudo-tries1"]},
  {"faults": ["sudo-pwfeedback"]}, {"faults": ["sudo-lecture"]}, {"faults": ["sudo-requiretty"]},
  {"faults": ["sudo-use-pty"]}, {"faults": ["sudo-no-use-pty"]}, {"faults": ["sudo-nopasswd"]},
  {"faults": ["sudo-timestamp"]}, {"faults": ["dropbear", "sudo-insults"]},
  {"faults": ["locale-de", "sudo-use-pty"]},
  {"faults": ["no-tty"]}, {"faults": ["exec-refused"]}
]})";
// Hosts 1 to 16 log in and run sudo, each its own way; 17 and 18 refuse the
// terminal and the command.
constexpr int kHosts = 16;
constexpr int kNoTTY = 17;
constexpr int kExecRefused = 18;
constexpr int kKbdOnly = 2;
constexpr int kNoPasswd = 13;
const std::vector<int> kGerman = {4, 16};

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kExecRefused, .fleet_json = kFleetFile}));

const std::string kNoToken =
    "failed to get token, please check if Kelmora™ is installed on the target machine and the user has "
    "proper permissions to access it";
const std::string kCmd = "failed to execute Kelmora™ service command: ";

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// The --limit of the hosts that log in and run sudo.
std::string loginHosts(const testsupport::Fleet* fleet) { return fleet->Prefix() + "1-16"; }

// The login user of each host: the fleet's, or the host's own where it has
// sudo settings of its own.
std::string userOf(const testsupport::Fleet* fleet, int n) {
  std::ifstream in(fleet->StateDir() + "/users.txt");
  for (std::string host, user; in >> host >> user;) {
    if (host == ip(fleet, n)) return user;
  }
  return fleet->User();
}

// Lines of the fleet's SSH server logs that record a refused login.
int refusedLoginLines(const testsupport::Fleet* fleet) {
  return fleet->ServerLogLines(
      [](const std::string& line) {
        return line.find("Failed ") != std::string::npos ||
               line.find("Authentication failure") != std::string::npos ||
               line.find("Bad password") != std::string::npos;
      },
      /*withDropbear=*/true);
}

class LoginAndSudo : public ::testing::Test {
 protected:
  RunOutput run(const std::vector<std::string>& args) { return RunBinary(args, {.cwd = work_.Path()}); }
  std::string inventory(const testsupport::Fleet* fleet, const std::string& name,
                        const std::map<std::string, std::string>& overrides) {
    auto path = fleet->WriteInventory(name, overrides);
    EXPECT_TRUE(path) << path.error();
    return path ? *path : "";
  }

  TempDir work_{"orvane-login"};
};

TEST_F(LoginAndSudo, EveryKindOfHostGivesItsTokenWithTheRightPassword) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    const char* name;
    std::map<std::string, std::string> overrides;
  };
  // With the key, the keyboard-interactive host still logs in with the
  // password, the only method it offers; without it every host does.
  const Row rows[] = {{"key, then the password", {}}, {"password only", {{"ssh_key", "\"\""}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string inv =
        inventory(fleet, std::string("right-") + (row.overrides.empty() ? "key" : "pw"), row.overrides);
    RunOutput out = run({"collect-hardware-info", "-i", inv, "-o", work_.File("gpus.csv"), "--all", "--limit",
                         loginHosts(fleet)});
    EXPECT_EQ(out.exitCode, 0) << out.out;
    std::vector<HostExpect> expect;
    for (int h = 1; h <= kHosts; ++h) expect.push_back({h, "", kTokenStage, "OK", ""});
    ExpectHostLines(fleet, ParseHostLines(out.out), expect);
  }
}

TEST_F(LoginAndSudo, AWrongSudoPasswordEndsEveryHostInSecondsWithItsCause) {
  ORVANE_REQUIRE_FLEET(fleet);
  // The key logs in everywhere but on the keyboard-interactive host; the
  // password is wrong for sudo.
  const std::string inv = inventory(fleet, "wrong-sudo", {{"ssh_password", "\"Wrong-sudo-Passw0rd\""}});
  const std::string licences = work_.Write("licences.csv", "GPU Serial Number/UUID,License Key\nX1,K1\n");
  const int refusedBefore = refusedLoginLines(fleet);

  RunOutput out = run({"apply-license", licences, "-i", inv, "--limit", loginHosts(fleet)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // Without the end of input on sudo's second prompt, the translated and
  // customised hosts would hold the run to its 30 s deadline.
  EXPECT_LT(out.elapsed, 15s) << out.out;

  std::vector<HostExpect> expect;
  for (int h = 1; h <= kHosts; ++h) {
    if (h == kKbdOnly) {
      expect.push_back({h, "kbd-only", kTokenStage, "FAILED",
                        kCmd + "authentication failed: the server offers keyboard-interactive; tried "
                               "keyboard-interactive (password refused)"});
    } else if (h == kNoPasswd) {
      expect.push_back({h, "sudo-nopasswd", kTokenStage, "OK", ""});
    } else if (std::find(kGerman.begin(), kGerman.end(), h) != kGerman.end()) {
      expect.push_back({h, "locale-de", kTokenStage, "FAILED",
                        kNoToken + "; the command exited with status 1: \"sudo: 1 Fehlversuch bei der "
                                   "Passwort-Eingabe\""});
    } else {
      expect.push_back({h, "sudo variant", kTokenStage, "FAILED",
                        kNoToken + "; sudo refused the password for user \"" + userOf(fleet, h) + "\""});
    }
  }
  ExpectHostLines(fleet, ParseHostLines(out.out), expect);

  // The log has the same reasons.
  const std::string log = ReadFile(work_.File("logs/app.log"));
  EXPECT_THAT(log, HasSubstr("sudo: 1 Fehlversuch bei der Passwort-Eingabe"));
  EXPECT_THAT(log, HasSubstr("sudo refused the password for user"));
  // One password try on the keyboard-interactive host, and no other login
  // refused: the password is never sent twice.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(refusedLoginLines(fleet) - refusedBefore, 1);
}

TEST_F(LoginAndSudo, AWrongLoginPasswordNamesTheMethodsTried) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv =
      inventory(fleet, "wrong-login", {{"ssh_password", "\"Wrong-login-Passw0rd\""}, {"ssh_key", "\"\""}});
  const int refusedBefore = refusedLoginLines(fleet);
  RunOutput out = run({"apply-license", work_.Write("l.csv", "GPU Serial Number/UUID,License Key\nX1,K1\n"),
                       "-i", inv, "--limit", ip(fleet, 1) + "," + ip(fleet, 2) + "," + ip(fleet, 3)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  ExpectHostLines(
      fleet, ParseHostLines(out.out),
      {
          {1, "sshd", kTokenStage, "FAILED",
           kCmd + "authentication failed: the server offers publickey, password; tried password (refused)"},
          {2, "kbd-only", kTokenStage, "FAILED",
           kCmd + "authentication failed: the server offers keyboard-interactive; tried keyboard-interactive "
                  "(password refused)"},
          {3, "dropbear", kTokenStage, "FAILED",
           kCmd + "authentication failed: the server offers publickey, password; tried password (refused)"},
      });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(refusedLoginLines(fleet) - refusedBefore, 3);
}

// The password goes out right behind the command: a host that refuses the
// terminal still fails with the terminal's reason, and one whose forced
// command exits at once with the command's, beside a host that is served.
TEST_F(LoginAndSudo, ARefusedTerminalAndARefusedCommandKeepTheirReasons) {
  ORVANE_REQUIRE_FLEET(fleet);
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "key" : "password");
    std::map<std::string, std::string> overrides;
    if (!withKey) overrides["ssh_key"] = "\"\"";
    const std::string inv = inventory(fleet, withKey ? "refusing-key" : "refusing-pw", overrides);
    const sim::Host* served = fleet->FindHost(ip(fleet, 1));
    ASSERT_TRUE(served != nullptr && !served->gpus.empty());
    const auto& gpu = served->gpus[0];
    const std::string list =
        work_.Write("r.csv", "GPU Serial Number/UUID,License Key\n" +
                                 gpu.serial_number.value_or(gpu.uuid.value_or("")) + ",LIC-1-K3Y\n");
    RunOutput out = run({"apply-license", list, "-i", inv, "--limit",
                         ip(fleet, 1) + "," + ip(fleet, kNoTTY) + "," + ip(fleet, kExecRefused)});
    EXPECT_EQ(out.exitCode, 1) << out.out;
    ExpectHostLines(fleet, ParseHostLines(out.out),
                    {
                        {kNoTTY, "no-tty", kTokenStage, "FAILED",
                         kCmd + "failed to request pseudo-terminal: Channel request pty-req failed"},
                        {kExecRefused, "exec-refused", kTokenStage, "FAILED",
                         kNoToken + "; the command exited with status 1"},
                        {1, "healthy", kApplyStage, "OK", ""},
                    });
    EXPECT_THAT(out.out, Not(HasSubstr(fleet->Password())));
  }
}

TEST_F(LoginAndSudo, AKeyOthersCanReadIsNamedOnceAndStillUsed) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string key = work_.File("shared_key");
  fs::copy_file(fleet->KeyPath(), key);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const std::string inv = inventory(fleet, "readable-key", {{"ssh_key", "\"" + key + "\""}});
  const std::string warning = "Warning: private key " + key +
                              " is readable by group or others (mode 0644), which OpenSSH refuses; run: "
                              "chmod 600 " +
                              key;
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "run");
    std::vector<std::string> args = {
        "collect-hardware-info",          "-i", inv, "-o", work_.File("k.csv"), "--limit",
        ip(fleet, 1) + "," + ip(fleet, 3)};
    if (dryRun) args.push_back("--dry-run");
    RunOutput out = run(args);
    EXPECT_EQ(out.exitCode, 0) << out.out;
    EXPECT_EQ(CountLines(out.out, warning), 1) << out.out;
  }
}

}  // namespace
}  // namespace orvane::e2e
