// The SSH client against the simulated fleet's real sshd, sudo and
// management command, and against a private sshd for a root login.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "ssh/internal/errors.h"
#include "ssh/ssh.h"
#include "support/delay_proxy.h"
#include "support/files.h"
#include "support/fleet_environment.h"
#include "support/keys.h"
#include "support/ssh_client.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Fleet;

// Hosts 1-10 and 16 are healthy; the others carry one fault each.
constexpr const char* kFleetJson = R"({"hosts": [
  {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
  {"faults": ["refuse"]},
  {"faults": ["blackhole"]},
  {"faults": ["wrong-hostkey"]},
  {"faults": ["mgr-stubborn:60"]},
  {"faults": ["mgr-slow:60"]},
  {}
]})";

// GoogleTest takes ownership of the environment and sets it up before the first test. The host
// count matches the sixteen entries of kFleetJson, and the tests choose a host by its number for
// its fault: 11 refuses, 12 swallows packets, 13 shows a wrong key, 14 and 15 run the command
// slowly.
auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 16,
                                       .prefix = "127.0.31.",
                                       .state_dir = "/tmp/orvane-fleet-ssh",
                                       .user = "orvanessh",
                                       .fleet_json = kFleetJson}));

// Hosts are numbered from 1, in the order of kFleetJson, so host 3 is 127.0.31.3.
std::string hostIP(const Fleet& fleet, int n) { return fleet.Prefix() + std::to_string(n); }

// The password here serves the login; the one sudo gets is passed to ExecuteSudoCmd separately, so
// a test can make either of them wrong on its own.
ssh::ClientConfig clientConfig(const Fleet& fleet, bool withKey, const std::string& password) {
  return testsupport::SSHClientConfig(fleet, {withKey, password, "", ssh::kDefaultConnectTimeout});
}

// Building a client does not dial: it has to succeed even for the refusing host, whose error comes
// from Connect or from the first command. EXPECT is used because the ASSERT macros need a function
// that returns void.
std::unique_ptr<ssh::SSHClient> newClient(const Fleet& fleet, int n, ssh::ClientConfig cfg,
                                          std::vector<ssh::SSHClientOption> options = {}) {
  auto c = ssh::NewSSHClient(hostIP(fleet, n), fleet.SshPort(), std::move(cfg), options);
  EXPECT_TRUE(c);
  return std::move(c.value());
}

// Fractional seconds, so bounds such as 9.0 or 1.9 are compared without rounding to whole seconds.
double secondsSince(base::Clock::time_point t0) {
  return std::chrono::duration<double>(base::Clock::now() - t0).count();
}

// The key opens the session, so the wrong password can fail at sudo only. That failure is a
// finished run: err stays empty and the result carries AuthFailed, apart from TimedOut.
TEST(SSHClient, KeyLoginWithWrongSudoPasswordIsAnAuthFailureWithoutEcho) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string wrong = "WrongSudoPassw0rd";
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto client = newClient(*fleet, 3, clientConfig(*fleet, true, wrong));
  auto got = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", wrong);
  ASSERT_FALSE(got.err) << *got.err;
  ASSERT_TRUE(got.result);
  EXPECT_FALSE(got.result->Success);
  EXPECT_TRUE(got.result->AuthFailed);
  EXPECT_FALSE(got.result->TimedOut);
  // sudo's own words show that the password reached it and was turned down, rather than the run
  // failing earlier.
  EXPECT_NE(got.result->Output.find("Sorry, try again."), std::string::npos) << got.result->Output;
  EXPECT_EQ(got.result->Output.find(wrong), std::string::npos);
  EXPECT_EQ(got.result->Error.find(wrong), std::string::npos);
  // rfind with position 0 matches at the start only, so this asks for the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(got.result->Error.rfind("sudo authentication failed: ", 0), 0u) << got.result->Error;
}

TEST(SSHClient, PasswordNeverInTheOutput) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto client = newClient(*fleet, 4, clientConfig(*fleet, false, fleet->Password()));
  // All five runs share one client, so the later ones also show that an open connection is reused
  // without a reconnect or a second attempt.
  for (int i = 0; i < 5; ++i) {
    auto got = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password());
    ASSERT_FALSE(got.err) << *got.err;
    ASSERT_TRUE(got.result);
    EXPECT_TRUE(got.result->Success);
    EXPECT_EQ(got.result->Output.find(fleet->Password()), std::string::npos) << got.result->Output;
    // The token is looked up after the run, because the command makes a new one each time; the
    // output must hold the one the host has now.
    EXPECT_NE(got.result->Output.find("?code=" + *fleet->Token(hostIP(*fleet, 4))), std::string::npos)
        << got.result->Output;
    EXPECT_EQ(got.result->Attempts, 1);
    EXPECT_FALSE(got.result->Reconnected);
  }
}

