// Open descriptors and threads of the program stay bounded by its worker
// pool over a 200-host run, and the run leaves nothing open behind it.

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow/flow.h"
#include "support/e2e.h"

namespace orvane::e2e {
namespace {

constexpr int kHosts = 200;

[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new testsupport::FleetEnvironment({.hosts = kHosts}));

// A busy worker holds its host's connection and, during an HTTPS request,
// the transfer engine's wake-up socket pair.
constexpr int kFdsPerWorker = 3;
// Beyond the workers: the three standard streams, the log file, the
// interrupt watcher's pipe and what the libraries keep.
constexpr int kFdSlack = 16;
// Beyond the workers: the main thread, the interrupt watcher, the logger.
constexpr int kThreadSlack = 8;

TEST(ResourceBounds, DescriptorsAndThreadsFollowThePoolSize) {
  ORVANE_REQUIRE_FLEET(fleet);
  TempDir dir("orvane-resources");
  const std::string& work = dir.Path();

  std::atomic<int> pid{0};
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<ProcUsage> samples;
  std::thread sampler([&] {
    while (!done.load()) {
      if (int p = pid.load(); p > 0) {
        if (auto u = ReadProcUsage(p)) {
          std::lock_guard lock(mu);
          samples.push_back(*u);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  RunOptions options;
  options.cwd = work;
  options.onStarted = [&](int p) { pid.store(p); };
  // The bounds, not the speed, are under test: 200 logins and sudo runs on
  // a small machine can take longer than the fleet's own 30 s limit. The
  // connect bound is the default one: a burst of 80 connects to sshd on two
  // cores is slow to identify itself, and the dial waits for it.
  std::vector<HostEntry> hosts;
  for (const auto& ip : fleet->HostIPs()) hosts.push_back({ip});
  const std::string inventory =
      testsupport::WriteInventory(work + "/inventory.yml", fleet->InventoryPath(),
                                  {.top = {{"operation_timeout", "240"}}, .includes = hosts});
  auto out = RunBinary({"collect-hardware-info", "-i", inventory, "-o", work + "/ids.csv"}, options);
  done.store(true);
  sampler.join();

  ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_NE(out.out.find(fmt::format("Successfully wrote {} hardware info(s)", kHosts)), std::string::npos);
  ASSERT_GE(samples.size(), 5u) << "the run ended before it could be watched";
  ProcUsage peak;
  for (const auto& s : samples) {
    peak.fds = std::max(peak.fds, s.fds);
    peak.threads = std::max(peak.threads, s.threads);
  }
  RecordProperty("peak_fds", peak.fds);
  RecordProperty("peak_threads", peak.threads);
  RecordProperty("samples", static_cast<int>(samples.size()));
  std::cout << fmt::format("{} hosts, pool {}: peak {} descriptors, {} threads over {} samples\n", kHosts,
                           flow::kDefaultPoolSize, peak.fds, peak.threads, samples.size());
  EXPECT_LE(peak.fds, kFdsPerWorker * flow::kDefaultPoolSize + kFdSlack);
  EXPECT_LE(peak.threads, flow::kDefaultPoolSize + kThreadSlack);

  // Nothing of the run is left on the hosts: no management command and, once
  // the hosts' sshd noticed the closed connections, no session of the
  // fleet's user.
  passwd* user = getpwnam(fleet->User().c_str());
  ASSERT_NE(user, nullptr);
  std::vector<int> sessions, commands;
  for (int i = 0; i < 100; ++i) {
    sessions = ProcessesOfUser(user->pw_uid);
    commands = ProcessesRunning(fleet->StateDir() + "/bin/orvane-mgr");
    if (sessions.empty() && commands.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(sessions.empty()) << sessions.size() << " processes of the fleet's user remain";
  EXPECT_TRUE(commands.empty()) << commands.size() << " management commands remain";
  auto status = testsupport::RunFleetScript({"status", "--state", fleet->StateDir()});
  EXPECT_TRUE(status) << status.error();
}

}  // namespace
}  // namespace orvane::e2e
