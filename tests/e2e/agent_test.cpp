// Logins with keys held by a real ssh-agent: the tool offers only the key it
// is told to, bounds every signature by the run, and asks the agent for one
// signature at a time.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e.h"
#include "support/keys.h"

namespace orvane::e2e {
namespace {

// Only the test of serial signatures uses all of them; the others log in to the first 1 to 10
// hosts.
constexpr int kHosts = 50;

// Registered during static initialization, so that it is in place before the tests run; GoogleTest
// owns and deletes the object. The tests count "Failed publickey" lines, which sshd may leave out
// at its default log level, hence VERBOSE.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = kHosts, .sshd_log_level = "VERBOSE"}));

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

class Agent : public ::testing::Test {
 protected:
  // The fleet's inventory for hosts 1 to `hosts`, logging in through the
  // agent at `socket`; `pin` is the ssh_key line's file (none: no line).
  std::string inventory(const testsupport::Fleet* fleet, const std::string& name, const std::string& socket,
                        const std::string& pin, int hosts, int timeout = 40) {
    // The working password is always written next to the agent, so a login whose key is refused
    // could still succeed by password. Tests that care about the key therefore look at the sshd
    // logs or spoil the password.
    std::string text = fmt::format(
        "ssh_user: \"{}\"\nssh_password: \"{}\"\nssh_agent: \"{}\"\nssh_port: {}\nssh_known_hosts: \"{}\"\n"
        "api_port: {}\ntls_ca: \"{}\"\noperation_timeout: {}\n",
        fleet->User(), fleet->Password(), socket, fleet->SshPort(), fleet->KnownHostsPath(), fleet->ApiPort(),
        fleet->CaPath(), timeout);
    if (!pin.empty()) text += fmt::format("ssh_key: \"{}\"\n", pin);
    // The hosts are one range: with `hosts` at 10 it runs from the prefix with 1 to the prefix
    // with 10.
    text += fmt::format("hosts:\n  includes:\n    - ip: \"{}1-{}\"\n", fleet->Prefix(), hosts);
    const std::string path = work_ + "/" + name + ".yml";
    WriteFile(path, text);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Returns null when the agent does not start, after recording the failure. ASSERT macros can't
  // be used in a function that returns a value, so each caller asserts on the pointer itself. The
  // pointer must be kept for as long as the run needs the socket.
  std::unique_ptr<TestAgent> agent(const std::string& name, const std::string& askpass = "") {
    auto started = TestAgent::Start(work_ + "/" + name + ".sock", askpass);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // A fresh key pair that no host accepts.
  std::string decoy(const std::string& name) {
    // Gives the path of the private key, or an empty string on failure; the public half is found
    // by adding ".pub".
    auto key = testsupport::MakeKeyPair(work_, name);
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : "";
  }

  // The options are taken by value, so setting cwd leaves the caller's copy alone. Each run in a
  // test writes to the same gpus.csv.
  RunOutput collect(const std::string& inventoryPath, RunOptions options = {}) {
    options.cwd = work_;
    return RunBinary({"collect-hardware-info", "-i", inventoryPath, "-o", work_ + "/gpus.csv"}, options);
  }

  // Lines of the hosts' sshd logs with the text, all told.
  static int logLines(const testsupport::Fleet* fleet, const std::string& text) {
    // The fleet is shared by all tests of the program, so the count includes lines from earlier
    // tests. Take it before and after a run and compare the difference.
    return fleet->ServerLogLines(
        [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Must stay above work_, which is initialized from it: members are initialized in the order of
  // their declaration.
  TempDir dir_{"orvane-agent"};
  const std::string work_ = dir_.Path();
};

TEST_F(Agent, AKeyOnlyInTheAgentLogsInEveryHostWithOneAttemptEach) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("only");
  ASSERT_TRUE(a);
  // Add returns an error if there is one, so a false result means the key was added.
  ASSERT_FALSE(a->Add(fleet->KeyPath()));
  const int accepted = logLines(fleet, "Accepted publickey");
  const int failed = logLines(fleet, "Failed publickey");
  // No pin is given: with a single key in the agent there is nothing to choose between.
  RunOutput out = collect(inventory(fleet, "only", a->Socket(), "", 10));
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_THAT(out.out, HasSubstr("success=10 failed=0"));
  // Ten hosts must give exactly ten accepted keys and no refused one, so each host saw a single
  // attempt.
  EXPECT_EQ(logLines(fleet, "Accepted publickey") - accepted, 10);
  EXPECT_EQ(logLines(fleet, "Failed publickey") - failed, 0);
  EXPECT_EQ(logLines(fleet, "Failed password"), 0);
}

TEST_F(Agent, DecoysBeforeTheRightKeyNeedAPinAndWithItEachHostIsTriedOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("decoys");
  ASSERT_TRUE(a);
  // The decoys go in first so that the right key is the eighth. Offering the keys in turn would
  // mean seven refusals before it, more than the six attempts OpenSSH allows on a connection by
  // default.
  for (int i = 1; i <= 7; ++i) ASSERT_FALSE(a->Add(decoy(fmt::format("decoy{}", i))));
  ASSERT_FALSE(a->Add(fleet->KeyPath()));

  // Compared after the refused run to show that the choice of key is settled before any host is
  // dialled.
  const int connections = logLines(fleet, "Connection from");
  RunOutput refused = collect(inventory(fleet, "unpinned", a->Socket(), "", 10));
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr(fmt::format("the agent at {} holds 8 keys", a->Socket())));
  EXPECT_THAT(refused.out, HasSubstr("name the one to use by its public key file, as ssh_key:"));
  EXPECT_EQ(logLines(fleet, "Connection from"), connections) << "a host was contacted";

  const int accepted = logLines(fleet, "Accepted publickey");
  const int failed = logLines(fleet, "Failed publickey");
  // The same agent with its eight keys now works, because the public key file picks one. No new
  // "Failed publickey" line means that no decoy was offered on the way.
  RunOutput pinned = collect(inventory(fleet, "pinned", a->Socket(), fleet->KeyPath() + ".pub", 10));
  EXPECT_EQ(pinned.exitCode, 0) << pinned.out;
  EXPECT_EQ(logLines(fleet, "Accepted publickey") - accepted, 10);
  EXPECT_EQ(logLines(fleet, "Failed publickey") - failed, 0);
}

TEST_F(Agent, AnAgentThatCanNotServeTheRunIsRefusedBeforeAnyHost) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("partial");
  ASSERT_TRUE(a);
  const std::string other = decoy("other");
  ASSERT_FALSE(a->Add(other));
  auto otherOnly = agent("other-only");
  ASSERT_TRUE(otherOnly);
  ASSERT_FALSE(otherOnly->Add(other));
  // `says` is a part of the message that tells the cases apart; the prefix they share is checked
  // in the loop.
  const struct {
    std::string name;
    std::string socket;
    std::string pin;
    std::string says;
  } cases[] = {
      {"dead socket", work_ + "/nobody.sock", "",
       fmt::format("no agent answers at {}/nobody.sock: no such file or directory", work_)},
      {"pin not in the agent", otherOnly->Socket(), fleet->KeyPath() + ".pub",
       fmt::format(" of {}.pub is not in the agent at {}: add it with ssh-add", fleet->KeyPath(),
                   otherOnly->Socket())},
      {"a private key as the pin", a->Socket(), fleet->KeyPath(),
       "with ssh_agent, ssh_key names the agent's key to offer by its public key file"},
  };
  // Taken once for all three cases, since none of them may add a connection.
  const int connections = logLines(fleet, "Connection from");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three cases use one inventory name, so each overwrites the file of the case before.
    RunOutput out = collect(inventory(fleet, "refused", c.socket, c.pin, 3));
    // Exit code 2 is the refusal before any host; a run in which a host failed ends with 1, as in
    // the tests below.
    EXPECT_EQ(out.exitCode, 2) << out.out;
    EXPECT_THAT(out.out, HasSubstr("Configuration pre-check failed: "));
    EXPECT_THAT(out.out, HasSubstr(c.says));
  }
  EXPECT_EQ(logLines(fleet, "Connection from"), connections) << "a host was contacted";
}

TEST_F(Agent, ADestinationConstrainedKeyIsRefusedWithItsCause) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("constrained");
  ASSERT_TRUE(a);
  // Any host key serves as the destination: the agent refuses every
  // connection that does not bind its session to one.
  const std::string knownHosts = work_ + "/destination";
  const std::string line = ReadFile(fleet->KnownHostsPath());
  WriteFile(knownHosts, "127.0.0.1 " + line.substr(line.find(' ') + 1));
  // With -h the key may be used only towards that destination, and -H names the file in which
  // ssh-add looks up its host key.
  ASSERT_FALSE(a->Add(fleet->KeyPath(), {"-H", knownHosts, "-h", "127.0.0.1"}));
  RunOutput out = collect(inventory(fleet, "constrained", a->Socket(), fleet->KeyPath() + ".pub", 1));
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto got = FindHostLine(ParseHostLines(out.out), kTokenStage, ip(fleet, 1));
  ASSERT_TRUE(got) << out.out;
  EXPECT_THAT(got->reason, HasSubstr("the agent refused to sign with ED25519 SHA256:"));
  EXPECT_THAT(got->reason, HasSubstr("(a key added with ssh-add -h or -c, or a removed token)"));
}

TEST_F(Agent, AHostThatRefusesTheAgentKeyNamesIt) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("stranger");
  ASSERT_TRUE(a);
  const std::string stranger = decoy("stranger");
  ASSERT_FALSE(a->Add(stranger));
  // The inventory is written with the right password and then patched. With the right one the
  // login would go on to succeed by password, and there would be no failure to name the key.
  std::string text = ReadFile(inventory(fleet, "stranger", a->Socket(), stranger + ".pub", 1));
  const std::string password = fmt::format("ssh_password: \"{}\"", fleet->Password());
  // The search text must match the line that inventory() writes, quotes included; if it is not
  // found, replace throws std::out_of_range.
  text.replace(text.find(password), password.size(), "ssh_password: \"not-the-password\"");
  const std::string path = work_ + "/stranger-wrong.yml";
  WriteFile(path, text);
  ::chmod(path.c_str(), 0600);
  RunOutput out = collect(path);
  EXPECT_EQ(out.exitCode, 1) << out.out;
  auto got = FindHostLine(ParseHostLines(out.out), kTokenStage, ip(fleet, 1));
  ASSERT_TRUE(got) << out.out;
  auto fingerprint = testsupport::RunProgram({"ssh-keygen", "-lf", stranger + ".pub"}).out;
  // ssh-keygen -l prints the size, the fingerprint, the comment and the type. The first cut drops
  // the size and the second everything after the fingerprint: "256 SHA256:abc me (ED25519)"
  // becomes "SHA256:abc".
  fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find(' '));
  EXPECT_THAT(got->reason,
              HasSubstr(fmt::format("authentication failed: the server offers publickey, password; "
                                    "tried publickey (the agent's key ED25519 {}, refused), "
                                    "password (refused)",
                                    fingerprint)));
}

