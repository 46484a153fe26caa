/*
 * Covers the host token stage without a real target, from its parts up to the whole: finding a
 * token in command output, explaining why there is none, building the SSH client's settings, and
 * the client's answers to a stalled server, a refused dial and a cancelled context. Network cases
 * stay on loopback, using either a small listener run by the test or port 1. The whole stage runs
 * through stageReason, which hands back the reason left on the failed execution. A last table
 * checks the arithmetic behind the deadline warning.
 */
#include "workflow/internal/token_stage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/files.h"
#include "support/keys.h"
#include "workflow/internal/common.h"
#include "workflow/internal/request.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExtractToken, Table) {
  struct Row {
    const char* name;
    const char* output;
    std::optional<std::string> want;
  };
  // A token is the run of ASCII letters right after a lower-case "?code=". In "x?code=abc123def"
  // it ends before the 1 and gives "abc". A marker with no letter after it does not end the
  // search, so "?code=1bad then ?code=good" gives "good".
  const Row rows[] = {
      {"letters then line end", "see https://h/a?code=AbCdEf\nbye", "AbCdEf"},
      {"stops at a digit", "x?code=abc123def", "abc"},
      {"stops at an ampersand", "https://h/authorize?code=QwErTy&expires_in=86400", "QwErTy"},
      {"first occurrence skipped when a digit follows", "?code=1bad then ?code=good", "good"},
      {"capitals do not match", "?CODE=abc", std::nullopt},
      {"question mark required", "code=abc", std::nullopt},
      {"empty output", "", std::nullopt},
      {"non-ASCII letter ends the token", "?code=ab\xc3\xa9z", "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extractToken(row.output), row.want);
  }
}

// Found by fuzzing: a long run of letters after the marker overflowed the
// stack of the pattern matcher.
TEST(TokenComplete, OnlyOnceSomethingFollowsTheLetters) {
  struct Row {
    const char* name;
    const char* output;
    bool want;
  };
  // Output can arrive in pieces, so "?code=AbC" at the very end may be only the start of a longer
  // token. Only a further character, such as an ampersand or a line end, shows that the letters
  // are complete.
  const Row rows[] = {
      {"letters then an ampersand", "https://h/a?code=AbC&expires_in=1", true},
      {"letters then a line end", "?code=AbC\r\n", true},
      {"letters at the end: more may come", "https://h/a?code=AbC", false},
      {"marker at the end", "see ?code=", false},
      {"a marker without letters, then a whole one", "?code=1 ?code=Xy ", true},
      {"no marker", "Kelmora management utility 3.4.2\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokenComplete(row.output), row.want);
  }
}

// A server that sends its identification line and then nothing is given up
// after the set-up bound, whatever the deadline, and not dialled again.
TEST(SSHClient, AServerThatStallsAfterItsIdentificationIsFinalAfterTheSetUpBound) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof addr;
  // Writes the port the kernel chose back into addr, where the client's set-up below reads it.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Both atomics are shared between the server thread and the test.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Keeps every accepted connection open until the thread ends. Closing one would give the
    // client an end of stream instead of a silent server.
    std::vector<base::Fd> held;
    while (!stop.load()) {
      pollfd pfd{listener.get(), POLLIN, 0};
      // The wait is limited to 100 ms so that the loop sees stop soon; a blocking accept would
      // leave the join at the end hanging.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      base::Fd conn(::accept(listener.get(), nullptr, nullptr));
      if (conn.get() < 0) continue;
      ++accepted;
      (void)base::WriteAll(conn.get(), "SSH-2.0-OpenSSH_9.2p1 stalled\r\n", "banner");
      held.push_back(std::move(conn));
    }
  });
  ssh::ClientConfig cfg;
  cfg.User = "ops";
  cfg.Auth.push_back(ssh::AuthMethod::Password("x"));
  // Three retries are allowed, so a single accepted connection shows that the stall was treated as
  // final and not merely that retries had run out.
  auto client = ssh::NewSSHClient("127.0.0.1", ntohs(addr.sin_port), cfg,
                                  {ssh::WithRetry(3, std::chrono::milliseconds(10))});
  ASSERT_TRUE(client);
  // A deadline far beyond the bound: the bound, not the deadline, ends it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 120s);
  const auto t0 = std::chrono::steady_clock::now();
  base::Status err = (*client)->Connect(ctx.ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  // A Status is true when it holds an error, so this line expects the connect to fail.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "connection timeout: the SSH set-up did not finish within 20 s");
  // The lower limit shows that the client really waited out the set-up bound. The upper one leaves
  // room for one connect timeout and 5 s of delay.
  EXPECT_GE(took, ssh::kSetupLimit);
  EXPECT_LT(took, ssh::kSetupLimit + ssh::kDefaultConnectTimeout + 5s);
  EXPECT_EQ(accepted.load(), 1);
  stop = true;
  server.join();
}

