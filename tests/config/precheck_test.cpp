#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/run.h"

namespace orvane::config {
namespace {

using testsupport::TempDir;

// Real key and certificate files, made once for the whole suite.
class PreCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("orvane-config");
    const std::string d = dir_->Path();
    ok_ = testsupport::MakeKeyPair(d, "id_plain") &&
          testsupport::MakeKeyPair(d, "id_locked", {.passphrase = "secret phrase", .rounds = 1}) &&
          testsupport::MakeKeyPair(d, "id_locked_pem",
                                   {.type = "ecdsa", .passphrase = "secret phrase", .pem = true});
    const std::string script =
        "set -e;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout a.key -out a.crt "
        "-days 2 -subj /CN=a 2>/dev/null;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout b.key -out b.crt "
        "-days 2 -subj /CN=b 2>/dev/null;"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -pass pass:x -aes-128-cbc -out "
        "locked.key 2>/dev/null;"
        "printf 'not a certificate\\n' > empty-ca.pem;"
        "printf 'garbage\\n' > garbage;"
        ": > known_hosts";
    ok_ = ok_ && testsupport::RunProgram({"/bin/bash", "-c", script}, {.cwd = d}).exitCode == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "ssh-keygen or openssl could not make the test files";
  }

  static std::string F(const std::string& name) { return dir_->File(name); }

