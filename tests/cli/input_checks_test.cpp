// The fleet commands' input checks: every input error is reported, with exit
// code 2, before any host is contacted. The inventories point at addresses
// nothing listens on, so a check that let a run start would show up as a
// connection failure instead of the expected message.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/run.h"

namespace orvane::cli::internal {
namespace {

using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::TempDir;

constexpr const char* kGoodInventory = R"(ssh_user: "ops"
ssh_password: "not-used"
ssh_port: 2222
api_port: 50061
hosts:
  includes:
    - ip: "127.0.250.1-2"
)";

class InputChecksTest : public ::testing::Test {
 protected:
  // Private to the owner, as an inventory with a password should be (one
  // that others can read gets a warning line first).
  void write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  testsupport::RunOutput run(const std::vector<std::string>& args) {
    return RunBinary(args, {.cwd = dir_.Path()});
  }
  TempDir dir_;
};

TEST_F(InputChecksTest, ReportedBeforeAnyHostIsContacted) {
  write("good.yml", kGoodInventory);
  write("typo.yml", R"(ssh_user: "ops"
ssh_password: "x"
hosts:
  includes:
    - ip: "127.0.250.1"
    - ip: "127.0.250.2"
    - ip: "127.0.250.3"
    - ip: "127.0.250,4"
)");
  write("dup.csv", "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\nS1,K3\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {"typo'd include",
       {"collect-hardware-info", "-i", "typo.yml", "-o", "out.csv"},
       "Error: Configuration pre-check failed: [includes[3]]: invalid IP range '127.0.250,4': invalid IP "
       "format or "
       "range: 127.0.250 (must have 4 octets)\n"},
      {"duplicate licence row",
       {"apply-license", "dup.csv", "-i", "good.yml"},
       "Error: duplicate serial number found in license list: S1\n"},
      {"id field case",
       {"collect-hardware-info", "-i", "good.yml", "-o", "out.csv", "--id-field", "UUID"},
       "Error: Invalid preferred ID type 'UUID'. Must be 'serial' or 'uuid'\n"},
      {"unknown model",
       {"collect-hardware-info", "-i", "good.yml", "-o", "out.csv", "-m", "T400,X1"},
       "Error: Invalid model name(s) provided\nSupported models: [2000 Ada A10 A100 A1000 A10G A10M A2 A2000 "
       "A30 "
       "A40 A400 A4000 A5000 RTX 2000 Ada RTX A1000 RTX A2000 RTX A4000 T1000 T400]\n"},
      {"missing inventory",
       {"apply-license", "dup.csv", "-i", "nowhere.yml"},
       "Error: open nowhere.yml: no such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, row.want);
  }
  // The inventory is read before the licence list: with both broken only the
  // inventory is reported.
  auto both = run({"apply-license", "dup.csv", "-i", "typo.yml"});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.out.find("duplicate"), std::string::npos) << both.out;

  std::string log = ReadFile(dir_.Path() + "/logs/app.log");
  EXPECT_NE(log.find(R"("msg":"Configuration pre-check failed")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Failed to read license list from CSV file","path":"dup.csv")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("msg":"Invalid preferred ID type. Must be 'serial' or 'uuid'","provided":"UUID")"),
            std::string::npos);
  EXPECT_FALSE(std::ifstream(dir_.Path() + "/out.csv").good());
}

TEST_F(InputChecksTest, PortsAndKnownHostsFileAreCheckedBeforeAnyHost) {
  write("noport.yml", R"(ssh_user: "ops"
ssh_password: "not-used"
hosts:
  includes:
    - ip: "127.0.250.1"
      ssh_port: 2222
      api_port: 50061
    - ip: "127.0.250.2"
)");
  write("noapiport.yml", R"(ssh_user: "ops"
ssh_password: "not-used"
ssh_port: 2222
hosts:
  includes:
    - ip: "127.0.250.1-2"
)");
  write("nokh.yml", std::string(kGoodInventory) + "ssh_known_hosts: \"missing_known_hosts\"\n");
  write("tildekh.yml",
        std::string(kGoodInventory) + "ssh_known_hosts: \"~/.orvane-no-such-dir/known_hosts\"\n");
  write("licences.csv", "GPU Serial Number/UUID,License Key\nS1,K1\n");
  std::string home;
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  const std::string failed = "Error: Configuration pre-check failed: ";
  struct Row {
    const char* name;
    std::string inventory;
    std::string want;
  } rows[] = {
      {"no ports on one host", "noport.yml", failed + "host 127.0.250.2: ssh_port is not set\n"},
      {"no api_port anywhere", "noapiport.yml", failed + "host 127.0.250.1: api_port is not set\n"},
      {"missing known-hosts file", "nokh.yml",
       failed +
           "global SSH configuration invalid: unable to read ssh_known_hosts file: open missing_known_hosts: "
           "no such file or directory\n"},
      {"known-hosts file below ~/", "tildekh.yml",
       failed + "global SSH configuration invalid: unable to read ssh_known_hosts file: open " + home +
           "/.orvane-no-such-dir/known_hosts: no such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply-license", "licences.csv", "-i", row.inventory},
          std::vector<std::string>{"collect-hardware-info", "-i", row.inventory, "-o", "out.csv"}}) {
      auto r = run(args);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, row.want);
    }
  }
}

}  // namespace
}  // namespace orvane::cli::internal