TEST(NoTokenCause, Table) {
  struct Row {
    const char* name;
    bool authFailed;
    int exitCode;
    std::string output;
    std::string error;
    std::string want;
  };
  const std::string longLine(300, 'x');
  // The causes are tried in order. A sudo refusal wins over everything else, and exit status 0
  // adds nothing. Otherwise the last line that is not blank is quoted, from the output first and
  // from the error stream if the output is blank. The text opens with a semicolon because it is
  // appended to the stage's reason. The quoted line is limited to 200 bytes, so 300 letters become
  // 197 and the three-byte ellipsis.
  const Row rows[] = {
      {"sudo refused", true, 1, "Sorry, try again.\nsudo: 1 incorrect password attempt", "",
       "; sudo refused the password for user \"deploy\""},
      {"exit 0 says nothing", false, 0, "no token here", "", ""},
      {"last line of the output", false, 1, "[sudo] Passwort für deploy:\r\nsudo: 1 Fehlversuch\r\n\r\n", "",
       "; the command exited with status 1: \"sudo: 1 Fehlversuch\""},
      {"error stream when the output is empty", false, 3, "  ", "first\nlast words",
       "; the command exited with status 3: \"last words\""},
      {"nothing printed", false, 2, "", "", "; the command exited with status 2"},
      {"escaped", false, 1, "bad\x1b[31mred", "", "; the command exited with status 1: \"bad\\x1b[31mred\""},
      {"cut at 200 bytes", false, 1, longLine, "",
       "; the command exited with status 1: \"" + std::string(197, 'x') + "…\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ssh::SudoResult r;
    r.AuthFailed = row.authFailed;
    r.ExitCode = row.exitCode;
    // The output keeps whatever line ends the row has, so the \r\n row also checks that no
    // carriage return ends up in the quote.
    r.Output = row.output;
    r.Error = row.error;
    EXPECT_EQ(noTokenCause(r, "deploy"), row.want);
  }
}

TEST(ExtractToken, LongTokenDoesNotOverflowTheStack) {
  // A million letters would exhaust the stack of a matcher that recurses once for each letter.
  const std::string token(1'000'000, 'q');
  EXPECT_EQ(extractToken("Authorize: https://h/authorize?code=" + token + "&expires_in=1"), token);
}

// Gives each test its own temporary directory, in which key files are made as they are needed.
class KeyFiles : public ::testing::Test {
 protected:
  // A fresh ed25519 key, with a pass phrase when one is given.
  std::string makeKey(const std::string& name, const std::string& passphrase = "") {
    auto key = testsupport::MakeKeyPair(tmp_.Path(), name, {.passphrase = passphrase});
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and a path is still returned.
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return tmp_.File(name);
    }
    return *key;
  }
  // Must stay declared before dir_, which is initialised from it; members are initialised in the
  // order of their declaration.
  testsupport::TempDir tmp_{"orvane-token-stage"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(KeyFiles, ToSSHClientConfigErrors) {
  const std::string encrypted = makeKey("encrypted", "a pass phrase");
  const std::string notAKey = dir_ + "/not_a_key";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(notAKey) << "hello\n";
  struct Row {
    const char* name;
    std::string keyPath;
    std::string password;
    std::string want;
  };
  // Three of the rows also have a password and still fail: a key that was named but cannot be used
  // is an error, and the client does not quietly fall back to the password.
  const Row rows[] = {
      {"nothing to offer", "", "", "no authentication method available"},
      {"missing file", dir_ + "/missing", "pw",
       "unable to read private key: open " + dir_ + "/missing: no such file or directory"},
      {"not a key", notAKey, "pw", "unable to parse private key: no valid private key found"},
      {"pass phrase", encrypted, "pw",
       "unable to parse private key: the private key is protected by a pass phrase"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The values are host, user, password, port, key path and known-hosts file, in that order.
    SshConfig c{"127.0.0.1", "u", row.password, 22, row.keyPath, ""};
    auto got = c.ToSSHClientConfig();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

TEST_F(KeyFiles, KeyMethodComesBeforePassword) {
  SshConfig c{"127.0.0.1", "ops", "pw", 22, makeKey("id"), "/etc/kh"};
  auto got = c.ToSSHClientConfig();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->User, "ops");
  EXPECT_EQ(got->KnownHostsFile, "/etc/kh");
  // With both a key and a password given, both methods are offered, and the list puts the key
  // first.
  ASSERT_EQ(got->Auth.size(), 2u);
  EXPECT_EQ(got->Auth[0].Name(), "publickey");
  EXPECT_EQ(got->Auth[1].Name(), "password");

  SshConfig onlyPassword{"127.0.0.1", "ops", "pw", 22, "", ""};
  auto pw = onlyPassword.ToSSHClientConfig();
  ASSERT_TRUE(pw);
  ASSERT_EQ(pw->Auth.size(), 1u);
  EXPECT_EQ(pw->Auth[0].Name(), "password");
  // Left to the SSH client, which finds the user's own file.
  EXPECT_EQ(pw->KnownHostsFile, "");
  EXPECT_EQ(pw->ConnectTimeout, ssh::kDefaultConnectTimeout);
}

// Empty types that only make two different request types, so the stage template is instantiated
// and checked for each.
struct TagA {};
struct TagB {};

// The stage's reasons that need no reachable host, for both request types.
template <typename Req>
std::string stageReason(const config::InventoryHost& host) {
  // One retry after 10 ms keeps the refused case short, and explains the "after 2 attempts" in its
  // reason: the first dial and one more.
  auto stage = NewHostTokenStage<Req>({"/nonexistent/known_hosts"}, {ssh::WithRetry(1, 10ms)});
  EXPECT_EQ(stage.Name, "get Kelmora™ service token");
  flow::Execution<Req> exec(Req{host.IP, host});
  stage.Process(base::Context::Background(), &exec);
  // A failed stage must not leave a token in the execution's store.
  EXPECT_EQ(exec.Get(kTokenStoreKey), nullptr);
  // The fixed text makes an unexpected success show up as a plain mismatch in the table.
  return exec.IsFailed() ? exec.GetReason() : "not failed";
}

TEST(HostTokenStage, ReasonsWithoutAHost) {
  // Port 1 on loopback: nothing listens, so a dial is refused at once.
  config::InventoryHost base;
  base.IP = "127.0.0.1";
  base.SSHUser = "ops";
  base.SSHPort = 1;
  struct Row {
    const char* name;
    std::string user;
    std::string password;
    std::string key;
    std::string want;
  };
  // The first two rows fail while the settings are built, before any dial; only the third reaches
  // the network.
  const Row rows[] = {
      {"no credentials", "ops", "", "", "failed to create SSH config: no authentication method available"},
      {"unreadable key", "ops", "", "/nonexistent/id",
       "failed to create SSH config: unable to read private key: open /nonexistent/id: no such file or "
       "directory"},
      {"refused", "ops", "pw", "",
       "failed to execute Kelmora™ service command: connection refused: host may be down or SSH service not "
       "running (after 2 attempts)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new copy, so settings from one row do not reach the next.
    config::InventoryHost h = base;
    h.SSHUser = row.user;
    h.SSHPassword = row.password;
    h.SSHKey = row.key;
    EXPECT_EQ(stageReason<HostRequest<TagA>>(h), row.want);
    EXPECT_EQ(stageReason<HostRequest<TagB>>(h), row.want);
  }
}

TEST(SSHClient, EmptySudoPasswordIsRefusedBeforeAnyDial) {
  struct Row {
    const char* name;
    const char* user;
  };
  // These names resemble root without being it, so the check must compare the whole name and its
  // case. The next test shows that root itself gets past this check with an empty password.
  const Row rows[] = {{"ordinary", "ops"}, {"upper case", "Root"}, {"prefix", "rootkit"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ssh::ClientConfig cfg;
    cfg.User = row.user;
    cfg.Auth.push_back(ssh::AuthMethod::Password("x"));
    // Port 1: a dial would be refused and show up as another error.
    auto client = ssh::NewSSHClient("127.0.0.1", 1, cfg);
    ASSERT_TRUE(client);
    auto got = (*client)->ExecuteSudoCmd(base::Context::Background(), "orvane-mgr host_token gen", "");
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), "sudo password cannot be empty");
    // Refused before any attempt, so there is no result, unlike the later failures, which carry
    // one beside the error.
    EXPECT_FALSE(got.result);
  }
}

TEST(SSHClient, EndedContextAndClose) {
  ssh::ClientConfig cfg;
  // With root the empty sudo password below is accepted, which lets the error of the cancelled
  // context come through.
  cfg.User = "root";
  cfg.Auth.push_back(ssh::AuthMethod::Password("x"));
  auto client = ssh::NewSSHClient("127.0.0.1", 1, cfg, {ssh::WithRetry(3, 10ms)});
  ASSERT_TRUE(client);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.cancel();
  base::Status err = (*client)->Connect(ctx.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled));

  auto got = (*client)->ExecuteSudoCmd(ctx.ctx, "true", "");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "context canceled");
  ASSERT_TRUE(got.result);
  // A cancelled context is not reported as a timeout.
  EXPECT_FALSE(got.result->TimedOut);
  EXPECT_FALSE(got.result->Success);

  // Close reports no error when no connection was ever made, nor when it is called a second time.
  EXPECT_FALSE((*client)->Close());
  EXPECT_FALSE((*client)->Close());
}

TEST(SSHClient, RefusedWithoutRetriesHasNoSuffix) {
  ssh::ClientConfig cfg;
  cfg.User = "ops";
  cfg.Auth.push_back(ssh::AuthMethod::Password("x"));
  // Without the retry option there is one attempt, so the message has no "(after 2 attempts)" at
  // its end.
  auto client = ssh::NewSSHClient("127.0.0.1", 1, cfg);
  ASSERT_TRUE(client);
  auto got = (*client)->ExecuteSudoCmd(base::Context::Background(), "true", "x");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "connection refused: host may be down or SSH service not running");
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->Attempts, 1);
  // The reconnect series failed too, so no reconnection took place.
  EXPECT_FALSE(got.result->Reconnected);
  EXPECT_FALSE(got.result->Success);
}