// 150 ms away, sudo's prompt stands unanswered for a round trip while the
// password typed ahead travels; nothing more may be typed into the terminal
// then, or the command would find it (an end of input) on its own input.
TEST(SSHClient, FarAwayTheTerminalGetsThePasswordAndNothingElse) {
  ORVANE_REQUIRE_FLEET(fleet);
  testsupport::DelayProxy proxy(*fleet, 150, 5);
  ASSERT_TRUE(proxy.Ready());
  // The client dials the proxy's address, so it needs the proxy's own known_hosts file. The login
  // password is empty: the key logs in, and the fleet's password is used for sudo alone.
  auto cfg = testsupport::SSHClientConfig(fleet->User(), fleet->KeyPath(), "", proxy.KnownHosts());
  auto client = ssh::NewSSHClient(proxy.IP(), testsupport::kProxySshPort, std::move(cfg));
  ASSERT_TRUE(client);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto got = (*client)->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
  ASSERT_FALSE(got.err) << *got.err;
  ASSERT_TRUE(got.result);
  EXPECT_TRUE(got.result->Success);
  EXPECT_NE(got.result->Output.find("?code=" + *fleet->Token(proxy.IP())), std::string::npos)
      << got.result->Output;
  // The terminal shows a typed end of input as "^@" or "^D".
  EXPECT_EQ(got.result->Output.find('^'), std::string::npos) << got.result->Output;
  // The raw byte is checked too, in case the end of input comes back as itself instead of in caret
  // form.
  EXPECT_EQ(got.result->Output.find('\x04'), std::string::npos) << got.result->Output;
}

TEST(SSHClient, RefusedHostIsDialledFourTimesThreeSecondsApart) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto cfg = clientConfig(*fleet, false, fleet->Password());
  // Three retries follow the first dial, so there are four dials with three waits between them: 3
  // x 3 s gives the lower bound of 9 s below. The upper bound leaves room for the dials
  // themselves.
  auto client = newClient(*fleet, 11, cfg, {ssh::WithRetry(3, 3s)});
  const auto t0 = base::Clock::now();
  base::Status err = client->Connect(base::Context::Background());
  const double took = secondsSince(t0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "connection refused: host may be down or SSH service not running (after 4 attempts)");
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 20.0);

  // Without WithRetry there is a single dial, and the message then has no count of attempts.
  auto single = newClient(*fleet, 11, cfg);
  err = single->Connect(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "connection refused: host may be down or SSH service not running");

  // A command's run reports the series' end as its own.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // ExecuteSudoCmd dials by itself when Connect was not called. The short 50 ms wait keeps this
  // second series of four dials quick.
  auto quick = newClient(*fleet, 11, cfg, {ssh::WithRetry(3, 50ms)});
  auto run = quick->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->message(),
            "connection refused: host may be down or SSH service not running (after 4 attempts)");
}

TEST(SSHClient, BlackholeEndsWithinTheDeadline) {
  ORVANE_REQUIRE_FLEET(fleet);
  // The clock for this deadline starts before the client is built, so dialling and any retries all
  // have to fit into the 2 s. The check for less than 4 s allows some slack for winding down.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 2s);
  const auto t0 = base::Clock::now();
  auto dialled =
      newClient(*fleet, 12, clientConfig(*fleet, false, fleet->Password()), testsupport::FleetDialOptions());
  auto run = dialled->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
  EXPECT_LT(secondsSince(t0), 4.0);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->message(), "context deadline exceeded");

  // Without a deadline of its own a dial gives up by itself; here the
  // remaining time of a short context bounds it.
  auto client = newClient(*fleet, 12, clientConfig(*fleet, false, fleet->Password()));
  auto shortCtx = base::Context::WithTimeout(base::Context::Background(), 1s);
  base::Status err = client->Connect(shortCtx.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "context deadline exceeded");
}

