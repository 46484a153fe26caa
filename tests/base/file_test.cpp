#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/small_tmpfs.h"

namespace orvane::base {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.File(name); }

  static std::string read(const std::string& p) { return testsupport::ReadFile(p); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::vector<std::string> names(const std::string& dir) { return testsupport::ListDir(dir); }

  testsupport::TempDir tmp_{"orvane-file"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(AtomicWrite, NewFileGetsTheModeNarrowedByTheUmask) {
  mode_t old = ::umask(022);
  auto err = WriteFileAtomic(path("new.csv"), "a\n", 0666);
  ::umask(old);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(read(path("new.csv")), "a\n");
  EXPECT_EQ(modeOf(path("new.csv")), 0644u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"new.csv"});
}

TEST_F(AtomicWrite, ReplacesAFileKeepingItsModeAndLeavesNoTemporaryFile) {
  std::ofstream(path("out.csv")) << std::string(5000, 'x');
  ASSERT_EQ(::chmod(path("out.csv").c_str(), 0600), 0);
  // A reader that opened the old file keeps reading the old text whole.
  int reader = ::open(path("out.csv").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(WriteFileAtomic(path("out.csv"), "short\n"));
  EXPECT_EQ(read(path("out.csv")), "short\n");
  EXPECT_EQ(modeOf(path("out.csv")), 0600u);
  struct stat st {};
  ASSERT_EQ(::fstat(reader, &st), 0);
  EXPECT_EQ(st.st_size, 5000);
  ::close(reader);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"out.csv"});
}

TEST_F(AtomicWrite, RefusesALinkAndADirectoryAndTouchesNeither) {
  std::ofstream(path("victim")) << "keep me";
  ASSERT_EQ(::symlink(path("victim").c_str(), path("report.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"report.txt", "open " + path("report.txt") + ": too many levels of symbolic links"},
      {"folder", "open " + path("folder") + ": is a directory"},
      {"missing/x.csv", "open " + path("missing/x.csv") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = WriteFileAtomic(path(c.name), "new text");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.want);
  }
  EXPECT_EQ(read(path("victim")), "keep me");
  EXPECT_EQ(fs::read_symlink(path("report.txt")).string(), path("victim"));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"folder", "report.txt", "victim"}));
}

TEST_F(AtomicWrite, WritesADeviceInPlaceAndKeepsTheNode) {
  // Renaming over /dev/null would put a regular file in its place.
  ASSERT_FALSE(WriteFileAtomic("/dev/null", "discarded\n"));
  struct stat st {};
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  for (const auto& e : fs::directory_iterator("/dev")) {
    EXPECT_NE(e.path().filename().string().rfind(".null.", 0), 0u) << e.path();
  }
}

TEST(AtomicWriteOnAFullDisk, KeepsThePreviousFileWholeAndRemovesTheTemporaryOne) {
  testsupport::SmallTmpfs disk(64);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string target = disk.Dir() + "/hardware.csv";
  const std::string previous = "GPU Serial Number/UUID\n" + std::string(20 * 1024, 's') + "\n";
  ASSERT_FALSE(WriteFileAtomic(target, previous));
  // The new text does not fit beside the old one.
  auto err = WriteFileAtomic(target, std::string(60 * 1024, 'n'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write " + target + ": no space left on device");
  EXPECT_EQ(testsupport::ReadFile(target), previous);
  EXPECT_EQ(testsupport::ListDir(disk.Dir()), std::vector<std::string>{"hardware.csv"});
}

TEST(TempNextTo, CreatesAFreshNameWithTheExactModeEachTime) {
  testsupport::TempDir tmp("orvane-file");
  const std::string& dir = tmp.Path();
  mode_t old = ::umask(077);
  auto a = CreateTempNextTo(dir + "/app.log", 0640);
  auto b = CreateTempNextTo(dir + "/app.log", 0640);
  ::umask(old);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(dir + "/.app.log.", 0), 0u) << a->path;
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::close(a->fd);
  ::close(b->fd);
}

}  // namespace
}  // namespace orvane::base
