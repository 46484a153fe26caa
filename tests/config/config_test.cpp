/*
 * Follows an inventory from YAML text to the hosts of a run. DecodeConfigFile turns the text into
 * a ConfigFile or an error that names a line; Expand then fills in global values, expands address
 * ranges, removes excluded hosts and returns a Configuration. ParseConfigureFromPath goes from a
 * file to that Configuration in one call, and mustLoad does so for inline text that is expected to
 * be valid. Expected line numbers count from 1 within each sample, so adding a line to a sample
 * shifts them.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace orvane::config {
namespace {

using testsupport::TempDir;

// A fatal gtest check needs a function returning void, so failures are recorded with EXPECT and an
// empty Configuration is returned. The message is evaluated only when the check fails, so error()
// is not asked of a result that holds a value.
Configuration mustLoad(const std::string& yaml) {
  auto file = DecodeConfigFile(yaml);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  if (!file) return {};
  auto cfg = file->Expand();
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg.has_value() ? *cfg : Configuration{};
}

// Keeps the order in which Hosts is iterated, so tests that compare this list check that order
// too.
std::vector<std::string> keys(const Configuration& cfg) {
  std::vector<std::string> out;
  for (const auto& [ip, host] : cfg.Hosts) out.push_back(ip);
  return out;
}

TEST(DecodeConfigFile, FillsTheSchemaAndKeepsUnknownKeysAside) {
  auto file = DecodeConfigFile(R"(
ssh_user: admin
ssh_password: pw
ssh_port: 22
ssh_key: /keys/id
tls_ca: /tls/ca.pem
tls_crt: /tls/c.pem
tls_key: /tls/k.pem
api_port: 50061
operation_timeout: -5
ssh_known_hosts: /etc/fleet/known_hosts
colour: blue
hosts:
  includes:
    - ip: 10.0.0.1
      ssh_user: other
      rack: 12
      api_port: 1234
      tls_crt: /h/c.pem
  excludes:
    - ip: 10.0.0.9
      note: ignored
)");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->SSHUser, "admin");
  EXPECT_EQ(file->SSHPassword, "pw");
  EXPECT_EQ(file->SSHPort, 22);
  EXPECT_EQ(file->SSHKey, "/keys/id");
  EXPECT_EQ(file->TLSCa, "/tls/ca.pem");
  EXPECT_EQ(file->TLSCrt, "/tls/c.pem");
  EXPECT_EQ(file->TLSKey, "/tls/k.pem");
  EXPECT_EQ(file->APIPort, 50061);
  // A negative timeout is kept as written, neither refused nor replaced by the default.
  EXPECT_EQ(file->OperationTimeout, -5);
  EXPECT_EQ(file->SSHKnownHosts, "/etc/fleet/known_hosts");
  ASSERT_EQ(file->Hosts.Includes.size(), 1u);
  const InventoryHost& h = file->Hosts.Includes[0];
  EXPECT_EQ(h.IP, "10.0.0.1");
  EXPECT_EQ(h.SSHUser, "other");
  // Decoding leaves an absent port of an entry at 0 although the global port is 22; the global
  // values are merged in later.
  EXPECT_EQ(h.SSHPort, 0);
  EXPECT_EQ(h.APIPort, 1234);
  EXPECT_EQ(h.TLSCrt, "/h/c.pem");
  ASSERT_EQ(file->Hosts.Excludes.size(), 1u);
  EXPECT_EQ(file->Hosts.Excludes[0].IP, "10.0.0.9");
  // Keys that look like no known one are kept aside, to be warned about;
  // a typo such as "ssh_prot" is refused instead (see UnknownKeys below).
  EXPECT_EQ(file->UnknownKeys, (std::vector<UnknownKey>{{12, "colour"}, {17, "rack"}, {22, "note"}}));
  // Tells a timeout that was written from the default, which the number alone cannot do.
  EXPECT_TRUE(file->OperationTimeoutGiven);
}

// A key that the schema does not know at its place is refused when it
// looks like a typo of one that belongs there, and only kept aside when it
// does not: a misspelt "excludes" would put excluded hosts back in the run.
TEST(DecodeConfigFile, UnknownKeys) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;  // empty: accepted, with the key kept aside
  };
  const std::string entry = "hosts:\n  includes:\n    - ip: 10.0.0.1\n      ";
  // How much difference counts as a typo depends on the length of the key: "id" is one edit from
  // "ip" and refused, "os" is two edits away and accepted. Case is ignored, since "SSH_User"
  // differs from "ssh_user" in four letters and is still recognised. The comparison is with the
  // keys of the same place, so "excludes" at the top level is accepted even though it is a known
  // key under hosts.
  const Case cases[] = {
      {"one letter short", "hosts:\n  exclude:\n    - ip: 10.0.0.1\n",
       "yaml: line 2: unknown key \"exclude\" (did you mean \"excludes\"?)"},
      {"one letter dropped", "operation_timout: 5\n",
       "yaml: line 1: unknown key \"operation_timout\" (did you mean \"operation_timeout\"?)"},
      {"swapped letters in an entry", entry + "ssh_prot: 2222\n",
       "yaml: line 4: unknown key \"ssh_prot\" (did you mean \"ssh_port\"?)"},
      {"case", "SSH_User: a\n", "yaml: line 1: unknown key \"SSH_User\" (did you mean \"ssh_user\"?)"},
      {"dashes", "ssh-known-hosts: kh\n",
       "yaml: line 1: unknown key \"ssh-known-hosts\" (did you mean \"ssh_known_hosts\"?)"},
      {"one edit of a short key", entry + "id: 10.0.0.2\n",
       "yaml: line 4: unknown key \"id\" (did you mean \"ip\"?)"},
      {"two edits of a short key", entry + "os: linux\n", ""},
      {"three edits of a long key", "ssh_pwd: x\n", ""},
      {"a key of another place", "excludes: []\n", ""},
      {"another tool's key", "colour: blue\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DecodeConfigFile(c.yaml);
    if (c.err.empty()) {
      ASSERT_TRUE(file.has_value()) << file.error().message();
      // Accepting a key is not enough: it must also be recorded, so that it can be warned about.
      EXPECT_EQ(file->UnknownKeys.size(), 1u);
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().message(), c.err);
    }
  }
}

// A key without a value counts as not given and takes the default of 30. Zero and negative numbers
// count as given and are kept.
TEST(DecodeConfigFile, OperationTimeoutDefaultsToThirtySeconds) {
  struct Case {
    const char* yaml;
    int64_t want;
    bool given;
  } cases[] = {
      {"ssh_user: a\n", 30, false},        {"operation_timeout:\n", 30, false},
      {"operation_timeout: 0\n", 0, true}, {"operation_timeout: -1\n", -1, true},
      {"operation_timeout: 7\n", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto file = DecodeConfigFile(c.yaml);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->OperationTimeout, c.want);
    EXPECT_EQ(file->OperationTimeoutGiven, c.given);
  }
}

TEST(DecodeConfigFile, Errors) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"global port above 65535", "ssh_user: a\nssh_port: 70000\n",
       "yaml: line 2: ssh_port: cannot use 70000 as a port number (0-65535)"},
      {"entry port above 65535", "hosts:\n  includes:\n    - ip: 10.0.0.1\n      api_port: 65536\n",
       "yaml: line 4: api_port: cannot use 65536 as a port number (0-65535)"},
      {"negative port", "ssh_port: -1\n", "yaml: line 1: ssh_port: cannot use -1 as a port number (0-65535)"},
      {"port as text", "api_port: http\n",
       "yaml: line 1: api_port: cannot use http as a port number (0-65535)"},
      {"timeout not a number", "operation_timeout: 1m\n",
       "yaml: line 1: operation_timeout: cannot use 1m as a number of seconds"},
      {"connect timeout 0", "ssh_connect_timeout: 0\n",
       "yaml: line 1: ssh_connect_timeout: cannot use 0 as whole seconds from 1 to 60"},
      {"connect timeout above a minute", "ssh_user: a\nssh_connect_timeout: 61\n",
       "yaml: line 2: ssh_connect_timeout: cannot use 61 as whole seconds from 1 to 60"},
      {"connect timeout with a fraction", "ssh_connect_timeout: 2.5\n",
       "yaml: line 1: ssh_connect_timeout: cannot use 2.5 as whole seconds from 1 to 60"},
      {"text as list", "ssh_user: [a, b]\n", "yaml: line 1: ssh_user: expected a text value"},
      {"includes not a list", "hosts:\n  includes: 10.0.0.1\n",
       "yaml: line 2: includes: expected a list of host entries"},
      {"entry not a mapping", "hosts:\n  includes:\n    - 10.0.0.1\n",
       "yaml: line 3: a host entry must be a mapping"},
      {"document not a mapping", "- a\n- b\n", "yaml: line 1: the inventory must be a mapping"},
      {"top-level key twice", "ssh_user: a\nssh_port: 22\nssh_user: b\n",
       "yaml: line 3: mapping key \"ssh_user\" already defined at line 1"},
      // The second list would replace the first: hosts meant to be spared
      // would be licensed.
      {"excludes twice",
       "hosts:\n  includes:\n    - ip: 10.0.0.1-9\n  excludes:\n    - ip: 10.0.0.5\n  excludes:\n    - ip: "
       "10.0.0.6\n",
       "yaml: line 6: mapping key \"excludes\" already defined at line 4"},
      {"hosts twice", "hosts:\n  includes:\n    - ip: 10.0.0.1\nhosts:\n  includes: []\n",
       "yaml: line 4: mapping key \"hosts\" already defined at line 1"},
      {"entry key twice", "hosts:\n  includes:\n    - ip: 10.0.0.1\n      ssh_user: a\n      ip: 10.0.0.2\n",
       "yaml: line 5: mapping key \"ip\" already defined at line 3"},
      {"quoted and plain spelling are one key", "api_port: 1\n\"api_port\": 2\n",
       "yaml: line 2: mapping key \"api_port\" already defined at line 1"},
      {"flow mapping", "hosts: {includes: [], includes: []}\n",
       "yaml: line 1: mapping key \"includes\" already defined at line 1"},
      {"nesting too deep", "ssh_user: a\nextra: " + std::string(600, '[') + std::string(600, ']') + "\n",
       "yaml: line 2: nesting too deep"},
      // The parser stops past the last line of an unclosed list.
      {"nesting too deep, unclosed", "ssh_user: a\nextra: " + std::string(600, '[') + "\n",
       "yaml: line 2: nesting too deep"},
      // The hosts of a second document would never run.
      {"second document", "ssh_user: a\n---\nhosts:\n  includes:\n    - ip: 10.0.0.1\n",
       "yaml: line 3: a second document begins here; the inventory must be one document"},
      // Read as text, the password would be its base64 form.
      {"binary password", "ssh_user: a\nssh_password: !!binary aHVudGVyMg==\n",
       "yaml: line 2: ssh_password: the tag !!binary is not supported; write the value without it"},
      {"application tag", "ssh_port: !port 22\n",
       "yaml: line 1: ssh_port: the tag !port is not supported; write the value without it"},
      {"set of hosts", "hosts: !!set {a, b}\n",
       "yaml: line 1: hosts: the tag !!set is not supported; write the value without it"},
      {"merge of a text", "base: &b x\nssh_user: a\n<<: *b\n",
       "yaml: line 3: merge key \"<<\" needs a mapping or a list of mappings"},
      {"a merged value is checked where it is written",
       "defaults: &d\n  ssh_port: 99999\nhosts:\n  includes:\n    - <<: *d\n      ip: 10.0.0.1\n",
       "yaml: line 2: ssh_port: cannot use 99999 as a port number (0-65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeConfigFile(c.yaml);
    // Fatal, because error() may be called only on a failed result. An input accepted by mistake
    // therefore ends the test before the remaining rows, while a wrong message lets them run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(DecodeConfigFile, ConnectTimeoutDefaultsToThreeAndReachesTheConfiguration) {
  struct Case {
    const char* name;
    const char* yaml;
    int64_t want;
  };
  // 1 and 60 are the ends of the allowed range; their neighbours 0 and 61 are refused in the
  // Errors test. A key without a value is treated like an absent one, and a quoted number is read
  // as a number.
  const Case cases[] = {
      {"absent", "ssh_user: a\n", 3},
      {"null", "ssh_connect_timeout:\n", 3},
      {"lowest", "ssh_connect_timeout: 1\n", 1},
      {"highest", "ssh_connect_timeout: 60\n", 60},
      {"quoted", "ssh_connect_timeout: \"7\"\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DecodeConfigFile(c.yaml);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->SSHConnectTimeout, c.want);
    // Decoding alone would not show whether the value survives, so it is checked again after
    // Expand.
    auto cfg = file->Expand();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->SSHConnectTimeout, c.want);
  }
}

TEST(DecodeConfigFile, SyntaxErrorIsOneLineWithPosition) {
  auto got = DecodeConfigFile("ssh_user: a\nhosts: [unclosed\n");
  ASSERT_FALSE(got.has_value());
  const std::string& msg = got.error().message();
  // Only the frame of the message is pinned: it starts with the line, names a column and has no
  // line break. The wording in between is left open.
  EXPECT_EQ(msg.rfind("yaml: line ", 0), 0u) << msg;
  EXPECT_NE(msg.find(", column "), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
}

// Merge keys take the keys the mapping lacks from the merged mappings, the
// earlier of a list first, as YAML defines them.
TEST(DecodeConfigFile, MergeKeysAreMerged) {
  auto file = DecodeConfigFile(R"(x-ssh: &ssh
  ssh_user: deploy
  ssh_port: 2200
x-tls: &tls
  tls_ca: ca.pem
  ssh_port: 2300
<<: *tls
hosts:
  includes:
    - <<: *ssh
      ip: 10.0.0.1
    - <<: [*ssh, *tls]
      ip: 10.0.0.2
      ssh_user: other
"quoted": &q {"<<": 1}
---
)");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->TLSCa, "ca.pem");
  // The top level has no ssh_port of its own, so it takes 2300 from the merged x-tls mapping.
  EXPECT_EQ(file->SSHPort, 2300);
  ASSERT_EQ(file->Hosts.Includes.size(), 2u);
  const InventoryHost& first = file->Hosts.Includes[0];
  EXPECT_EQ(first.SSHUser, "deploy");
  EXPECT_EQ(first.SSHPort, 2200);
  const InventoryHost& second = file->Hosts.Includes[1];
  // A key written in the entry itself beats the merged one, which would have given "deploy".
  EXPECT_EQ(second.SSHUser, "other");
  EXPECT_EQ(second.SSHPort, 2200);  // the earlier merged mapping wins
  EXPECT_EQ(second.TLSCa, "ca.pem");
  // The line kept for an entry is the one it starts on, here that of its merge key and not that of
  // `ip`.
  EXPECT_EQ(file->Hosts.IncludeLines, (std::vector<int>{10, 12}));
  // The anchors' own keys are unknown, and said to be; no "<<" is.
  std::vector<std::string> unknown;
  for (const auto& k : file->UnknownKeys) unknown.push_back(k.Key);
  EXPECT_EQ(unknown, (std::vector<std::string>{"x-ssh", "x-tls", "quoted"}));
}

TEST(Expand, OverlappingEntriesAreNamedByTheirLines) {
  auto file = DecodeConfigFile(R"(hosts:
  includes:
    - ip: 10.0.0.1-5
      ssh_port: 2200
    - ip: 10.0.0.4
    - ip: 10.0.0.3-9
    - ip: 10.0.1.1
  excludes:
    - ip: 10.0.0.5
)");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto cfg = file->Expand();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // 10.0.0.3-4 of the first entry (10.0.0.5 is excluded) and 10.0.0.4 of
  // the second take the third entry.
  EXPECT_EQ(cfg->Overlaps, (std::vector<EntryOverlap>{{3, 6, 2}, {5, 6, 1}}));
  EXPECT_EQ(cfg->Hosts.at("10.0.0.4").SSHPort, 0);
  EXPECT_EQ(cfg->Hosts.at("10.0.0.2").SSHPort, 2200);
}

TEST(DecodeConfigFile, EmptyDocumentAndQuotedPort) {
  // An empty text is a valid inventory without hosts, not an error.
  auto empty = DecodeConfigFile("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Hosts.Includes.empty());
  auto quoted = DecodeConfigFile("ssh_port: \"2222\"\n");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->SSHPort, 2222);
}

TEST(ApplyDefaults, MergesFieldByField) {
  // Filled in by hand, without YAML. SSHPort is left alone so that the last check can see what
  // happens when neither side names a port.
  ConfigFile file;
  file.SSHUser = "admin";
  file.SSHPassword = "pw";
  file.SSHKey = "/k";
  file.TLSCrt = "/c";
  file.TLSKey = "/ck";
  file.TLSCa = "/ca";
  file.APIPort = 50061;

  // The entry sets a port, a password and a certificate. Those must win, and each field it leaves
  // empty or at 0 must come from `file`, even where a related field was set: its own certificate
  // still goes with the global key.
  InventoryHost entry;
  entry.IP = "10.0.0.1-2";
  entry.SSHPort = 2222;
  entry.SSHPassword = "own";
  entry.TLSCrt = "/own-c";
  InventoryHost got = file.applyDefaults(entry);
  // The range passes through as text; applyDefaults does not expand it.
  EXPECT_EQ(got.IP, "10.0.0.1-2");
  EXPECT_EQ(got.SSHUser, "admin");
  EXPECT_EQ(got.SSHPort, 2222);
  EXPECT_EQ(got.SSHPassword, "own");
  EXPECT_EQ(got.SSHKey, "/k") << "setting the password keeps the global key";
  EXPECT_EQ(got.TLSCrt, "/own-c");
  EXPECT_EQ(got.TLSKey, "/ck");
  EXPECT_EQ(got.TLSCa, "/ca");
  EXPECT_EQ(got.APIPort, 50061);

  EXPECT_EQ(file.applyDefaults(InventoryHost{}).SSHPort, 0) << "no default port is filled in";
}

TEST(DecodeConfigFile, SSHAgentIsTrueFalseOrASocketAndEntriesMayTurnItOff) {
  // The global value is true. The first host inherits it, the second turns it off and the third
  // names its own socket, while the bastion "b" has a path that starts at the home directory.
  Configuration cfg = mustLoad(R"(ssh_user: u
ssh_agent: true
ssh_bastions:
  b: {host: jump, ssh_agent: "~/agent.sock"}
hosts:
  includes:
    - ip: 10.0.0.1
    - ip: 10.0.0.2
      ssh_agent: false
    - ip: 10.0.0.3
      ssh_agent: /run/agent.sock
)");
  // The value true is stored as a marker; the environment is not read until AgentSocket is called.
  EXPECT_EQ(cfg.Hosts.at("10.0.0.1").SSHAgent, std::string(kAgentOfEnvironment));
  EXPECT_TRUE(cfg.Hosts.at("10.0.0.1").UsesAgent());
  // "false" is stored as an empty text that overrides the global value. For fields such as the
  // user name, empty means the opposite: take the global one.
  EXPECT_EQ(cfg.Hosts.at("10.0.0.2").SSHAgent, std::string());
  EXPECT_FALSE(cfg.Hosts.at("10.0.0.2").UsesAgent());
  EXPECT_EQ(cfg.Hosts.at("10.0.0.3").SSHAgent, std::string("/run/agent.sock"));
  ASSERT_TRUE(cfg.SSHBastions.at("b").SSHAgent);
  EXPECT_EQ(cfg.SSHBastions.at("b").SSHAgent->front(), '/') << "~/ is expanded";
  // Without the key, nothing changes.
  EXPECT_FALSE(
      mustLoad("ssh_user: u\nhosts:\n  includes:\n    - ip: 10.0.0.1\n").Hosts.at("10.0.0.1").UsesAgent());

  // An empty text is refused rather than read as "off", which is written as false. A list and a
  // tagged number are refused as well.
  for (const char* bad : {"ssh_agent: \"\"\n", "ssh_agent: [a]\n", "ssh_agent: !!int 3\n"}) {
    EXPECT_FALSE(DecodeConfigFile(bad)) << bad;
  }
}

TEST(AgentSocket, ReadsTheEnvironmentOnlyForTrue) {
  const char* saved = std::getenv("SSH_AUTH_SOCK");
  // The text is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string keep = saved != nullptr ? saved : "";
  SSHConfig ssh;
  ssh.SSHAgent = "/named.sock";
  ::setenv("SSH_AUTH_SOCK", "/from-env.sock", 1);
  // The variable is set at this point, so the result shows that a named socket takes precedence
  // over it.
  EXPECT_EQ(ssh.AgentSocket().value(), "/named.sock");
  ssh.SSHAgent = std::string(kAgentOfEnvironment);
  EXPECT_EQ(ssh.AgentSocket().value(), "/from-env.sock");
  ::unsetenv("SSH_AUTH_SOCK");
  // Asking for the environment's agent without the variable is an error, not an empty path.
  auto missing = ssh.AgentSocket();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("ssh_agent is true, and SSH_AUTH_SOCK is not set", 0), 0u);
  // If the variable was not set at the start, the unsetenv above has already put that state back.
  if (saved != nullptr) ::setenv("SSH_AUTH_SOCK", keep.c_str(), 1);
}

TEST(Expand, MergesExcludesAndLaterEntryWins) {
  Configuration cfg = mustLoad(R"(
ssh_user: admin
ssh_password: pw
api_port: 50061
operation_timeout: 30
hosts:
  includes:
    - ip: 10.0.0.1-4
      ssh_user: first
    - ip: 010.0.0.3, 10.0.0.9
      ssh_port: 2222
  excludes:
    - ip: 10.0.0.2
    - ip: 192.168.0.1
)");
  EXPECT_EQ(keys(cfg), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.9"}));
  EXPECT_EQ(cfg.GetHostCount(), 4u);
  EXPECT_EQ(cfg.OperationTimeout, 30);
  EXPECT_EQ(cfg.APIPort, 50061);
  EXPECT_TRUE(cfg.EntryErrors.empty());

  auto h1 = cfg.GetHostByIP("10.0.0.1");
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(h1->IP, "10.0.0.1");
  EXPECT_EQ(h1->SSHUser, "first");
  EXPECT_EQ(h1->SSHPort, 0);
  EXPECT_EQ(h1->APIPort, 50061);

  // The later entry replaces the earlier one as a whole.
  auto h3 = cfg.GetHostByIP("10.0.0.3");
  ASSERT_TRUE(h3.has_value());
  // "admin" is the global user. The first entry's "first" is gone because nothing of the replaced
  // entry is mixed into the later one.
  EXPECT_EQ(h3->SSHUser, "admin");
  EXPECT_EQ(h3->SSHPort, 2222);

  EXPECT_FALSE(cfg.GetHostByIP("10.0.0.2").has_value());
  EXPECT_FALSE(cfg.GetHostByIP("010.0.0.3").has_value()) << "lookup is by exact key";
  auto copy = cfg.GetHostsMap();
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy.at("10.0.0.9").IP, "10.0.0.9");
}

std::string rangeInventory(const std::string& include, const std::string& exclude) {
  std::string yaml = fmt::format("ssh_user: u\nhosts:\n  includes:\n    - ip: \"{}\"\n", include);
  // An empty `exclude` leaves the whole block out. Writing it as an empty ip would add an entry
  // error instead.
  if (!exclude.empty()) yaml += fmt::format("  excludes:\n    - ip: \"{}\"\n", exclude);
  return yaml;
}

// The limit applies to what is left after duplicates are merged and exclusions removed, not to
// what the ranges would give. The refused cases therefore name that remaining count.
TEST(Expand, HostLimit) {
  struct Case {
    const char* name;
    std::string include, exclude;
    std::string err;
    size_t hosts;
  };
  // Worked counts: "huge" includes 2 x 256^3 = 33554432 addresses, and the exclusion removes the
  // 256 x 256 = 65536 that start with 10 and end in 1, leaving 33488896. In the last case 65536
  // addresses shrink to the 256 of 10.0.x.0, and removing x = 200 to 255 takes 56 more, leaving
  // exactly 200.
  const Case cases[] = {
      {"256 minus 100 passes", "10.0.0.0-255", "10.0.0.0-99", "", 156},
      {"exactly 200", "10.0.0.0-199", "", "", 200},
      {"200 after duplicates merge", "10.0.0.0-199, 10.0.0.0-199", "", "", 200},
      {"201 after exclusion", "10.0.0.0-255", "10.0.0.201-255", "maximum 200 hosts supported, current: 201",
       0},
      {"huge", "0-255.0-255.0-255.1, 0-255.0-255.0-255.2", "10.0-255.0-255.1",
       "maximum 200 hosts supported, current: 33488896", 0},
      {"large but nearly all excluded", "10.0-255.0-255.0", "10.1-255.0-255.0, 10.0.200-255.0", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = DecodeConfigFile(rangeInventory(c.include, c.exclude));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto cfg = file->Expand();
    if (c.err.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->GetHostCount(), c.hosts);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.err);
    }
  }
}

TEST(Expand, RejectedEntriesAreKeptForThePreCheck) {
  // A bad entry does not make Expand fail: the good one still becomes a host, and the others are
  // collected as errors.
  Configuration cfg = mustLoad(R"(
ssh_user: u
ssh_password: p
hosts:
  includes:
    - ip: 10.0.0.1
    - ip: ""
    - ssh_user: no-ip
    - ip: 10.0.0.1-300
  excludes:
    - ip: 10.0.0.x
)");
  EXPECT_EQ(keys(cfg), (std::vector<std::string>{"10.0.0.1"}));
  std::vector<std::string> errs;
  for (const auto& e : cfg.EntryErrors) errs.push_back(e.message());
  // The number in brackets is the place in its own list, counted from 0, so includes[1] is the
  // second entry. An empty ip and a missing one give the same message. Errors of the includes come
  // before those of the excludes.
  EXPECT_EQ(errs, (std::vector<std::string>{
                      "[includes[1]]: ip cannot be empty",
                      "[includes[2]]: ip cannot be empty",
                      "[includes[3]]: invalid IP range '10.0.0.1-300': invalid last octet range in "
                      "10.0.0.1-300: octet range invalid or out of range (0-255): 1-300",
                      "[excludes[0]]: invalid IP range '10.0.0.x': error parsing octet 4 in 10.0.0.x: "
                      "invalid octet value: x",
                  }));
}

TEST(IsHostExcluded, ComparesAsAddresses) {
  auto file = DecodeConfigFile("hosts:\n  excludes:\n    - ip: bad\n    - ip: 10.0.0.5-6, 10.1.0-1.1\n");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->isHostExcluded("10.0.0.5"));
  EXPECT_TRUE(file->isHostExcluded("10.1.1.1"));
  EXPECT_FALSE(file->isHostExcluded("10.0.0.7"));
  // Text that is no address matches no exclusion; the answer is a plain false.
  EXPECT_FALSE(file->isHostExcluded("not an address"));
}

TEST(ParseConfigureFromPath, ReadsAndReportsTheOSError) {
  TempDir dir;
  const std::string path = dir.Write("inv.yml", "ssh_user: u\nhosts:\n  includes:\n    - ip: 10.0.0.1-2\n");
  auto cfg = ParseConfigureFromPath(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->GetHostCount(), 2u);

  auto missing = ParseConfigureFromPath(dir.File("none.yml"));
  ASSERT_FALSE(missing.has_value());
  // The message is made of the operation, the path and the system's reason in lower case.
  EXPECT_EQ(missing.error().message(), "open " + dir.File("none.yml") + ": no such file or directory");
}

TEST(KnownHostsPath, SetOrFromPasswd) {
  Configuration cfg;
  cfg.SSHKnownHosts = "fleet/known_hosts";
  auto set = cfg.KnownHostsPath();
  ASSERT_TRUE(set.has_value());
  // A path that was set is returned as written; a relative one is not made absolute.
  EXPECT_EQ(*set, "fleet/known_hosts");

  // The expected home directory comes from the user database and not from HOME, so a different
  // HOME in the test environment does not change the expectation.
  passwd* pw = ::getpwuid(::getuid());
  // Skipping ends the test here, so the "~/" check below is left out as well: it needs the same
  // home directory.
  if (pw == nullptr) GTEST_SKIP() << "no passwd entry for this user";
  std::string home = pw->pw_dir;
  // A home such as "/" already ends in a slash, and a second one would spoil the comparison.
  if (home.back() != '/') home += '/';
  auto dflt = Configuration{}.KnownHostsPath();
  ASSERT_TRUE(dflt.has_value()) << dflt.error().message();
  EXPECT_EQ(*dflt, home + ".ssh/known_hosts");

  // Replaces the relative path set at the start, so the same object now goes through the expansion
  // of "~/".
  cfg.SSHKnownHosts = "~/fleet/known_hosts";
  auto expanded = cfg.KnownHostsPath();
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  EXPECT_EQ(*expanded, home + "fleet/known_hosts");
}

}  // namespace
}  // namespace orvane::config