TEST(SSHClient, HostKeysAreCheckedAgainstTheKnownHostsFile) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string emptyFile = fleet->StateDir() + "/empty_known_hosts";
  // Opening and closing the stream leaves a file of no entries, which must give the unknown host
  // message. The other path is never created, so that the missing file gets a message of its own.
  std::ofstream(emptyFile).close();
  const std::string missing = fleet->StateDir() + "/no_such_known_hosts";
  struct Row {
    const char* name;
    int host;
    std::string file;
    std::string want;
  };
  const std::string port = std::to_string(fleet->SshPort());
  const Row rows[] = {
      {"changed key", 13, fleet->KnownHostsPath(),
       "connection failed: " + ssh::internal::changedHostKeyMessage(hostIP(*fleet, 13), fleet->SshPort(),
                                                                    fleet->KnownHostsPath(), 13)},
      {"unknown host", 1, emptyFile,
       "connection failed: " +
           ssh::internal::unknownHostKeyMessage(hostIP(*fleet, 1), fleet->SshPort(), emptyFile)},
      {"no file", 1, missing,
       "connection failed: " +
           ssh::internal::missingKnownHostsMessage(hostIP(*fleet, 1), fleet->SshPort(), missing)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = clientConfig(*fleet, true, fleet->Password());
    // Replaces the file that clientConfig filled in; the rest of the login is valid, so the host
    // key check is the only thing that can refuse it.
    cfg.KnownHostsFile = row.file;
    auto client = newClient(*fleet, row.host, cfg);
    base::Status err = client->Connect(base::Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), row.want);
  }
  // Host 13 was refused at its key, so no command ran there and it has no token.
  EXPECT_FALSE(fleet->Token(hostIP(*fleet, 13)));
}

// What the stock OpenSSH client decides on a known_hosts file: true when it
// logs in to host n with it, false when it refuses the host key.
bool opensshAccepts(const Fleet& fleet, int n, const std::string& file) {
  // The options shut out everything but the file under test: no machine-wide known hosts, no
  // questions that would wait for a user, and no identity besides the fleet's key.
  const std::string cmd = fmt::format(
      "ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null "
      "-o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile={} -o ConnectTimeout=10 -p {} {}@{} true "
      ">/dev/null 2>&1",
      file, fleet.KeyPath(), fleet.SshPort(), fleet.User(), hostIP(fleet, n));
  // Zero means that ssh logged in and the remote true succeeded; ssh exits with 255 when it cannot
  // connect or refuses the key.
  return std::system(cmd.c_str()) == 0;
}

