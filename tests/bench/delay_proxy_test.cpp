// The latency benchmark's delay proxy in front of a simulated host's real
// sshd and service: the delay it adds, and what it keeps (every byte, in
// order, and each answer's writes as the service made them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/delay_proxy.h"
#include "support/fleet_environment.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(new testsupport::FleetEnvironment({.hosts = 1}));

using testsupport::DelayProxy;
constexpr int kSshPort = testsupport::kProxySshPort;
constexpr int kApiPort = testsupport::kProxyApiPort;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(DelayProxy, TheFirstSSHByteArrivesTwoRoundTripsAfterTheConnect) {
  ORVANE_REQUIRE_FLEET(fleet);
  constexpr int kRtt = 200;
  DelayProxy proxy(*fleet, kRtt);
  ASSERT_TRUE(proxy.Ready());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSshPort);
  inet_pton(AF_INET, proxy.IP().c_str(), &a.sin_addr);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char banner[8] = {};
  ASSERT_EQ(recv(fd, banner, 7, MSG_WAITALL), 7);
  const double took = msSince(t0);
  close(fd);
  EXPECT_EQ(std::string(banner), "SSH-2.0");
  // The handshake's round trip, then the banner's way back.
  EXPECT_GE(took, 2 * kRtt);
  EXPECT_LT(took, 3 * kRtt) << "the delay is the model's, not the machine's";
}

TEST(DelayProxy, AnSSHSessionThroughItKeepsEveryByteAndTheServiceAnswersInOneWrite) {
  ORVANE_REQUIRE_FLEET(fleet);
  DelayProxy proxy(*fleet, 20);
  ASSERT_TRUE(proxy.Ready());
  const std::string& ip = proxy.IP();
  const std::string& knownHosts = proxy.KnownHosts();
  const std::string out = run(
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + knownHosts +
      " -i " + fleet->KeyPath() + " -p " + std::to_string(kSshPort) + " -l " + fleet->User() + " " + ip +
      " 'sudo -S orvane-mgr host_token gen' < " + fleet->StateDir() + "/password 2>&1");
  const auto token = fleet->Token(ip);
  ASSERT_TRUE(token) << out;
  EXPECT_THAT(out, HasSubstr("?code=" + *token));

  // TLS 1.2 sends nothing of its own after the handshake: what the server
  // sends after the request is the answer alone, and it is one write.
  const std::string answer =
      run("curl -sS --tls-max 1.2 --cacert " + fleet->StateDir() +
          "/ca.pem -H 'Content-Type: application/json' " + "--data-binary '{\"host_token\":\"" + *token +
          "\"}' https://" + ip + ":" + std::to_string(kApiPort) + "/api/v1/deploytool/gpus");
  EXPECT_THAT(answer, HasSubstr("\"code\":0"));
  const auto trace = proxy.Trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_THAT(trace[0], ::testing::StartsWith(ip + ":" + std::to_string(kSshPort) + " "));
  const auto chunks = DelayProxy::ChunksOf(trace[1]);
  // ClientHello, the server's flight, the client's, the server's Finished,
  // the request; then the answer; then the client's close.
  std::vector<DelayProxy::Chunk> afterRequest;
  int clientFlights = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].from == 'c' && (i == 0 || chunks[i - 1].from != 'c')) ++clientFlights;
    if (clientFlights == 3 && chunks[i].from == 's') afterRequest.push_back(chunks[i]);
  }
  ASSERT_EQ(afterRequest.size(), 1u) << trace[1];
  EXPECT_GT(afterRequest[0].bytes, 100);
}

}  // namespace
}  // namespace orvane
