// The API client against the simulated fleet's service.

#include <cstdio>

#include <gtest/gtest.h>

#include "api/api.h"
#include "support/fleet_environment.h"

namespace orvane::api {
namespace {

// The first host has two GPUs and no fault, the second one fault and no GPUs, so a test picks its
// behaviour by host index. Device ids are hex strings here and come back from the client as
// integers.
constexpr const char* kFleetFile = R"({"hosts": [
  {"gpus": [{"name": "A100", "series": "Tesla", "uuid": "GPU-a", "serial_number": null,
             "pci_device_id": "0x20B010DE", "pci_bus": 9, "architecture": 7},
            {"name": "T400", "series": "Quadro", "uuid": null, "serial_number": "S-1",
             "pci_device_id": "0x1FB210DE", "pci_bus": 2, "architecture": 6}]},
  {"faults": ["apply-code:2004"]}
]})";

// Registered during static initialization, so googletest knows the environment before main starts
// the tests. Googletest takes ownership of the pointer and deletes it.
auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 2, .fleet_json = kFleetFile}));

// Issues a host token the way sudo runs the management command on the host.
std::optional<std::string> issueToken(const testsupport::Fleet& fleet, const std::string& ip) {
  // sshd sets SSH_CONNECTION to client address, client port, server address and server port. The
  // third field therefore carries the host's own IP. The command's output is discarded, so the
  // token is read back from the fleet below.
  std::string cmd = "SSH_CONNECTION='127.0.0.1 40000 " + ip + " " + std::to_string(fleet.SshPort()) + "' " +
                    fleet.StateDir() + "/bin/orvane-mgr host_token gen >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return fleet.Token(ip);
}

TEST(APIFleetTest, ListsGPUsAndAppliesLicenses) {
  ORVANE_REQUIRE_FLEET(fleet);
  base::Context bg = base::Context::Background();
  std::string ip = fleet->HostIPs()[0];
  auto token = issueToken(*fleet, ip);
  ASSERT_TRUE(token);
  APIHandler h(ip, fleet->ApiPort(), fleet->CaPath());

  auto gpus = h.GetGPUs(bg, *token);
  ASSERT_TRUE(gpus) << gpus.error();
  std::vector<gpuInfo> want = {
      {"A100", "Tesla", "GPU-a", std::nullopt, 0x20B010DE, 9, 7},
      {"T400", "Quadro", std::nullopt, "S-1", 0x1FB210DE, 2, 6},
  };
  // Vector equality checks the order of the GPUs too, and a JSON null has to arrive as nullopt,
  // not as an empty string.
  EXPECT_EQ(*gpus, want);

  EXPECT_EQ(h.ApplyLicenses(bg, *token, "LIC-<1>&"), std::nullopt);
  auto applied = fleet->AppliedLicenses(ip);
  ASSERT_EQ(applied.size(), 1u);
  // The characters <, > and & are ones that encoders often escape, so this compares the key as the
  // service received it.
  EXPECT_EQ(applied[0].key, "LIC-<1>&");

  struct Row {
    const char* name;
    std::string ip;
    std::string token;
    std::string license;
    const base::Error* want;
  } rows[] = {
      {"wrong token", ip, "Nope", "LIC-2", &errUnauthorized},
      {"empty key", ip, *token, "", &errLicApplyFormatInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto err =
        APIHandler(row.ip, fleet->ApiPort(), fleet->CaPath()).ApplyLicenses(bg, row.token, row.license);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, *row.want)) << *err;
  }

  // The second host carries the apply-code fault, so a valid token still ends in an error there.
  std::string limited = fleet->HostIPs()[1];
  auto limitedToken = issueToken(*fleet, limited);
  ASSERT_TRUE(limitedToken);
  auto err = APIHandler(limited, fleet->ApiPort(), fleet->CaPath()).ApplyLicenses(bg, *limitedToken, "LIC-3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "license apply reached limit");
  EXPECT_TRUE(fleet->AppliedLicenses(limited).empty());
  // Still one: neither the two refused rows nor the call to the other host added a license to the
  // first host.
  EXPECT_EQ(fleet->AppliedLicenses(ip).size(), 1u);
}

}  // namespace
}  // namespace orvane::api
