// What the program trusts and how it says no: known_hosts files as OpenSSH
// reads them (CRLF, bad lines, @revoked, @cert-authority), and a real TLS
// front end (nginx) that asks for a client certificate or answers with a
// page of its own.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ssh/internal/errors.h"
#include "ssh/ssh.h"
#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Host n is entry n.
constexpr const char* kFleetFile = R"({"hosts": [
  {}, {"faults": ["front-client-cert"]}, {"faults": ["front-404"]}, {"faults": ["front-302"]}, {}, {},
  {"faults": ["host-cert"]}
]})";

// Registered during static initialisation, so the fleet starts before the first test, and
// GoogleTest owns and deletes the object. The host count must match the entries in kFleetFile,
// counted from 1: the first empty entry is host 1, the three front faults fall on hosts 2 to 4,
// and host-cert on host 7.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 7, .fleet_json = kFleetFile}));

// Start of the error text for hosts that fail at kTokenStage. It is compared as bytes, so the
// trademark sign must stay exactly as the program prints it.
const std::string kCmd = "failed to execute Kelmora™ service command: ";

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// Lines of the fleet's sshd logs that record a login, let in or not.
int loginLines(const testsupport::Fleet* fleet) {
  // Refused logins count as well as accepted ones, so an unchanged total means that no login was
  // even attempted to the point of a verdict.
  return fleet->ServerLogLines([](const std::string& line) {
    return line.find("Accepted ") != std::string::npos || line.find("Failed ") != std::string::npos;
  });
}

// "type base64" of an OpenSSH public key file, without its comment.
std::string publicKey(const std::string& path) {
  std::string line;
  std::getline(std::ifstream(path), line);
  // Cuts at the last space: "type key comment" becomes "type key". The file must therefore carry a
  // comment of one word, or part of the key line would be lost. An unreadable file gives an empty
  // string.
  return line.substr(0, line.rfind(' '));
}

// Host n's line of the fleet's known_hosts file.
std::string knownHostsLine(const testsupport::Fleet* fleet, int n) {
  std::ifstream in(fleet->KnownHostsPath());
  std::string line;
  // Reads n lines and keeps the last, so n counts from 1 and the file must list the hosts in
  // order, one line each. The newline is dropped, which leaves callers free to add their own line
  // ending.
  for (int i = 0; i < n; ++i) std::getline(in, line);
  return line;
}

// GoogleTest builds a new fixture for each test, so each has its own work directory and the fixed
// file names below cannot clash between tests.
class Trust : public ::testing::Test {
 protected:
  RunOutput run(const std::vector<std::string>& args) { return RunBinary(args, {.cwd = work_.Path()}); }
  // The fleet's inventory with `known` as its known_hosts file.
  std::string inventoryWith(const testsupport::Fleet* fleet, const std::string& name,
                            const std::string& known, std::map<std::string, std::string> more = {}) {
    // Tests rebuild this path as work_.File(name + ".known_hosts") to predict messages, so the
    // suffix must stay in step with them.
    const std::string file = work_.Write(name + ".known_hosts", known);
    // The quotes are part of the value handed to the inventory. This entry replaces any
    // ssh_known_hosts the caller passed in.
    more["ssh_known_hosts"] = "\"" + file + "\"";
    auto path = fleet->WriteInventory(name, more);
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // test goes on with an empty path.
    EXPECT_TRUE(path) << path.error();
    return path ? *path : "";
  }
  std::string licences() { return work_.Write("l.csv", "GPU Serial Number/UUID,License Key\nX1,K1\n"); }

  TempDir work_{"orvane-trust"};
};

