// How long a dial may take and when the dial series stops: hosts that never
// answer, host keys that are refused, and a reconnect under the caller's
// context, against the simulated fleet's real sshd.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "ssh/internal/errors.h"
#include "ssh/ssh.h"
#include "support/fleet_environment.h"
#include "support/ssh_client.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Fleet;

// 1 and 5 are healthy; 5 goes dead during the reconnect test.
constexpr const char* kFleetJson = R"({"hosts": [
  {},
  {"faults": ["drop-syn"]},
  {"faults": ["blackhole"]},
  {"faults": ["wrong-hostkey"]},
  {}
]})";

auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 5, .fleet_json = kFleetJson}));

std::string hostIP(const Fleet& fleet, int n) { return fleet.Prefix() + std::to_string(n); }

ssh::ClientConfig clientConfig(const Fleet& fleet, const std::string& knownHosts,
                               std::chrono::seconds connectTimeout = ssh::kDefaultConnectTimeout) {
  return testsupport::SSHClientConfig(fleet, {true, fleet.Password(), knownHosts, connectTimeout});
}

std::unique_ptr<ssh::SSHClient> newClient(const Fleet& fleet, int n, ssh::ClientConfig cfg,
                                          std::vector<ssh::SSHClientOption> options = {}) {
  auto c = ssh::NewSSHClient(hostIP(fleet, n), fleet.SshPort(), std::move(cfg), options);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(c.value()) : nullptr;
}

double secondsSince(base::Clock::time_point t0) {
  return std::chrono::duration<double>(base::Clock::now() - t0).count();
}

// Lines of the fleet's sshd logs that record a connection's end before a
// login; the host-key refusals close their connection right after the key
// exchange.
int preauthCloses(const Fleet& fleet) {
  return fleet.ServerLogLines([](const std::string& line) {
    return line.find("Connection closed by") != std::string::npos &&
           line.find("[preauth]") != std::string::npos;
  });
}

TEST(Dial, DeadHostFailsWithinItsBound) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    const char* name;
    int host;
    std::string reason;
    double atLeast, below;
  };
  const Row rows[] = {
      // Four dials of 3 s and three pauses of 3 s; a timed-out series is not
      // a lost connection, so no reconnect series follows.
      {"SYNs dropped", 2, "connection timeout: host unreachable (after 4 attempts)", 20.5, 24.0},
      // One dial: the server took the connection, and another dial would
      // find it as hung.
      {"accepts TCP, never speaks", 3, "connection timeout: no SSH identification line within 10 s", 9.8,
       11.5},
  };
  struct Got {
    std::string reason;
    double seconds = 0;
  };
  std::vector<Got> got(std::size(rows));
  std::vector<std::thread> threads;
  // The run's deadline is far away: the dial bound alone ends each attempt.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  for (size_t i = 0; i < std::size(rows); ++i) {
    threads.emplace_back([&, i] {
      auto client = newClient(*fleet, rows[i].host, clientConfig(*fleet, fleet->KnownHostsPath(), 3s),
                              testsupport::FleetDialOptions());
      const auto t0 = base::Clock::now();
      auto run = client->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
      got[i] = {run.err ? run.err->message() : "", secondsSince(t0)};
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(got[i].reason, rows[i].reason);
    EXPECT_GE(got[i].seconds, rows[i].atLeast);
    EXPECT_LT(got[i].seconds, rows[i].below);
  }
}

TEST(Dial, ConnectTimeoutSettingBoundsTheTCPConnectOnly) {
  ORVANE_REQUIRE_FLEET(fleet);
  struct Row {
    int host;
    std::chrono::seconds connectTimeout;
    std::string message;
    double atLeast, below;
  };
  const Row rows[] = {
      {2, 1s, "connection timeout: host unreachable (after 2 attempts)", 2.0, 3.5},
      // A connected socket is kept past a short connect bound: the server
      // has 10 s to identify itself, or the connect bound when longer.
      {3, 1s, "connection timeout: no SSH identification line within 10 s", 9.8, 11.5},
      {3, 11s, "connection timeout: no SSH identification line within 11 s", 10.8, 12.5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto client =
        newClient(*fleet, row.host, clientConfig(*fleet, fleet->KnownHostsPath(), row.connectTimeout),
                  {ssh::WithRetry(1, 100ms)});
    ASSERT_TRUE(client);
    const auto t0 = base::Clock::now();
    base::Status err = client->Connect(base::Context::Background());
    const double took = secondsSince(t0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), row.message);
    EXPECT_FALSE(ssh::internal::isConnectionError(err));
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
  }
  // A run's deadline shorter than the bound ends the dial at the deadline.
  auto client = newClient(*fleet, 2, clientConfig(*fleet, fleet->KnownHostsPath(), 10s));
  ASSERT_TRUE(client);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1s);
  const auto t0 = base::Clock::now();
  base::Status err = client->Connect(ctx.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "context deadline exceeded");
  EXPECT_LT(secondsSince(t0), 1.5);
}