  // One host 10.0.0.7 with valid global SSH settings and both ports.
  static Configuration base() {
    Configuration cfg;
    // The running user's own file may be missing, and then refuses the rest.
    cfg.SSHKnownHosts = F("known_hosts");
    cfg.SSHUser = "admin";
    cfg.SSHPassword = "pw";
    InventoryHost h;
    h.IP = "10.0.0.7";
    h.SSHUser = "admin";
    h.SSHPassword = "pw";
    h.SSHPort = 22;
    h.APIPort = 50061;
    cfg.Hosts.emplace(h.IP, h);
    return cfg;
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

std::string enoent(const std::string& path) { return "open " + path + ": no such file or directory"; }

std::string missingKnownHosts(const std::string& folder, const std::string& file) {
  return "global SSH configuration invalid: known hosts file " + file +
         " does not exist; create it with: install -d -m 700 " + folder + " && install -m 600 /dev/null " +
         file +
         ", then record each host's key after checking its fingerprint (a dry run lists the ssh-keyscan "
         "commands)";
}

TEST_F(PreCheckTest, ValidateSSH) {
  struct Case {
    const char* name;
    SSHConfig ssh;
    std::string err;
  };
  const Case cases[] = {
      {"password only", {"u", "pw", 0, ""}, ""},
      {"plain key", {"u", "", 22, F("id_plain")}, ""},
      {"no user", {"", "pw", 0, ""}, "ssh_user cannot be empty"},
      {"no way to log in", {"u", "", 22, ""}, "either ssh_password or ssh_key must be provided"},
      {"missing key", {"u", "pw", 0, F("nope")}, "unable to read ssh_key file: " + enoent(F("nope"))},
      // Refused before it is read, no longer by the failed read.
      {"key is a directory",
       {"u", "pw", 0, dir_->Path()},
       "unable to read ssh_key file: " + dir_->Path() + " is not a regular file"},
      {"key with pass phrase",
       {"u", "pw", 0, F("id_locked")},
       "unable to parse ssh_key file: the private key is protected by a pass phrase"},
      {"PEM key with pass phrase",
       {"u", "pw", 0, F("id_locked_pem")},
       "unable to parse ssh_key file: the private key is protected by a pass phrase"},
      {"not a key", {"u", "pw", 0, F("garbage")}, "unable to parse ssh_key file: no valid private key found"},
      {"public key",
       {"u", "pw", 0, F("id_plain.pub")},
       "unable to parse ssh_key file: no valid private key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = validate(c.ssh);
    if (c.err.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.err);
    }
  }
}

TEST_F(PreCheckTest, ValidateTLS) {
  struct Case {
    const char* name;
    TLSConfig tls;
    std::string err;
  };
  const std::string load = "unable to load TLS certificate and key: ";
  const Case cases[] = {
      {"nothing set", {"", "", ""}, ""},
      {"pair and CA", {F("a.crt"), F("a.crt"), F("a.key")}, ""},
      {"CA without certificates", {F("empty-ca.pem"), "", ""}, ""},
      {"only crt", {"", F("a.crt"), ""}, "both tls_crt and tls_key must be provided together"},
      {"only key", {"", "", F("a.key")}, "both tls_crt and tls_key must be provided together"},
      {"mismatched pair",
       {"", F("a.crt"), F("b.key")},
       load + "client certificate " + F("a.crt") + " does not match the private key " + F("b.key")},
      {"missing crt", {"", F("none.crt"), F("a.key")}, load + enoent(F("none.crt"))},
      {"missing key", {"", F("a.crt"), F("none.key")}, load + enoent(F("none.key"))},
      {"crt is garbage", {"", F("garbage"), F("a.key")}, load + "no certificate found in " + F("garbage")},
      {"key is garbage", {"", F("a.crt"), F("garbage")}, load + "no private key found in " + F("garbage")},
      {"key with pass phrase",
       {"", F("a.crt"), F("locked.key")},
       load + "private key in " + F("locked.key") + " is protected by a pass phrase"},
      {"missing CA", {F("none.pem"), "", ""}, "unable to read tls_ca file: " + enoent(F("none.pem"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = validate(c.tls);
    if (c.err.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.err);
    }
  }
}

TEST_F(PreCheckTest, OrderAndMessages) {
  struct Case {
    const char* name;
    Configuration cfg;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", base(), ""});
  {
    Configuration cfg = base();
    cfg.Hosts.clear();
    cfg.SSHUser.clear();  // not reached: the empty host list comes first
    cases.push_back({"no hosts before anything is read", cfg,
                     "no hosts defined in configuration, please check include/exclude lists"});
  }
  {
    Configuration cfg = base();
    cfg.Hosts.clear();
    cfg.EntryErrors.emplace_back("[includes[3]]: ip cannot be empty");
    cfg.EntryErrors.emplace_back("[includes[4]]: ip cannot be empty");
    cases.push_back({"rejected entry before the empty host list", cfg, "[includes[3]]: ip cannot be empty"});
  }
  {
    Configuration cfg = base();
    cfg.SSHUser.clear();
    cases.push_back({"global user, although every host has one", cfg,
                     "global SSH configuration invalid: ssh_user cannot be empty"});
  }
  {
    Configuration cfg = base();
    cfg.SSHPassword.clear();
    cases.push_back({"global login", cfg,
                     "global SSH configuration invalid: either ssh_password or ssh_key must be provided"});
  }
  {
    Configuration cfg = base();
    cfg.TLSCrt = F("a.crt");
    cfg.Hosts.begin()->second.SSHKey = F("nope");  // not reached: global TLS comes first
    cases.push_back({"global TLS before hosts", cfg,
                     "global TLS configuration invalid: both tls_crt and tls_key must be provided together"});
  }
  {
    Configuration cfg = base();
    cfg.Hosts.begin()->second.SSHKey = F("nope");
    cfg.Hosts.begin()->second.TLSCrt = F("a.crt");  // not reached: SSH comes first for a host
    cases.push_back(
        {"host SSH key missing", cfg,
         "[10.0.0.7]: SSH configuration invalid: unable to read ssh_key file: " + enoent(F("nope"))});
  }
  {
    Configuration cfg = base();
    cfg.Hosts.begin()->second.TLSCrt = F("a.crt");
    cases.push_back(
        {"host only crt", cfg,
         "[10.0.0.7]: TLS configuration invalid: both tls_crt and tls_key must be provided together"});
  }
  {
    Configuration cfg = base();
    cfg.SSHKnownHosts = F("no_known_hosts");
    cfg.Hosts.begin()->second.SSHKey = F("nope");  // not reached: the global known-hosts file comes first
    cases.push_back({"missing known-hosts file", cfg, missingKnownHosts(dir_->Path(), F("no_known_hosts"))});
  }
  {
    Configuration cfg = base();
    cfg.SSHKnownHosts = dir_->Path();
    // Refused before it is read, no longer by the failed read.
    cases.push_back({"known-hosts path is a directory", cfg,
                     "global SSH configuration invalid: unable to read ssh_known_hosts file: " +
                         dir_->Path() + " is not a regular file"});
  }
  {
    Configuration cfg = base();
    cfg.SSHKnownHosts = dir_->Write("known_hosts", "");
    cases.push_back({"empty known-hosts file", cfg, ""});
  }
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    // "~/" and a way from the home directory back to the root, then to a
    // file of the test's folder: found only when "~/" became the home.
    std::string up;
    for (const auto& part : std::filesystem::path(pw->pw_dir).relative_path()) {
      if (!part.empty()) up += "../";
    }
    const std::string there = dir_->Write("kh_from_home", "");
    Configuration cfg = base();
    cfg.SSHKnownHosts = "~/" + up + std::filesystem::path(there).relative_path().string();
    cases.push_back({"~/ path reaches the file", cfg, ""});
    Configuration missing = base();
    missing.SSHKnownHosts = "~/.orvane-no-such-dir/known_hosts";
    std::string home = pw->pw_dir;
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    const std::string folder = (home == "/" ? "" : home) + "/.orvane-no-such-dir";
    cases.push_back({"~/ path named expanded", missing, missingKnownHosts(folder, folder + "/known_hosts")});
  }
  {
    Configuration cfg = base();
    InventoryHost h = cfg.Hosts.begin()->second;
    for (const char* ip : {"10.0.0.10", "10.0.0.9"}) {
      h.IP = ip;
      h.SSHPort = 0;
      h.APIPort = 0;
      cfg.Hosts.emplace(h.IP, h);
    }
    cfg.Hosts.at("10.0.0.10").SSHKey = F("nope");  // not reached: ports come before the hosts' files
    cases.push_back({"no ports on two hosts: the lower address, ssh_port first", cfg,
                     "host 10.0.0.9: ssh_port is not set"});
  }
  {
    Configuration cfg = base();
    cfg.Hosts.begin()->second.APIPort = 0;
    cases.push_back({"no api_port", cfg, "host 10.0.0.7: api_port is not set"});
  }
  {
    // A key logs in, but sudo needs the password of any user but root.
    Configuration cfg = base();
    InventoryHost h = cfg.Hosts.begin()->second;
    h.SSHPassword.clear();
    h.SSHKey = F("id_plain");
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9", "10.0.0.20"}) {
      h.IP = ip;
      h.SSHUser = h.IP == "10.0.0.3" ? "root" : h.IP == "10.0.0.20" ? "ops" : "deploy";
      cfg.Hosts.insert_or_assign(h.IP, h);
    }
    cases.push_back({"sudo without a password", cfg,
                     "hosts 10.0.0.1-2, 10.0.0.9: ssh_password is empty, and sudo on the host needs it for "
                     "user \"deploy\"; host 10.0.0.20: ssh_password is empty, and sudo on the host needs it "
                     "for user \"ops\""});
    Configuration asRoot = base();
    h.IP = "10.0.0.7";
    h.SSHUser = "root";
    asRoot.Hosts.insert_or_assign(h.IP, h);
    cases.push_back({"root runs sudo without one", asRoot, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.cfg.PreCheck();
    if (c.err.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.err);
    }
  }
}

TEST_F(PreCheckTest, HostCertificateMergedWithGlobalKey) {
  const std::string yaml = fmt::format(R"(
ssh_user: admin
ssh_key: {0}
ssh_port: 22
ssh_known_hosts: {4}
api_port: 50061
tls_crt: {1}
tls_key: {2}
hosts:
  includes:
    - ip: 10.0.0.1
    - ip: 10.0.0.2
      tls_crt: {3}
)",
                                       F("id_plain"), F("a.crt"), F("a.key"), F("b.crt"), F("known_hosts"));
  const std::string path = dir_->Write("inv.yml", yaml);
  auto cfg = ParseConfigureFromPath(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto err = cfg->PreCheck();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->message(),
      "[10.0.0.2]: TLS configuration invalid: unable to load TLS certificate and key: client certificate " +
          F("b.crt") + " does not match the private key " + F("a.key"));
}

TEST_F(PreCheckTest, TypoedIncludeIsReported) {
  const std::string path = dir_->Write("typo.yml", R"(
ssh_user: admin
ssh_password: pw
hosts:
  includes:
    - ip: 10.0.0.1
    - ip: 10.0.0.2
    - ip: 10.0.0.3
    - ip: 10.0.0,4
)");
  auto cfg = ParseConfigureFromPath(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto err = cfg->PreCheck();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->message(),
      "[includes[3]]: invalid IP range '10.0.0,4': invalid IP format or range: 10.0.0 (must have 4 octets)");
}

}  // namespace
}  // namespace orvane::config
