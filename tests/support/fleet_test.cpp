/*
 * Checks the simulated fleet from the outside: the inventory it writes, its host records, and the
 * HTTPS service and management command of its hosts. One three-host fleet, registered before main,
 * serves the whole binary, so state such as tokens and applied licences carries over from test to
 * test. The service tests share one path: runMgr has a host issue a token, Fleet::Token reads it
 * back, and post sends it to the API.
 */
#include "support/fleet.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/fleet_environment.h"

namespace orvane::testsupport {
namespace {

// The tests address these hosts by position: index 0 leaves its GPUs to be generated, index 1
// carries the fault code:2004, and index 2 pins one GPU field by field, with a null uuid.
constexpr const char* kFleetFile = R"({"hosts": [
  {},
  {"faults": ["code:2004"]},
  {"gpus": [{"name": "T400", "series": "Quadro", "uuid": null, "serial_number": "S-1",
             "pci_device_id": "0x1FB210DE", "pci_bus": 7, "architecture": 6}]}
]})";

// Namespace scope makes the registration run before RUN_ALL_TESTS, which calls the environment's
// SetUp ahead of the first test.
auto* const kFleetEnv =
    ::testing::AddGlobalTestEnvironment(new FleetEnvironment({.hosts = 3, .fleet_json = kFleetFile}));

// Runs the host's installed management command the way sudo would, with
// SSH_CONNECTION naming the host; returns its output.
std::string runMgr(const Fleet& fleet, const std::string& ip) {
  // SSH_CONNECTION holds client address, client port, server address and server port, in that
  // order, so the host's ip has to be the third field. 2>&1 puts error text into the output that
  // the assertions print.
  std::string cmd = "SSH_CONNECTION='127.0.0.1 40000 " + ip + " " + std::to_string(fleet.SshPort()) + "' " +
                    fleet.StateDir() + "/bin/orvane-mgr host_token gen 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Posts a body in chunked transfer coding, as the tool does.
nlohmann::json post(const Fleet& fleet, const std::string& ip, const std::string& path,
                    const std::string& body) {
  httplib::SSLClient client(ip, fleet.ApiPort());
  client.set_ca_cert_path(fleet.CaPath().c_str());
  client.enable_server_certificate_verification(true);
  // This overload takes no content length, which is what makes httplib choose chunked coding.
  auto res = client.Post(
      path.c_str(),
      [body](size_t offset, httplib::DataSink& sink) {
        // One call writes the whole body; an empty body skips the write and goes straight to
        // done(), which ends the stream.
        if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
        sink.done();
        return true;
      },
      "application/json");
  // A transport failure comes back as JSON without a "code" key, so a caller's check of the code
  // fails and its dump shows the cause.
  if (!res) return {{"transport_error", httplib::to_string(res.error())}};
  return nlohmann::json::parse(res->body, nullptr, false);
}

TEST(FleetTest, InventoryKeepsTopLevelKeysOnePerLine) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string inv = ReadFile(fleet->InventoryPath());
  for (const std::string& line : {
           "ssh_user: \"" + fleet->User() + "\"",
           "ssh_password: \"" + fleet->Password() + "\"",
           "ssh_key: \"" + fleet->KeyPath() + "\"",
           "ssh_port: " + std::to_string(fleet->SshPort()),
           "ssh_known_hosts: \"" + fleet->KnownHostsPath() + "\"",
           "api_port: " + std::to_string(fleet->ApiPort()),
           "tls_ca: \"" + fleet->CaPath() + "\"",
           "    - ip: \"" + fleet->Prefix() + "1-3\"",
       }) {
    SCOPED_TRACE(line);
    // The newline on both sides demands a whole line: an indented key or a trailing comment would
    // not match.
    EXPECT_NE(inv.find("\n" + line + "\n"), std::string::npos) << inv;
  }
}

TEST(FleetTest, DescriptionHoldsFileAndGeneratedHosts) {
  ORVANE_REQUIRE_FLEET(fleet);
  ASSERT_EQ(fleet->Hosts().size(), 3u);
  EXPECT_EQ(fleet->HostIPs()[2], fleet->Prefix() + "3");
  EXPECT_FALSE(fleet->Hosts()[0].gpus.empty());
  // The fault is looked up by its name alone, though the file gives it as code:2004.
  EXPECT_TRUE(fleet->Hosts()[1].HasFault("code"));
  const auto& gpus = fleet->Hosts()[2].gpus;
  ASSERT_EQ(gpus.size(), 1u);
  // The file gives the id as a hex string, while the record holds it as a number.
  EXPECT_EQ(gpus[0].pci_device_id, 0x1FB210DEu);
  EXPECT_EQ(gpus[0].serial_number, "S-1");
  EXPECT_FALSE(gpus[0].uuid.has_value());
}

