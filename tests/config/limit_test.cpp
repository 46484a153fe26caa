#include "config/internal/ranges.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/files.h"

namespace orvane::config {
using namespace internal;
namespace {

using testsupport::TempDir;
using Strings = std::vector<std::string>;

Strings texts(const HostLimit& limit) {
  Strings out;
  for (const auto& e : limit.Entries) out.push_back(e.Text);
  return out;
}

Strings keys(const Configuration& cfg) {
  Strings out;
  for (const auto& [ip, host] : cfg.Hosts) out.push_back(ip);
  return out;
}

base::Result<Configuration> expand(const std::string& yaml, const std::string& limitText) {
  auto file = DecodeConfigFile(yaml);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  auto limit = ParseLimit(limitText);
  EXPECT_TRUE(limit.has_value()) << limit.error().message();
  return file->Expand(&*limit);
}

TEST(ParseLimit, ListsAndFiles) {
  TempDir dir;
  const std::string retry = dir.Write("run.retry", "10.0.0.3\n10.0.0.9\n");
  const std::string commented =
      dir.Write("hosts.txt", "# rack 4\n\n  10.0.0.1-2  # the first two\n\t\n10.0.1.7\r\n#10.0.0.99\n");
  struct Row {
    const char* name;
    std::string given;
    Strings want;
  };
  const Row rows[] = {
      {"one address", "10.0.0.7", {"10.0.0.7"}},
      {"list with blanks", "10.0.0.1-3, 10.0.1.7 ,10.0-1.0.5", {"10.0.0.1-3", "10.0.1.7", "10.0-1.0.5"}},
      {"retry file", "@" + retry, {"10.0.0.3", "10.0.0.9"}},
      {"comments and blank lines", "@" + commented, {"10.0.0.1-2", "10.0.1.7"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto limit = ParseLimit(row.given);
    ASSERT_TRUE(limit.has_value()) << limit.error().message();
    EXPECT_EQ(limit->Given, row.given);
    EXPECT_EQ(texts(*limit), row.want);
  }
  auto fromFile = ParseLimit("@" + commented);
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ(fromFile->Entries.at(0).Origin, commented + " line 3");
  EXPECT_EQ(fromFile->Entries.at(1).Origin, commented + " line 5");
}

TEST(ParseLimit, RejectsWithTheEntryOrTheFile) {
  TempDir dir;
  const std::string empty = dir.Write("empty.txt", "# nothing here\n\n");
  const std::string bad = dir.Write("bad.txt", "10.0.0.1\n\n10.0.0.300\n");
  const std::string key =
      dir.Write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n");
  struct Row {
    const char* name;
    std::string given;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", "--limit: no host entry given"},
      {"blank", "  ", "--limit: no host entry given"},
      {"empty piece", "10.0.0.1,,10.0.0.2", "--limit: empty entry in the list"},
      {"trailing comma", "10.0.0.1,", "--limit: empty entry in the list"},
      {"bad range", "10.0.0.1,10.0.0.5-1",
       "--limit: entry 2 is not an address or range (10 bytes, begins \"10.\")"},
      {"host name", "db1", "--limit: entry 1 is not an address or range (3 bytes, begins \"db1\")"},
      {"a title-setting sequence is escaped", "\x1b]0;pwned\x07",
       "--limit: entry 1 is not an address or range (10 bytes, begins \"\\x1b]0\")"},
      {"a lone exclusion mark", "10.0.0.1,!", "--limit: empty entry in the list"},
      {"no file name", "@", "--limit: no file name after '@'"},
      {"missing file", "@" + dir.File("nope"),
       "--limit: failed to read the host list: open " + dir.File("nope") + ": no such file or directory"},
      {"file without entries", "@" + empty, "--limit: " + empty + " lists no host"},
      {"bad line", "@" + bad,
       "--limit: " + bad + " line 3 is not an address or range (10 bytes, begins \"10.\")"},
      {"a key file shows three characters of its first line", "@" + key,
       "--limit: " + key + " line 1 is not an address or range (35 bytes, begins \"---\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto limit = ParseLimit(row.given);
    ASSERT_FALSE(limit.has_value());
    EXPECT_EQ(limit.error().message(), row.want);
    // What may be logged names the place and the length, not the text.
    if (base::Is(limit.error(), errLimitEntryRejected)) {
      const std::string logged = limit.error().cause()->message();
      EXPECT_EQ(logged.find("begins"), std::string::npos) << logged;
      EXPECT_NE(logged.find(" bytes)"), std::string::npos) << logged;
    }
  }
}

constexpr const char* kInventory = R"(
ssh_user: admin
ssh_port: 22
api_port: 50061
hosts:
  includes:
    - ip: 10.0.0.1-20
    - ip: 10.0.0.5
      ssh_user: other
  excludes:
    - ip: 10.0.0.10
)";

TEST(ExpandWithLimit, KeepsOnlyMatchingHostsWithTheirOwnSettings) {
  auto cfg = expand(kInventory, "10.0.0.4-6,10.0.0.20");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(keys(*cfg), (Strings{"10.0.0.20", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(cfg->Hosts.at("10.0.0.5").SSHUser, "other");
  EXPECT_EQ(cfg->Hosts.at("10.0.0.4").SSHUser, "admin");
}

TEST(ExpandWithLimit, AnEntryThatMatchesNoHostFailsAndNamesIt) {
  struct Row {
    const char* name;
    std::string limit;
    std::string want;
  };
  const Row rows[] = {
      {"outside the includes", "10.0.0.3,10.0.9.1",
       "--limit entry '10.0.9.1' matches no host of the inventory"},
      {"excluded: a limit never adds hosts", "10.0.0.10",
       "--limit entry '10.0.0.10' matches no host of the inventory"},
      {"a range that only partly matches passes, the next fails", "10.0.0.18-25,10.0.0.21-30",
       "--limit entry '10.0.0.21-30' matches no host of the inventory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = expand(kInventory, row.limit);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), row.want);
    EXPECT_TRUE(base::Is(cfg.error(), errLimitMatchesNothing));
  }
}

TEST(ExpandWithLimit, ExclusionsLeaveHostsOut) {
  TempDir dir;
  const std::string file = dir.Write("hosts.txt", "10.0.0.1-6\n!10.0.0.2-3\n");
  struct Row {
    const char* name;
    std::string limit;
    Strings want;
  };
  const Row rows[] = {
      {"only exclusions: every host but theirs", "!10.0.0.2-19", {"10.0.0.1", "10.0.0.20"}},
      {"kept less excluded", "10.0.0.4-6,!10.0.0.5", {"10.0.0.4", "10.0.0.6"}},
      {"order does not matter", "!10.0.0.5,10.0.0.4-6", {"10.0.0.4", "10.0.0.6"}},
      {"in a file", "@" + file, {"10.0.0.1", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = expand(kInventory, row.limit);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(keys(*cfg), row.want);
  }
  // The entry's own settings still hold for the hosts that stay.
  auto cfg = expand(kInventory, "!10.0.0.4");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Hosts.at("10.0.0.5").SSHUser, "other");

  const Row refused[] = {
      {"an exclusion that names no host",
       "!10.0.9.1",
       {"--limit entry '!10.0.9.1' matches no host of the inventory"}},
      {"everything left out",
       "10.0.0.5,!10.0.0.1-20",
       {"--limit '10.0.0.5,!10.0.0.1-20' leaves no host of the inventory"}},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto failed = expand(kInventory, row.limit);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), row.want.at(0));
    EXPECT_TRUE(base::Is(failed.error(), errLimitMatchesNothing));
  }
}

TEST(ExpandWithLimit, TheHostMaximumCountsTheLimitedSet) {
  const std::string big = R"(
hosts:
  includes:
    - ip: 10.0-3.0-255.5
)";
  auto file = DecodeConfigFile(big);
  ASSERT_TRUE(file.has_value());
  auto unlimited = file->Expand();
  ASSERT_FALSE(unlimited.has_value());
  EXPECT_EQ(unlimited.error().message(), "maximum 200 hosts supported, current: 1024");

  auto slice = expand(big, "10.0-3.0-49.5");
  ASSERT_TRUE(slice.has_value()) << slice.error().message();
  EXPECT_EQ(slice->GetHostCount(), 200u);
  EXPECT_EQ(slice->Hosts.count("10.3.49.5"), 1u);
  EXPECT_EQ(slice->Hosts.count("10.3.50.5"), 0u);

  auto tooMany = expand(big, "10.0-3.0-50.5");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "maximum 200 hosts supported, current: 204");
}

TEST(CompactRanges, WritesRunsOfLastOctetsBack) {
  auto ip = [](const char* text) { return *parseIPv4(text); };
  struct Row {
    const char* name;
    std::vector<IPv4> in;
    Strings want;
  };
  std::vector<IPv4> forty;
  for (int i = 40; i >= 1; --i) forty.push_back(ip("10.0.0.1") + static_cast<IPv4>(i - 1));
  forty.push_back(ip("10.0.1.7"));
  const Row rows[] = {
      {"none", {}, {}},
      {"one", {ip("10.0.0.7")}, {"10.0.0.7"}},
      {"unsorted run and a single", forty, {"10.0.0.1-40", "10.0.1.7"}},
      {"duplicates", {ip("10.0.0.2"), ip("10.0.0.1"), ip("10.0.0.2")}, {"10.0.0.1-2"}},
      {"a gap splits", {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.4")}, {"10.0.0.1-2", "10.0.0.4"}},
      {"no run across a prefix",
       {ip("10.0.0.254"), ip("10.0.0.255"), ip("10.0.1.0")},
       {"10.0.0.254-255", "10.0.1.0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CompactRanges(row.in), row.want);
  }
}

}  // namespace
}  // namespace orvane::config