// The tests here pass askpass_ to agent() and add the key with -c, which makes ssh-agent run that
// program before each signature. SetUp has to write it before the agent starts.
class ConfirmedKey : public Agent {
 protected:
  void SetUp() override {
    // An askpass that never answers: the agent waits for a confirmation
    // that never comes, as it would for a token that is never touched.
    askpass_ = work_ + "/askpass";
    // The exec puts sleep in the place of the shell, so that ending the process leaves no child
    // behind. Its 600 seconds outlast both deadlines used below, 6 and 60.
    WriteFile(askpass_, "#!/bin/sh\nexec sleep 600\n");
    ::chmod(askpass_.c_str(), 0755);
  }
  std::string askpass_;
};

TEST_F(ConfirmedKey, EveryHostFailsAtTheDeadlineAndTheRunEndsSoonAfter) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("confirm", askpass_);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Add(fleet->KeyPath(), {"-c"}));
  constexpr int kDeadline = 6;
  RunOutput out = collect(inventory(fleet, "confirm", a->Socket(), "", 5, kDeadline));
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // The limit is 9 seconds in all. Five hosts that waited out their 6 seconds one after another
  // would take 30, so this also shows that the waits overlap.
  EXPECT_LT(out.elapsed, std::chrono::seconds(kDeadline + 3));
  auto lines = ParseHostLines(out.out);
  for (int h = 1; h <= 5; ++h) {
    SCOPED_TRACE(fmt::format("host {}", h));
    auto got = FindHostLine(lines, kTokenStage, ip(fleet, h));
    ASSERT_TRUE(got) << out.out;
    EXPECT_EQ(got->status, "FAILED");
    EXPECT_THAT(got->reason, HasSubstr("context deadline exceeded"));
  }
}

