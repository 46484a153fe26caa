// The host token stage against the simulated fleet's real sshd, sudo and
// management command: a token from every host at once, and the reasons of a
// refused login and a refused sudo password.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "flow/flow.h"
#include "support/fleet_environment.h"
#include "workflow/internal/request.h"
#include "workflow/internal/token_stage.h"

namespace orvane::workflow::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::Fleet;

// This runs during static initialisation, before the tests start. gtest takes ownership of the
// environment and deletes it, so nothing here frees it. The ten hosts match the loops from 1 to 10
// below.
auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(new testsupport::FleetEnvironment({.hosts = 10}));

struct TestTag {};
using Req = HostRequest<TestTag>;

std::string hostIP(const Fleet& fleet, int n) { return fleet.Prefix() + std::to_string(n); }

// The one password serves both the SSH login and sudo, so it is set even when a key is used for
// the login.
config::InventoryHost inventoryHost(const Fleet& fleet, int n, bool withKey, std::string password) {
  config::InventoryHost h;
  h.IP = hostIP(fleet, n);
  h.SSHUser = fleet.User();
  h.SSHPassword = std::move(password);
  h.SSHPort = fleet.SshPort();
  if (withKey) h.SSHKey = fleet.KeyPath();
  return h;
}

// Runs the stage once on a fresh execution.
struct StageRun {
  flow::ExecutionStatus status;
  std::string reason;
  std::optional<std::string> token;
};

// Calls the stage's Process directly and copies status, reason and token out, because the
// execution ends with this function. A missing token shows as an empty optional.
StageRun runStage(const Fleet& fleet, const config::InventoryHost& host, const base::Context& ctx) {
  auto stage = NewHostTokenStage<Req>({fleet.KnownHostsPath()});
  EXPECT_EQ(stage.Name, "get Kelmora™ service token");
  flow::Execution<Req> exec(Req{host.IP, host});
  stage.Process(ctx, &exec);
  StageRun run{exec.GetStatus(), exec.GetReason(), std::nullopt};
  if (auto* t = exec.Get(kTokenStoreKey)) run.token = *t;
  return run;
}

TEST(TokenStage, FetchesATokenFromEveryHostConcurrently) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    const char* name;
    bool withKey;
  };
  // The same ten hosts are asked twice, first with a password login and then with a key.
  const Row rows[] = {{"password", false}, {"key", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed and no element moves.
    std::vector<StageRun> runs(10);
    std::vector<std::thread> threads;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
    for (int n = 1; n <= 10; ++n) {
      // n is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, n] {
        runs[n - 1] = runStage(*fleet, inventoryHost(*fleet, n, row.withKey, fleet->Password()), ctx.ctx);
      });
    }
    for (auto& t : threads) t.join();
    for (int n = 1; n <= 10; ++n) {
      SCOPED_TRACE(hostIP(*fleet, n));
      const StageRun& run = runs[n - 1];
      // A stage that succeeds leaves the status as it was: fetching the token does not end the
      // execution.
      EXPECT_EQ(run.status, flow::StatusPending);
      EXPECT_EQ(run.reason, "");
      ASSERT_TRUE(run.token);
      // Compared with the token of this very host, so results mixed up between threads would fail.
      EXPECT_EQ(run.token, fleet->Token(hostIP(*fleet, n)));
      EXPECT_EQ(run.token->size(), 32u);
    }
  }
}

TEST(TokenStage, WrongSshPasswordFailsAfterOneDial) {
  ORVANE_REQUIRE_FLEET(fleet);
  // The count may already hold lines from earlier logins, so the test looks at the difference.
  const int before = fleet->FailedPasswordLines();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  StageRun run = runStage(*fleet, inventoryHost(*fleet, 2, false, "not-the-password"), ctx.ctx);
  EXPECT_EQ(run.status, flow::StatusFailed);
  // The reason names the server's methods and the one tried.
  EXPECT_EQ(run.reason,
            "failed to execute Kelmora™ service command: authentication failed: the server offers publickey, "
            "password; tried password (refused)");
  EXPECT_FALSE(run.token);
  // sshd may log a line a moment after the client has seen the failure.
  std::this_thread::sleep_for(500ms);
  // Exactly one new line shows that a refused password was not tried again.
  EXPECT_EQ(fleet->FailedPasswordLines() - before, 1);
}

TEST(TokenStage, KeyLoginWithWrongSudoPasswordFindsNoToken) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // The key gets the login past sshd, so the wrong password only comes into play at sudo. The
  // failure is then reported as a missing token with sudo's refusal added, not as a failed login.
  StageRun run = runStage(*fleet, inventoryHost(*fleet, 3, true, "WrongSudoPassw0rd"), ctx.ctx);
  EXPECT_EQ(run.status, flow::StatusFailed);
  EXPECT_EQ(
      run.reason,
      "failed to get token, please check if Kelmora™ is installed on the target machine and the user has "
      "proper permissions to access it; sudo refused the password for user \"" +
          fleet->User() + "\"");
  EXPECT_FALSE(run.token);
}

}  // namespace
}  // namespace orvane::workflow::internal