TEST(FleetTest, TokenOfTheManagementCommandOpensTheService) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string ip = fleet->HostIPs()[2];
  std::string out = runMgr(*fleet, ip);
  auto token = fleet->Token(ip);
  ASSERT_TRUE(token.has_value()) << out;
  // The delimiters ?code= and & pin the whole token, so a longer one that merely starts with it
  // would not pass.
  EXPECT_NE(out.find("?code=" + *token + "&"), std::string::npos) << out;

  auto gpus = post(*fleet, ip, "/api/v1/deploytool/gpus", R"({"host_token":")" + *token + R"("})");
  EXPECT_EQ(gpus["code"], 0) << gpus.dump();
  EXPECT_EQ(gpus["data"], nlohmann::json::array({sim::GpuToJson(fleet->Hosts()[2].gpus[0])}));

  // The refusal is read from the "code" in the JSON body; post does not look at the HTTP status.
  auto wrong = post(*fleet, ip, "/api/v1/deploytool/gpus", R"({"host_token":"Nope"})");
  EXPECT_EQ(wrong["code"], 401) << wrong.dump();
}

TEST(FleetTest, AppliedLicensesAreRecordedInOrder) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string ip = fleet->HostIPs()[0];
  runMgr(*fleet, ip);
  auto token = fleet->Token(ip);
  ASSERT_TRUE(token.has_value());
  // LIC-1 is sent twice on purpose: the record must show three applications, neither merged nor
  // sorted.
  for (const char* key : {"LIC-1", "LIC-2", "LIC-1"}) {
    auto res = post(*fleet, ip, "/api/v1/deploytool/licenses/apply",
                    nlohmann::json{{"host_token", *token}, {"payload", {{"key", key}}}}.dump());
    EXPECT_EQ(res["code"], 0) << res.dump();
  }
  std::vector<std::string> keys;
  for (const auto& rec : fleet->AppliedLicenses(ip)) keys.push_back(rec.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"LIC-1", "LIC-2", "LIC-1"}));
  // The record is kept per host, and no test applies a licence on host 1.
  EXPECT_TRUE(fleet->AppliedLicenses(fleet->HostIPs()[1]).empty());
}

TEST(FleetTest, WriteInventoryReplacesAndAddsTopLevelKeys) {
  ORVANE_REQUIRE_FLEET(fleet);
  auto path = fleet->WriteInventory("wrong-password",
                                    {{"ssh_password", "\"wrong\""}, {"ssh_key", "\"\""}, {"extra_key", "1"}});
  ASSERT_TRUE(path.has_value());
  std::string inv = ReadFile(*path);
  EXPECT_NE(inv.find("\nssh_password: \"wrong\"\n"), std::string::npos) << inv;
  EXPECT_NE(inv.find("\nssh_key: \"\"\n"), std::string::npos) << inv;
  // If extra_key were missing, find would return npos, the largest size_t, and the comparison
  // would fail.
  EXPECT_LT(inv.find("\nextra_key: 1\n"), inv.find("\nhosts:")) << inv;
  EXPECT_EQ(inv.find(fleet->Password()), std::string::npos);
}

TEST(FleetTest, SecondFleetRunsBesideTheFirst) {
  ORVANE_REQUIRE_FLEET(fleet);
  // Declared outside the block because the path is needed after the second fleet's destructor has
  // run.
  std::string state;
  {
    auto other = Fleet::Up({.hosts = 1});
    ASSERT_TRUE(other.has_value()) << other.error().message();
    state = (*other)->StateDir();
    EXPECT_NE((*other)->Prefix(), fleet->Prefix());
    EXPECT_NE((*other)->User(), fleet->User());
    std::string ip = (*other)->HostIPs()[0];
    runMgr(**other, ip);
    auto token = (*other)->Token(ip);
    ASSERT_TRUE(token.has_value());
    auto res = post(**other, ip, "/api/v1/deploytool/gpus", R"({"host_token":")" + *token + R"("})");
    EXPECT_EQ(res["code"], 0) << res.dump();
  }
  // With state_dir left empty the fleet made its own folder, which must be gone along with it.
  EXPECT_FALSE(std::ifstream(state + "/config.env").good());
  // Host 1 answers with its fault code 2004 even to a made-up token, so this needs no runMgr call.
  // Getting that code shows that bringing the other fleet down left this one running.
  auto res = post(*fleet, fleet->HostIPs()[1], "/api/v1/deploytool/gpus", R"({"host_token":"x"})");
  EXPECT_EQ(res["code"], 2004) << "the first fleet still serves: " << res.dump();
}

}  // namespace
}  // namespace orvane::testsupport