TEST(Dial, RefusedHostKeyEndsTheSeriesAtOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string empty = fleet->StateDir() + "/empty_known_hosts";
  std::ofstream(empty).close();
  // A folder whose name holds words that a lost connection's text holds.
  const std::string oddDir = fleet->StateDir() + "/eofdata timeout";
  fs::create_directories(oddDir);
  const std::string oddEmpty = oddDir + "/known_hosts";
  std::ofstream(oddEmpty).close();
  const std::string oddCopy = oddDir + "/fleet_known_hosts";
  fs::copy_file(fleet->KnownHostsPath(), oddCopy, fs::copy_options::overwrite_existing);
  struct Row {
    const char* name;
    int host;
    std::string file;
    std::string want;
  };
  const uint16_t port = fleet->SshPort();
  const Row rows[] = {
      {"changed key", 4, fleet->KnownHostsPath(),
       ssh::internal::changedHostKeyMessage(hostIP(*fleet, 4), port, fleet->KnownHostsPath(), 4)},
      {"unknown host", 1, empty, ssh::internal::unknownHostKeyMessage(hostIP(*fleet, 1), port, empty)},
      {"unknown host, eof and timeout in the path", 1, oddEmpty,
       ssh::internal::unknownHostKeyMessage(hostIP(*fleet, 1), port, oddEmpty)},
      {"changed key, eof and timeout in the path", 4, oddCopy,
       ssh::internal::changedHostKeyMessage(hostIP(*fleet, 4), port, oddCopy, 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::this_thread::sleep_for(300ms);
    const int before = preauthCloses(*fleet);
    auto client =
        newClient(*fleet, row.host, clientConfig(*fleet, row.file), testsupport::FleetDialOptions());
    ASSERT_TRUE(client);
    // The run's deadline falls inside what would be a pause between dials:
    // the refusal must not be lost to it.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
    const auto t0 = base::Clock::now();
    auto run = client->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
    const double took = secondsSince(t0);
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->message(), "connection failed: " + row.want);
    EXPECT_FALSE(ssh::internal::isConnectionError(run.err));
    // Before the deadline, which a second dial after a 3 s pause would
    // have met.
    EXPECT_LT(took, 5.0);
    // sshd writes its line a moment after the client has gone.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(preauthCloses(*fleet) - before, 1) << "connections the server saw";
  }
  EXPECT_FALSE(fleet->Token(hostIP(*fleet, 4)));
}

TEST(Dial, KnownHostsBelowHomeIsFoundThroughTilde) {
  ORVANE_REQUIRE_FLEET(fleet);
  passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
    GTEST_SKIP() << "no home directory for this user";
  }
  // The way from the home directory back to the root, then to the file:
  // found only when "~/" became the home.
  std::string up;
  for (const auto& part : fs::path(pw->pw_dir).relative_path()) {
    if (!part.empty()) up += "../";
  }
  const std::string viaHome = "~/" + up + fs::path(fleet->KnownHostsPath()).relative_path().string();
  auto client = newClient(*fleet, 1, clientConfig(*fleet, viaHome));
  ASSERT_TRUE(client);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  base::Status err = client->Connect(ctx.ctx);
  EXPECT_FALSE(err) << *err;
}

TEST(Dial, ReconnectEndsWithTheCallersContext) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string ip = hostIP(*fleet, 5);
  struct Row {
    const char* name;
    bool cancel;  // else a deadline
    std::string want;
  };
  const Row rows[] = {
      {"cancelled", true, "context canceled"},
      {"deadline", false, "context deadline exceeded"},
  };
  // Connected clients whose connections are then dropped, on a host that
  // answers no new connect: the reconnect series has nothing but dials that
  // time out, 21 s in all if nothing stops it.
  std::vector<std::unique_ptr<ssh::SSHClient>> clients;
  for (size_t i = 0; i < std::size(rows); ++i) {
    clients.push_back(
        newClient(*fleet, 5, clientConfig(*fleet, fleet->KnownHostsPath()), testsupport::FleetDialOptions()));
    ASSERT_TRUE(clients.back());
    ASSERT_FALSE(clients.back()->Connect(base::Context::Background()));
  }
  auto blocked = testsupport::RunFleetScript({"block", "--state", fleet->StateDir(), "--host", ip});
  ASSERT_TRUE(blocked) << blocked.error();
  ASSERT_FALSE(fleet->DropSessions(ip));
  std::this_thread::sleep_for(300ms);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto ctx = row.cancel ? base::Context::WithCancel(base::Context::Background())
                          : base::Context::WithTimeout(base::Context::Background(), 4s);
    std::thread canceller([&] {
      if (row.cancel) {
        std::this_thread::sleep_for(4s);
        ctx.cancel();
      }
    });
    const auto t0 = base::Clock::now();
    auto run = clients[i]->ExecuteSudoCmd(ctx.ctx, testsupport::kHostTokenCommand, fleet->Password());
    const double took = secondsSince(t0);
    canceller.join();
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->message(), row.want);
    // At the context's end (inside the second dial's pause), not at the
    // end of the series.
    EXPECT_GE(took, 3.9);
    EXPECT_LT(took, 5.0);
  }
}

}  // namespace
}  // namespace orvane
