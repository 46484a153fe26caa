/*
 * Tests the naming of report files, the check whether a flag was given, and the example inventory
 * text. The path tests pass relative folder names, so they first move into a temporary working
 * directory; two of them also replace the clock, to make the time in the name predictable. The
 * example is looked at in two ways: loaded as YAML for its keys and values, and split into lines
 * for the comments and indentation that a YAML load does not show.
 */
#include "cli/internal/utils.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "cli/cli.h"
#include "support/files.h"

namespace orvane::cli::internal {
namespace {

using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// 2026-01-22T11:40:42Z plus the nanoseconds.
Clock fixedClock(std::vector<int64_t> nanos) {
  // The counter is held by a shared pointer, so copies of the returned function continue one
  // sequence instead of each starting again at the first value.
  auto i = std::make_shared<size_t>(0);
  return [nanos, i] {
    // Once the list is used up its last value repeats: {1000, 2000} gives 1000, 2000, 2000 and so
    // on. The list must not be empty, or size() - 1 would wrap around and the index would be out
    // of range.
    int64_t n = nanos[std::min(*i, nanos.size() - 1)];
    ++*i;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1769082042) +
                                                                        std::chrono::nanoseconds(n)));
  };
}

TEST(GenerateReportPathTest, NamesTheFileFromTheTimeActionAndHash) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  // Fixes the time zone, so that 11:40:42 UTC appears in the name as 114042.
  ScopedEnv zone("TZ", "UTC");
  auto path = generateReportPath("reports", "collect-hardware-info", fixedClock({1000, 2000}));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(
      std::regex_match(*path, std::regex("reports/20260122_114042_collect-hardware-info_[0-9a-f]{8}\\.txt")))
      << *path;
  struct stat st {};
  ASSERT_EQ(::stat("reports", &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(GenerateReportPathTest, TwoNamesInOneSecondDifferInTheHash) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  // Both clocks give the same first reading and differ by 100 nanoseconds in the second, so the
  // two names share their date and time.
  auto a = generateReportPath("reports", "apply-license", fixedClock({0, 100}));
  auto b = generateReportPath("reports", "apply-license", fixedClock({0, 200}));
  ASSERT_TRUE(a && b);
  // The last 12 characters are the 8 hex digits of the hash and the 4 of ".txt"; what stands
  // before them must be equal.
  EXPECT_EQ(a->substr(0, a->size() - 12), b->substr(0, b->size() - 12));
  EXPECT_NE(*a, *b);
}

TEST(GenerateReportPathTest, CleansTheJoinedPath) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  // The leading "./", the doubled slash and the trailing slash must all be gone from the result.
  // The clock argument is left out, so the name's time part is not checked.
  auto path = generateReportPath("./out//reports/", "apply-license");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind("out/reports/", 0), 0u) << *path;
}

TEST(GenerateReportPathTest, FailsWhenReportsIsAFile) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the call below meets it.
  std::ofstream("reports") << "not a directory";
  auto path = generateReportPath("reports", "collect-hardware-info");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "failed to create reports directory: mkdir reports: not a directory");
}

TEST(IsFlagProvidedTest, CountsOnlyWhatWasGiven) {
  CLI::App app;
  int64_t slot = 0;
  bool all = false;
  app.add_option("-s,--pcie-slot", slot);
  app.add_flag("-a,--all", all);
  app.parse(std::vector<std::string>{"0", "-s"});  // reversed: "-s 0"
  // The value given, 0, equals the initial value of `slot`, so the answer has to come from the
  // parse and not from comparing values.
  EXPECT_TRUE(isFlagProvided(app, "pcie-slot"));
  EXPECT_FALSE(isFlagProvided(app, "all"));
  // A name that was never defined counts as not given and must not throw.
  EXPECT_FALSE(isFlagProvided(app, "no-such-flag"));
}

TEST(ConfigExampleTest, IsAValidInventoryWithTheKeysInOrder) {
  YAML::Node doc = YAML::Load(std::string(ConfigExample));
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  // Compares the order as well as the names, so moving a key in the example fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ssh_user", "ssh_password", "ssh_key", "ssh_port",
                                            "ssh_connect_timeout", "api_port", "tls_ca", "tls_crt", "tls_key",
                                            "operation_timeout", "hosts"}));
  EXPECT_EQ(doc["ssh_connect_timeout"].as<int>(), 3);
  EXPECT_EQ(doc["ssh_user"].as<std::string>(), "your-username");
  EXPECT_EQ(doc["ssh_port"].as<int>(), 22);
  EXPECT_EQ(doc["api_port"].as<int>(), 50061);
  EXPECT_EQ(doc["operation_timeout"].as<int>(), 30);
  ASSERT_EQ(doc["hosts"]["includes"].size(), 1u);
  EXPECT_EQ(doc["hosts"]["includes"][0]["ip"].as<std::string>(), "your-ipaddress");
  // Every override of the entry is a comment, so the global ssh_user holds.
  EXPECT_FALSE(doc["hosts"]["includes"][0]["ssh_user"]);
  ASSERT_EQ(doc["hosts"]["excludes"].size(), 1u);
  EXPECT_EQ(doc["hosts"]["excludes"][0]["ip"].as<std::string>(), "172.16.50.123");
}

TEST(ConfigExampleTest, HostsBlockIndentation) {
  std::string text(ConfigExample);
  // getline yields the same lines with or without a final newline, so the comparison below could
  // not notice a missing one.
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  auto hosts = std::find(lines.begin(), lines.end(), "hosts:");
  ASSERT_NE(hosts, lines.end());
  const std::vector<std::string> want = {
      "hosts:",
      "  includes:",
      "  # The target hosts to operate on.",
      "  # Supported formats: single IP (e.g. 172.16.49.120) or IP range (e.g. 172.16.49.121-123).",
      "  # The global SSH and TLS settings above can be overridden per range.",
      "    - ip: \"your-ipaddress\"",
      "      # ssh_user: \"user\" # Optional: overrides ssh_user for this range.",
      "      # ssh_password: \"\" # Optional: overrides ssh_password for this range (also used for sudo).",
      "      # ssh_port: 22 # Optional: overrides ssh_port for this range.",
      "    # - ip: \"172.16.49.121-123\"",
      "      # tls_ca: \"\" # Optional: overrides tls_ca for this range.",
      "      # tls_crt: \"\" # Optional: overrides tls_crt for this range.",
      "      # tls_key: \"\" # Optional: overrides tls_key for this range.",
      "  excludes:",
      "  # The exclusion list removes addresses from the include list.",
      "  # It takes the same formats: single IP or IP range.",
      "  # Every address listed here is removed from the final target list.",
      "  # An excluded address that is not in the include list is silently ignored.",
      "    - ip: \"172.16.50.123\"",
      "    # - ip: \"172.16.49.121-123\"",
  };
  // The range runs to the last line of the text, so anything added after the hosts block fails
  // too.
  EXPECT_EQ(std::vector<std::string>(hosts, lines.end()), want);
}

}  // namespace
}  // namespace orvane::cli::internal
