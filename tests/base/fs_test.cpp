#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(Fs, MkdirAllMakesParentsAndRefusesAFile) {
  char tmpl[] = "/tmp/orvane-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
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
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace orvane::base
