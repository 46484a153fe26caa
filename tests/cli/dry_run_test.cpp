/*
 * Feeds hand-built configurations to `DryRunPlan` and checks the lines of text it returns, without
 * running the program or contacting a host. `host` and `scattered` build the inventories, and the
 * plan's lines are either joined into one string for substring checks or matched whole. Each test
 * holds a `PlainColor` while it runs, as colour setting is shared by the whole process. The
 * known_hosts path is one that doesn't exist, so every host counts as having no entry.
 */
#include "cli/internal/dry_run.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "color/color.h"
#include "crypto/crypto.h"
#include "support/files.h"
#include "support/ssh_agent.h"

namespace orvane::cli::internal {
namespace {

using ::testing::HasSubstr;

// Turns colour off for its own lifetime and then puts back the setting it found. It must be
// created before `DryRunPlan` is called: colour codes would break the exact text matches and count
// towards `l.size()`.
class PlainColor {
 public:
  PlainColor() : saved_(color::Enabled()) { color::SetEnabled(false); }
  ~PlainColor() { color::SetEnabled(saved_); }

 private:
  bool saved_;
};

config::InventoryHost host(const std::string& ip, const std::string& password, uint16_t sshPort) {
  config::InventoryHost h;
  h.IP = ip;
  h.SSHUser = "admin";
  h.SSHPassword = password;
  h.SSHPort = sshPort;
  h.APIPort = 50061;
  return h;
}

// 120 hosts in runs of three with gaps, so the ranges and the ssh-keyscan
// lines need several lines; two passwords, two SSH ports.
config::Configuration scattered() {
  config::Configuration cfg;
  cfg.SSHKnownHosts = "/nonexistent/known_hosts";
  cfg.OperationTimeout = 0;
  for (int i = 0; i < 120; ++i) {
    int octet = (i / 3) * 5 + i % 3 + 1;
    std::string ip = fmt::format("10.{}.{}.{}", i < 60 ? 1 : 2, octet / 200, octet % 200 + 1);
    bool second = i >= 60;
    // Password and SSH port change together at i = 60, which makes exactly two settings groups of
    // 60. The first group's password sorts after the second's, so numbering by sorted password
    // would swap the two numbers.
    cfg.Hosts.emplace(ip, host(ip, second ? "A-Secret-77" : "Z-Secret-42", second ? 2222 : 22));
  }
  return cfg;
}

TEST(DryRunPlan, LongListsWrapInsideEightyColumnsAndPasswordsStayHidden) {
  PlainColor plain;
  reporter::RunPlan plan;
  plan.Part = reporter::ApplyPlan{};
  plan.Inventory = "inv.yml";
  auto lines = DryRunPlan(plan, scattered());
  std::string text;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 80u) << l;
    text += l + "\n";
  }
  EXPECT_EQ(text.find("Secret-"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("Hosts: 120\n  10.1.0.2-4, 10.1.0.7-9, "));
  EXPECT_THAT(text, HasSubstr("Settings: 2 groups\n  Group 1: 60 hosts\n"));
  // Two passwords are told apart by number only, in the order the groups
  // use them (not in the passwords' own order).
  const auto group2 = text.find("  Group 2: ");
  // Asserted first because the two comparisons below need a real position to stand for the start
  // of group 2.
  ASSERT_NE(group2, std::string::npos);
  EXPECT_LT(text.find("    Auth:        password ******** (password 1)\n"), group2);
  EXPECT_GT(text.find("    Auth:        password ******** (password 2)\n"), group2);
  EXPECT_THAT(text, HasSubstr("  120 hosts have no entry."));
  // One command per port, continued with a backslash, ending in the file.
  EXPECT_THAT(text, HasSubstr("    ssh-keyscan -p 22 10.1.0.2 10.1.0.3 "));
  EXPECT_THAT(text, HasSubstr("    ssh-keyscan -p 2222 10.2."));
  EXPECT_THAT(text, HasSubstr(" \\\n      10.1."));
  EXPECT_THAT(text, HasSubstr(" >> /nonexistent/known_hosts\n"));
  EXPECT_THAT(text, HasSubstr("Timeouts: operation_timeout none, ssh_connect_timeout 3 s\n"));
  // Every host appears once in the ranges of the plan's host list.
  int keyscanHosts = 0;
  for (const auto& l : lines) {
    // With the third octet always 0, "10." occurs only at the start of an address, so each match
    // is one host. Only command lines and their six-space continuation lines count, not the
    // two-space range list.
    for (size_t at = l.find("10."); at != std::string::npos; at = l.find("10.", at + 1))
      if (l.rfind("    ssh-keyscan", 0) == 0 || l.rfind("      10.", 0) == 0) ++keyscanHosts;
  }
  EXPECT_EQ(keyscanHosts, 120);
}

TEST(DryRunPlan, KeyAndPasswordTogetherAndNoTLSFiles) {
  PlainColor plain;
  config::Configuration cfg;
  cfg.SSHKnownHosts = "/nonexistent/known_hosts";
  auto h = host("10.0.0.1", "pw", 22);
  h.SSHKey = "/keys/id_ed25519";
  cfg.Hosts.emplace(h.IP, h);
  reporter::RunPlan plan;
  auto text = DryRunPlan(plan, cfg);
  EXPECT_THAT(text, ::testing::Contains("    Auth:        key /keys/id_ed25519 + password ********"));
  EXPECT_THAT(text, ::testing::Contains("    TLS CA:      system roots"));
  EXPECT_THAT(text, ::testing::Contains("    Client cert: none"));
  EXPECT_THAT(text, ::testing::Contains("Settings: 1 group"));
  EXPECT_THAT(text,
              ::testing::Contains("  1 host has no entry. Check the key fingerprints, then add them with:"));
}

TEST(DryRunPlan, NamesTheAgentItsKeysAndTheTouchesOfASecurityKey) {
  PlainColor plain;
  testsupport::TempDir dir{"orvane-dry-agent"};
  using testsupport::WireString;
  // The public key blob of a security key in SSH wire format: key type, 32 bytes of public key,
  // then the application string. The key bytes are filler, since nothing is signed with them.
  const std::string token =
      WireString("sk-ssh-ed25519@openssh.com") + WireString(std::string(32, 't')) + WireString("ssh:");
  auto agent = testsupport::ScriptedAgent::Start(dir.Path() + "/agent.sock", {{token, "yubikey"}});
  ASSERT_TRUE(agent) << agent.error().message();
  config::Configuration cfg;
  cfg.SSHKnownHosts = "/nonexistent/known_hosts";
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    auto h = host(ip, "pw", 22);
    h.SSHAgent = (*agent)->Socket();
    cfg.Hosts.emplace(h.IP, h);
  }
  reporter::RunPlan plan;
  auto lines = DryRunPlan(plan, cfg);
  std::string text;
  for (const auto& l : lines) {
    // Only a line with the socket's path may run longer.
    if (l.find((*agent)->Socket()) == std::string::npos) {
      EXPECT_LE(l.size(), 80u) << l;
    }
    text += l + "\n";
  }
  EXPECT_THAT(text,
              HasSubstr(fmt::format("    Auth:        agent {} + password ********\n", (*agent)->Socket())));
  EXPECT_THAT(text,
              HasSubstr(fmt::format("Agents: 1\n  {}\n    3 logins:\n      10.0.0.1-3\n"
                                    "    offer every key of the agent:\n      ED25519-SK {} (yubikey)\n",
                                    (*agent)->Socket(), crypto::Fingerprint(token))));
  EXPECT_THAT(text, HasSubstr("    A security key: each of the 3 logins asks the token for a touch,\n"
                              "    one at a time, unless the key was made with no-touch-required.\n"));
  EXPECT_EQ((*agent)->SignRequests(), 0) << "a dry run signs nothing";
}

}  // namespace
}  // namespace orvane::cli::internal
