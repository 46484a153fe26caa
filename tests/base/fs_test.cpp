/*
 * Checks directory creation against a real temporary folder, and the exact text of the errors.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files.h"

namespace orvane::base {
namespace {

TEST(Fs, MkdirAllMakesParentsAndRefusesAFile) {
  testsupport::TempDir tmp("orvane-fs");
  const std::string& root = tmp.Path();
  // A false result is success, since what comes back is an optional error. The path ends in a
  // slash, which must not fail the call.
  EXPECT_FALSE(MkdirAll(root + "/a/b/c/"));
  struct stat st {};
  ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(root + "/a/b"));  // already there
  std::ofstream(root + "/file") << "x";
  auto err = MkdirAll(root + "/file");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + root + "/file: not a directory");
  EXPECT_EQ(PathError("open", "x.yml", ENOENT).message(), "open x.yml: no such file or directory");
}

}  // namespace
}  // namespace orvane::base