TEST_F(Trust, ARevokedKeyIsRefusedBeforeAnyLoginAndTheDryRunSaysSo) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string line = knownHostsLine(fleet, 5);
  const std::string fleetKnown = ReadFile(fleet->KnownHostsPath());
  // Host 5 keeps its ordinary entry and the same key is revoked after it, so the test also shows
  // that a revocation wins over an earlier match.
  const std::string known = fleetKnown + "@revoked " + line + "\n";
  const std::string inv = inventoryWith(fleet, "revoked", known);
  const std::string file = work_.File("revoked.known_hosts");
  const size_t revokedLine = static_cast<size_t>(std::count(fleetKnown.begin(), fleetKnown.end(), '\n')) + 1;

  RunOutput dry = run({"apply-license", licences(), "-i", inv, "--limit", ip(fleet, 5), "--dry-run"});
  // A dry run only forecasts the refusal, so it still exits with 0.
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_THAT(dry.out, HasSubstr("  host " + ip(fleet, 5) + " port " + std::to_string(fleet->SshPort()) +
                                 ": its key is revoked (line " + std::to_string(revokedLine) +
                                 ") and will be refused\n"));

  const int loginsBefore = loginLines(fleet);
  RunOutput out = run({"apply-license", licences(), "-i", inv, "--limit", ip(fleet, 5)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {{5, "revoked", kTokenStage, "FAILED",
                    kCmd + "connection failed: " +
                        ssh::internal::revokedHostKeyMessage(ip(fleet, 5), file, revokedLine)}});
  // sshd may write its log a little late. Without the pause the count could be compared before a
  // stray login showed up, and the test would pass wrongly.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(loginLines(fleet), loginsBefore);
}

TEST_F(Trust, CRLFAndABadLineHideNothingAndTheBadLineIsNamedOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  std::string known = "# copied from a desktop\r\n" + knownHostsLine(fleet, 1).substr(0, 30) + "\r\n";
  for (int n = 1; n <= 6; ++n) known += knownHostsLine(fleet, n) + "\r\n";
  const std::string inv = inventoryWith(fleet, "crlf", known);
  // The line is cut short in its key.
  const std::string warning = "Warning: " + work_.File("crlf.known_hosts") + " line 2: ";
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "run");
    // Hosts 1 and 6 have the first and last good entries. A carriage return left on either would
    // spoil its key.
    std::vector<std::string> args = {
        "collect-hardware-info",          "-i", inv, "-o", work_.File("crlf.csv"), "--limit",
        ip(fleet, 1) + "," + ip(fleet, 6)};
    if (dryRun) args.push_back("--dry-run");
    RunOutput out = run(args);
    EXPECT_EQ(out.exitCode, 0) << out.out;
    // Two hosts use the file, yet the warning must appear once. Only its start is matched, so the
    // reason after the line number may change.
    EXPECT_EQ(CountLines(out.out, warning), 1) << out.out;
    if (dryRun) {
      EXPECT_THAT(out.out, HasSubstr("  Every host has an entry.\n"));
    }
  }
}

TEST_F(Trust, AHostKnownOnlyThroughACertificateAuthorityIsRefusedWithTheReason) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string rogue = publicKey(fleet->StateDir() + "/ssh/rogue_host_ed25519.pub");
  // The pattern covers every host and there is no plain entry, so the authority line is the only
  // thing that can match host 6. Which key it holds does not matter here, as the refusal comes
  // without checking a certificate.
  const std::string inv = inventoryWith(fleet, "ca", "@cert-authority * " + rogue + "\n");
  const std::string file = work_.File("ca.known_hosts");
  RunOutput dry = run(
      {"collect-hardware-info", "-i", inv, "-o", work_.File("ca.csv"), "--limit", ip(fleet, 6), "--dry-run"});
  EXPECT_THAT(dry.out, HasSubstr("  host " + ip(fleet, 6) + " port " + std::to_string(fleet->SshPort()) +
                                 ": known only through the certificate authority in line 1; host "
                                 "certificates are not supported, so it will be refused\n"));
  RunOutput out =
      run({"collect-hardware-info", "-i", inv, "-o", work_.File("ca.csv"), "--limit", ip(fleet, 6)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {{6, "cert-authority", kTokenStage, "FAILED",
                    kCmd + "connection failed: " +
                        ssh::internal::certAuthorityMessage(ip(fleet, 6), fleet->SshPort(), file, 1)}});
}