TEST(SSHClient, TrustsExactlyWhatOpenSSHTrustsInKnownHosts) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Host 1's line as the fleet wrote it, and a key it does not have.
  std::ifstream in(fleet->KnownHostsPath());
  std::string first;
  std::getline(in, first);
  // A line reads name, key type, key. The name ends at the first space, and the rest, type
  // included, is kept together so that the rows can put it behind other names.
  const std::string name = first.substr(0, first.find(' '));
  const std::string key = first.substr(first.find(' ') + 1);
  std::string rogue;
  std::getline(std::ifstream(fleet->StateDir() + "/ssh/rogue_host_ed25519.pub"), rogue);
  // Cuts the trailing comment off the public key file, leaving type and key in the same shape as
  // the variable key.
  rogue = rogue.substr(0, rogue.rfind(' '));
  // A port other than 22 is written with the address in brackets, so the wildcard becomes
  // [127.0.31.*]: followed by the port.
  const std::string wildcard = "[" + fleet->Prefix() + "*]:" + std::to_string(fleet->SshPort());
  const std::string other = "[" + hostIP(*fleet, 2) + "]:" + std::to_string(fleet->SshPort());
  const std::string hashedFile = fleet->StateDir() + "/kh-hashed";
  // The temporary stream closes at the end of the statement, so the line is on disk before
  // ssh-keygen rewrites the file in place with a hashed name.
  std::ofstream(hashedFile) << first << "\n";
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + hashedFile + " >/dev/null 2>&1").c_str()), 0);
  std::ifstream hashedIn(hashedFile);
  std::string hashed;
  std::getline(hashedIn, hashed);

  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The accepted column follows OpenSSH's rules: unreadable lines are skipped, a negated name
  // beats a wildcard, a revoked key loses wherever its line stands, and a wrong key does no harm
  // if the right one is also listed. A certificate authority line vouches for certificates, not
  // for a plain host key.
  const Row rows[] = {
      {"plain", first + "\n", true},
      {"hashed by ssh-keygen -H", hashed + "\n", true},
      {"CRLF line ends and a bad line", "# edited elsewhere\r\n" + first + "\r\nnot an entry\r\n", true},
      {"cut-short line beside the right one",
       name + " " + key.substr(0, key.size() - 9) + "\n" + first + "\n", true},
      {"wildcard", wildcard + " " + key + "\n", true},
      {"wildcard with the host negated", wildcard + ",!" + name + " " + key + "\n", false},
      {"revoked beside a plain line", first + "\n@revoked " + name + " " + key + "\n", false},
      {"revoked by a pattern", "@revoked * " + key + "\n" + first + "\n", false},
      {"revoked for another host only", "@revoked " + other + " " + key + "\n" + first + "\n", true},
      {"only a certificate authority", "@cert-authority * " + rogue + "\n", false},
      {"another key", name + " " + rogue + "\n", false},
      {"another key, then the right one", name + " " + rogue + "\n" + first + "\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = fleet->StateDir() + "/kh-compare";
    // Opening the stream truncates the file, so nothing of the row before remains, and both
    // clients judge the same bytes.
    std::ofstream(file) << row.text;
    // The table is first held against the real ssh; a wrong expectation shows here, apart from a
    // wrong verdict of our client below.
    EXPECT_EQ(opensshAccepts(*fleet, 1, file), row.accepted);
    auto cfg = clientConfig(*fleet, true, fleet->Password());
    cfg.KnownHostsFile = file;
    auto client = newClient(*fleet, 1, cfg);
    base::Status err = client->Connect(base::Context::Background());
    EXPECT_EQ(!err, row.accepted) << (err ? err->message() : "");
    if (err) {
      // A refusal counts only if it is about the host key; a failed login or a lost connection
      // must not pass for one.
      EXPECT_TRUE(ssh::internal::isHostKeyError(*err)) << err->message();
    }
  }
}

TEST(SSHClient, ARevokedKeyIsRefusedBeforeAnyLogin) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::ifstream in(fleet->KnownHostsPath());
  std::string first;
  std::getline(in, first);
  const std::string file = fleet->StateDir() + "/kh-revoked";
  std::ofstream(file) << first << "\n# revoked after a leak\n@revoked " << first << "\n";
  const int failedBefore = fleet->FailedPasswordLines();
  // With no key and a wrong password, a login that got past the host key check would leave a
  // failed password line in the log.
  auto cfg = clientConfig(*fleet, false, "not-the-password");
  cfg.KnownHostsFile = file;
  auto client = newClient(*fleet, 1, cfg, testsupport::FleetDialOptions());
  const auto t0 = base::Clock::now();
  base::Status err = client->Connect(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "connection failed: " + ssh::internal::revokedHostKeyMessage(hostIP(*fleet, 1), file, 3));
  // Final at the first dial, and no password went out.
  EXPECT_LT(secondsSince(t0), 2.0);
  // Gives sshd time to write its log, so that an unchanged count means no password was tried and
  // not that the line is still on its way.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fleet->FailedPasswordLines(), failedBefore);
}

TEST(SSHClient, StubbornCommandGetsKillTwoSecondsAfterTerm) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    const char* name;
    int host;
    bool killed;
  };
  const Row rows[] = {{"mgr-stubborn ignores TERM", 14, true}, {"mgr-slow ends on TERM", 15, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = newClient(*fleet, row.host, clientConfig(*fleet, true, fleet->Password()));
    // Connecting first, without a deadline, keeps the login out of the 2 s, which then measure the
    // command alone.
    ASSERT_FALSE(client->Connect(base::Context::Background()));
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 2s);
    const auto deadline = *ctx.ctx.Deadline();
    auto got = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password());
    // Measured from the deadline itself, not from the start of the call, so the value is how long
    // the stop took.
    const double afterDeadline = std::chrono::duration<double>(base::Clock::now() - deadline).count();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), "sudo command execution timed out");
    ASSERT_TRUE(got.result);
    EXPECT_TRUE(got.result->TimedOut);
    EXPECT_FALSE(got.result->Success);
    // What came before the stop is kept (sudo holds back the command's own
    // lines while it runs).
    EXPECT_EQ(got.result->Output, "[sudo] password for " + fleet->User() + ":");
    // The stubborn command outlives TERM, so its run ends only after the further 2 s before KILL;
    // 1.9 allows for timer slack. The slow one ends on TERM and must be back before that wait
    // could have run out.
    if (row.killed) {
      EXPECT_GE(afterDeadline, 1.9);
      EXPECT_LT(afterDeadline, 6.0);
    } else {
      EXPECT_LT(afterDeadline, 1.8);
    }
  }
}

