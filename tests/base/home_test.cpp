/*
 * Checks that a leading "~" turns into the home folder, with the passwd entry of the real user as
 * the reference.
 */
#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

// Trailing slashes go, but a last single character stays: "/home/u//" gives "/home/u", and "/"
// stays "/". An empty result means there is no entry or no folder in it, and both tests skip then.
std::string passwdHome() {
  passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return "";
  std::string home = pw->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

TEST(ExpandHome, OnlyALeadingTildeAndSlash) {
  const std::string home = passwdHome();
  if (home.empty()) GTEST_SKIP() << "no passwd entry for this user";
  // A home of "/" must not double the slash: root is then empty, and the third row wants
  // "/.ssh/known_hosts".
  const std::string root = home == "/" ? "" : home;
  struct Row {
    const char* name;
    const char* in;
    std::string want;
  };
  const Row rows[] = {
      {"tilde alone", "~", home},
      {"tilde slash", "~/", home},
      {"below home", "~/.ssh/known_hosts", root + "/.ssh/known_hosts"},
      {"another user's home is not looked up", "~ops/known_hosts", "~ops/known_hosts"},
      {"absolute", "/etc/ssh/known_hosts", "/etc/ssh/known_hosts"},
      {"relative", "fleet/known_hosts", "fleet/known_hosts"},
      {"tilde inside", "fleet/~/known_hosts", "fleet/~/known_hosts"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ExpandHome(row.in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(DefaultKnownHostsFile, IsInTheHomeOfTheRealUser) {
  const std::string home = passwdHome();
  if (home.empty()) GTEST_SKIP() << "no passwd entry for this user";
  auto got = DefaultKnownHostsFile();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (home == "/" ? "" : home) + "/.ssh/known_hosts");
  EXPECT_EQ(*got, ExpandHome("~/.ssh/known_hosts").value());
}

}  // namespace
}  // namespace orvane::base