TEST_F(ConfirmedKey, CtrlCEndsTheRunWithinASecond) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("interrupt", askpass_);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Add(fleet->KeyPath(), {"-c"}));
  RunOptions options;
  options.interruptAfter = 2s;
  // The 60 second deadline is far off, so only the interrupt at 2 seconds can end the run within
  // the 3 seconds allowed.
  RunOutput out = collect(inventory(fleet, "interrupt", a->Socket(), "", 5, 60), options);
  EXPECT_NE(out.exitCode, 0) << out.out;
  EXPECT_LT(out.elapsed, 3s) << out.out;
}

TEST_F(Agent, SignaturesReachTheAgentOneAtATimeOverOneConnection) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto a = agent("real");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Add(fleet->KeyPath()));
  // The recorder stands between the program and the real agent: the inventory names the recorder's
  // socket, and the recorder is given the agent's.
  auto recorder = RecordingAgent::Start(work_ + "/recording.sock", a->Socket(), 20ms);
  ASSERT_TRUE(recorder) << recorder.error().message();
  RunOutput out =
      collect(inventory(fleet, "serial", (*recorder)->Socket(), fleet->KeyPath() + ".pub", kHosts));
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_THAT(out.out, HasSubstr(fmt::format("success={} failed=0", kHosts)));
  auto signatures = (*recorder)->Signatures();
  // One signature for each host and a single connection: neither retries nor a connection per
  // host.
  EXPECT_EQ(signatures.size(), static_cast<size_t>(kHosts));
  EXPECT_EQ((*recorder)->Connections(), 1);
  // Once they are sorted by start, comparing neighbours is enough: if each one ends before the
  // next starts, no two of them overlap. An end equal to the next start is allowed.
  std::sort(signatures.begin(), signatures.end(),
            [](const auto& x, const auto& y) { return x.start < y.start; });
  for (size_t i = 1; i < signatures.size(); ++i) {
    EXPECT_LE(signatures[i - 1].end, signatures[i].start)
        << "signatures " << i - 1 << " and " << i << " overlap";
  }
}

}  // namespace
}  // namespace orvane::e2e