TEST(SSHClient, CancelledRunStopsTheCommand) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto client = newClient(*fleet, 15, clientConfig(*fleet, true, fleet->Password()));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // ExecuteSudoCmd blocks this thread, so the cancel has to come from another one. That thread
  // holds ctx by reference.
  std::thread canceller([&] {
    std::this_thread::sleep_for(1s);
    ctx.cancel();
  });
  auto got = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password());
  // Joined before any ASSERT, since a failing one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "sudo command execution cancelled: context canceled");
  ASSERT_TRUE(got.result);
  // TimedOut is set for a cancelled run as well; the message is what tells it from a passed
  // deadline.
  EXPECT_TRUE(got.result->TimedOut);
}

TEST(SSHClient, DroppedConnectionIsReconnectedOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string ip = hostIP(*fleet, 16);
  auto client =
      newClient(*fleet, 16, clientConfig(*fleet, false, fleet->Password()), {ssh::WithRetry(3, 100ms)});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto first = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password());
  ASSERT_FALSE(first.err) << *first.err;
  ASSERT_TRUE(first.result);
  EXPECT_FALSE(first.result->Reconnected);

  ASSERT_FALSE(fleet->DropSessions(ip));
  // Lets the end of the session reach the client, so the next run starts on a connection that is
  // already dead.
  std::this_thread::sleep_for(300ms);

  auto second = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password());
  ASSERT_FALSE(second.err) << *second.err;
  ASSERT_TRUE(second.result);
  EXPECT_TRUE(second.result->Success);
  EXPECT_TRUE(second.result->Reconnected);
  // The reconnect is reported by its own flag and does not count as another attempt.
  EXPECT_EQ(second.result->Attempts, 1);
  // The command ran again: a new token, which the first run did not print.
  const auto token = fleet->Token(ip);
  ASSERT_TRUE(token);
  EXPECT_NE(second.result->Output.find("?code=" + *token), std::string::npos) << second.result->Output;
  EXPECT_EQ(first.result->Output.find("?code=" + *token), std::string::npos) << first.result->Output;

  // Without automatic reconnection the lost connection is the error.
  ASSERT_FALSE(fleet->DropSessions(ip));
  std::this_thread::sleep_for(300ms);
  // The option applies to this one call. With no reconnect the command never ran, so there is an
  // error and no result.
  auto third = client->ExecuteSudoCmd(ctx.ctx, "orvane-mgr host_token gen", fleet->Password(),
                                      {ssh::WithAutoReconnect(false)});
  ASSERT_TRUE(third.err);
  EXPECT_TRUE(ssh::internal::isConnectionError(third.err)) << *third.err;
  EXPECT_FALSE(third.result);
}

// Sockets this process holds open.
int openSockets() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // The error code keeps a descriptor that closes between listing and reading from throwing; it
    // is simply not counted.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

TEST(SSHClient, ClosedClientLeavesNoSocketOpen) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Taken before any client exists. Three rounds make a leak add up: one socket lost in each would
  // leave the count 3 higher.
  const int before = openSockets();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // A login that ran its command, and one that the host key check refused
  // after the handshake.
  for (int i = 0; i < 3; ++i) {
    {
      // The inner block destroys this client right after Close, before the refused one is made.
      auto ran = newClient(*fleet, 5, clientConfig(*fleet, true, fleet->Password()),
                           testsupport::FleetDialOptions());
      auto run = ran->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
      ASSERT_FALSE(run.err) << *run.err;
      ASSERT_TRUE(run.result && run.result->Success);
      EXPECT_FALSE(ran->Close());
    }
    // This client is never closed by hand, so the failed Connect or the destructor has to give its
    // socket back.
    auto client = newClient(*fleet, 13, clientConfig(*fleet, true, fleet->Password()));
    ASSERT_TRUE(client->Connect(ctx.ctx));
  }
  EXPECT_EQ(openSockets(), before);
}