TEST(DeadlineRisk, NamedWhenOneHostCanOutlastTheDeadline) {
  struct Row {
    const char* name;
    int64_t connect;
    int64_t deadline;
    std::optional<std::string> want;
  };
  // With a connect bound of 10 s, 4 attempts and 3 pauses of 3 s take 40 + 9 = 49 s, more than the
  // 30 s of a set-up, so the deadline has to be at least 50 s. Lowering the bound to 5 s gives 20
  // + 9 = 29 s, which fits into 30 s. With 3 s the attempts take 21 s but a set-up 23 s, so the
  // longer one decides and 24 s is advised. A deadline of 0 means no limit and gives no warning.
  const Row rows[] = {
      {"the template's settings leave room", 3, 30, std::nullopt},
      {"no limit", 60, 0, std::nullopt},
      {"a slow-link connect bound", 10, 30,
       "one dead or hung host can hold the run to its deadline: 4 connection attempts of ssh_connect_timeout "
       "10 s and 3 pauses of 3 s take 49 s, and an SSH set-up may take 30 s, while operation_timeout is 30 "
       "s, "
       "so the hosts beside it would be cancelled in the next stage; raise operation_timeout to 50 s or "
       "more, "
       "or lower ssh_connect_timeout to 5 s or less"},
      {"a deadline no connect bound fits", 3, 20,
       "one dead or hung host can hold the run to its deadline: 4 connection attempts of ssh_connect_timeout "
       "3 s and 3 pauses of 3 s take 21 s, and an SSH set-up may take 23 s, while operation_timeout is 20 s, "
       "so the hosts beside it would be cancelled in the next stage; raise operation_timeout to 24 s or "
       "more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::Configuration cfg;
    cfg.SSHConnectTimeout = row.connect;
    cfg.OperationTimeout = row.deadline;
    EXPECT_EQ(workflow::DeadlineRisk(cfg), row.want);
  }
}

}  // namespace
}  // namespace orvane::workflow::internal