// Host certificates are not verified: a host that presents one, known only
// through its authority, is refused with that reason, where OpenSSH logs in.
TEST_F(Trust, AHostCertificateIsRefusedWithTheReasonWhereOpenSSHAcceptsIt) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string ca = publicKey(fleet->StateDir() + "/ssh/host_ca.pub");
  const std::string inv = inventoryWith(fleet, "host-cert", "@cert-authority * " + ca + "\n");
  const std::string file = work_.File("host-cert.known_hosts");
  // A control run with the same known_hosts file: if OpenSSH gets in, the file and the certificate
  // are good and the refusal below is the program's own. The global file is shut out so that no
  // other entry can vouch for the host, and BatchMode makes ssh fail instead of waiting at a
  // prompt.
  const std::string ssh = fmt::format(
      "ssh -o StrictHostKeyChecking=yes -o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null "
      "-o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile={} -p {} {}@{} true >/dev/null 2>&1",
      file, fleet->KeyPath(), fleet->SshPort(), fleet->User(), ip(fleet, 7));
  EXPECT_EQ(std::system(ssh.c_str()), 0) << "OpenSSH verifies the certificate";
  RunOutput out =
      run({"collect-hardware-info", "-i", inv, "-o", work_.File("hc.csv"), "--limit", ip(fleet, 7)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {{7, "host-cert", kTokenStage, "FAILED",
                    kCmd + "connection failed: " +
                        ssh::internal::certAuthorityMessage(ip(fleet, 7), fleet->SshPort(), file, 1)}});
  // Its plain key, as the fleet recorded it, still lets it in.
  RunOutput plain = run({"collect-hardware-info", "-i", fleet->InventoryPath(), "-o", work_.File("hp.csv"),
                         "--limit", ip(fleet, 7)});
  EXPECT_EQ(plain.exitCode, 0) << plain.out;
}

TEST_F(Trust, ChangedKeysAreNamedByLineAndTheAdviceComesOnce) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string rogue = publicKey(fleet->StateDir() + "/ssh/rogue_host_ed25519.pub");
  // Hosts 5 and 6 were reinstalled: the file holds keys they no longer have.
  std::string known;
  for (int n : {5, 6}) {
    const std::string line = knownHostsLine(fleet, n);
    known += line.substr(0, line.find(' ')) + " " + rogue + "\n";
  }
  const std::string inv = inventoryWith(fleet, "changed", known);
  const std::string file = work_.File("changed.known_hosts");
  RunOutput out = run({"apply-license", licences(), "-i", inv, "--limit", ip(fleet, 5) + "," + ip(fleet, 6)});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  std::vector<HostExpect> expect;
  for (int n : {5, 6}) {
    expect.push_back({n, "changed", kTokenStage, "FAILED",
                      kCmd + "connection failed: " +
                          ssh::internal::changedHostKeyMessage(ip(fleet, n), fleet->SshPort(), file,
                                                               static_cast<size_t>(n - 4))});
  }
  ExpectHostLines(fleet, ParseHostLines(out.out), expect);
  // Each host gets its own error line, but the advice is given once for the file and counts both
  // hosts.
  EXPECT_EQ(CountLines(out.out, "Warning: " + ssh::ChangedHostKeyAdvice(2, file)), 1) << out.out;
}

TEST_F(Trust, AFrontEndsRefusalIsNamedAfterOneRequest) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string access = fleet->StateDir() + "/logs/nginx-access.log";
  // The log is shared by all tests on this fleet, so only the growth during this run is
  // meaningful.
  const int before = CountLines(ReadFile(access), "127.0.0.1 ");
  RunOutput out = run({"apply-license", licences(), "-i", fleet->InventoryPath()});
  EXPECT_EQ(out.exitCode, 1) << out.out;
  // All hosts run, but only the three with front faults are expected to fail here. Status 302 must
  // surface as an error itself, which shows that the redirect is not followed.
  ExpectHostLines(fleet, ParseHostLines(out.out),
                  {
                      {2, "front-client-cert", kGpuStage, "FAILED",
                       kGpus + "HTTP 400 Bad Request: No required SSL certificate was sent (the service may "
                               "require a client certificate: tls_crt, tls_key)"},
                      {3, "front-404", kGpuStage, "FAILED", kGpus + "HTTP 404 Not Found"},
                      {4, "front-302", kGpuStage, "FAILED", kGpus + "HTTP 302 Found"},
                  });
  // One request each, not four.
  EXPECT_EQ(CountLines(ReadFile(access), "127.0.0.1 ") - before, 3);

  // With the fleet's client certificate the front end lets the request by.
  const std::string tls = fleet->StateDir() + "/tls/";
  // Written directly and not through inventoryWith, because the fleet's own known_hosts file has
  // to stay in force.
  auto inv = fleet->WriteInventory(
      "client-cert", {{"tls_crt", "\"" + tls + "client.pem\""}, {"tls_key", "\"" + tls + "client.key\""}});
  // Must stop the test on failure, since inv is dereferenced next.
  ASSERT_TRUE(inv) << inv.error();
  RunOutput ok =
      run({"collect-hardware-info", "-i", *inv, "-o", work_.File("cc.csv"), "--limit", ip(fleet, 2)});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
}

}  // namespace
}  // namespace orvane::e2e