// A private sshd that lets root in with a key: the fleet admits only its
// own user.
class RootSshd {
 public:
  // Inside the fleet's address range but beyond its hosts 1 to 16, so the two servers do not meet.
  static constexpr const char* kIP = "127.0.31.250";
  static constexpr uint16_t kPort = 2299;

  // A constructor step that fails returns early and leaves pid_ at 0, which Up() reports; nothing
  // is thrown for it, and the test then skips.
  RootSshd() {
    if (!testsupport::MakeKeyPair(dir_, "host") || !testsupport::MakeKeyPair(dir_, "user")) return;
    fs::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
    // Everything the daemon uses lies in the temporary directory. StrictModes is off because sshd
    // would otherwise check owner and mode of the directories above authorized_keys, and
    // prohibit-password lets root in by key only.
    std::ofstream(dir_ + "/sshd_config") << "ListenAddress " << kIP << ":" << kPort << "\n"
                                         << "HostKey " << dir_ << "/host\n"
                                         << "PidFile " << dir_ << "/sshd.pid\n"
                                         << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
                                         << "PermitRootLogin prohibit-password\nAllowUsers root\n"
                                         << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                         << "StrictModes no\nUsePAM yes\nUseDNS no\n";
    // Reads type and key and drops the comment, then writes them behind the bracketed address and
    // port, the form that the client looks up.
    std::ifstream pub(dir_ + "/host.pub");
    std::string type, key;
    pub >> type >> key;
    std::ofstream(dir_ + "/known_hosts") << "[" << kIP << "]:" << kPort << " " << type << " " << key << "\n";
    ::mkdir("/run/sshd", 0755);
    // sshd puts itself in the background and its parent exits, so system returns while the daemon
    // runs on. It wants to be started by its absolute path.
    if (std::system(("/usr/sbin/sshd -f " + dir_ + "/sshd_config -E " + dir_ + "/log").c_str()) != 0) return;
    // The daemon writes its pid file just after the parent returns.
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
      std::ifstream pidFile(dir_ + "/sshd.pid");
      if (!(pidFile >> pid_)) {
        pid_ = 0;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~RootSshd() {
    // The guard matters: kill with pid 0 would signal the test's whole process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool Up() const { return pid_ > 0; }
  std::string KeyPath() const { return dir_ + "/user"; }
  std::string KnownHosts() const { return dir_ + "/known_hosts"; }

 private:
  // The order of these members counts: dir_ is initialised from tmp_, and tmp_ is destroyed only
  // after the destructor's body has signalled the daemon.
  testsupport::TempDir tmp_{"orvane-ssh-root"};
  const std::string dir_ = tmp_.Path();
  pid_t pid_ = 0;
};

TEST(SSHClient, RootWithEmptyPasswordWritesAnEmptyLine) {
  ORVANE_REQUIRE_FLEET(fleet);
  RootSshd sshd;
  if (!sshd.Up()) GTEST_SKIP() << "a private sshd for root could not start on this machine";
  auto client =
      ssh::NewSSHClient(RootSshd::kIP, RootSshd::kPort,
                        testsupport::SSHClientConfig("root", sshd.KeyPath(), "", sshd.KnownHosts()));
  ASSERT_TRUE(client);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  // root's sudo asks nothing, so the line we typed reaches the command.
  auto got = (*client)->ExecuteSudoCmd(ctx.ctx, R"(/bin/sh -c 'IFS= read -r line; echo "line=[$line]"')", "");
  ASSERT_FALSE(got.err) << *got.err;
  ASSERT_TRUE(got.result);
  EXPECT_TRUE(got.result->Success);
  EXPECT_EQ(got.result->Output, "line=[]");

  // A command that ends with a non-zero status has still run: err stays empty, ExitCode holds the
  // 3, and it is not taken for a failed authentication. The line end that echo adds is not part of
  // Output.
  auto status = (*client)->ExecuteSudoCmd(ctx.ctx, "/bin/sh -c 'echo out; exit 3'", "");
  ASSERT_FALSE(status.err) << *status.err;
  ASSERT_TRUE(status.result);
  EXPECT_FALSE(status.result->Success);
  EXPECT_EQ(status.result->ExitCode, 3);
  EXPECT_FALSE(status.result->AuthFailed);
  EXPECT_EQ(status.result->Output, "out");
}

}  // namespace
}  // namespace orvane
