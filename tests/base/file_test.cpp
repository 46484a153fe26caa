/*
 * Exercises file reading and writing against real files, pipes, links and devices, and checks the
 * exact error texts. The write tests look at what is left in the folder afterwards as well as at
 * the content, since a replacement goes through a temporary file beside the target. The read and
 * output-path tests reuse the same temporary-folder fixture. Descriptor ownership and raw writes
 * are tested on pipes.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
  // lstat reports on a link itself and not on its target. A path that cannot be examined gives 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::vector<std::string> names(const std::string& dir) { return testsupport::ListDir(dir); }

  testsupport::TempDir tmp_{"orvane-file"};
  // Initialized from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(AtomicWrite, NewFileGetsTheModeNarrowedByTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first assertion can leave
  // the test.
  mode_t old = ::umask(022);
  auto err = WriteFileAtomic(path("new.csv"), "a\n", 0666);
  ::umask(old);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(read(path("new.csv")), "a\n");
  // 0666 with the bits of 022 removed is 0644.
  EXPECT_EQ(modeOf(path("new.csv")), 0644u);
  // The new file is the sole entry, so no temporary file was left behind.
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
  // The mode comes from the file that was replaced.
  EXPECT_EQ(modeOf(path("out.csv")), 0600u);
  struct stat st {};
  ASSERT_EQ(::fstat(reader, &st), 0);
  // Truncating and rewriting in place would show 6 bytes here, the length of the new text. Seeing
  // 5000 proves that the name now points to a different file.
  EXPECT_EQ(st.st_size, 5000);
  ::close(reader);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"out.csv"});
}

TEST_F(AtomicWrite, RefusesALinkAndADirectoryAndTouchesNeither) {
  std::ofstream(path("victim")) << "keep me";
  ASSERT_EQ(::symlink(path("victim").c_str(), path("report.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  // The third case has no parent folder. The listing at the end shows that none was created for
  // it.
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
  // The link is still a link to the same target, so it was neither followed nor replaced.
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
    // A temporary file for this target would be called .null. plus a suffix, and rfind with
    // position 0 tests for that prefix.
    EXPECT_NE(e.path().filename().string().rfind(".null.", 0), 0u) << e.path();
  }
}

TEST(AtomicWriteOnAFullDisk, KeepsThePreviousFileWholeAndRemovesTheTemporaryOne) {
  testsupport::SmallTmpfs disk(64);
  // Mounting a tmpfs can need rights that the test run lacks, so the test is skipped there with
  // the reason.
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string target = disk.Dir() + "/hardware.csv";
  // The old text takes a little over 20 KiB and the new one 60 KiB, so keeping both until the swap
  // needs more than 80 KiB.
  const std::string previous = "GPU Serial Number/UUID\n" + std::string(20 * 1024, 's') + "\n";
  ASSERT_FALSE(WriteFileAtomic(target, previous));
  // The new text does not fit beside the old one.
  auto err = WriteFileAtomic(target, std::string(60 * 1024, 'n'));
  ASSERT_TRUE(err);
  // The message names the path the caller asked for, not the temporary file where the write
  // failed.
  EXPECT_EQ(err->message(), "write " + target + ": no space left on device");
  EXPECT_EQ(testsupport::ReadFile(target), previous);
  EXPECT_EQ(testsupport::ListDir(disk.Dir()), std::vector<std::string>{"hardware.csv"});
}

TEST(TempNextTo, CreatesAFreshNameWithTheExactModeEachTime) {
  testsupport::TempDir tmp("orvane-file");
  const std::string& dir = tmp.Path();
  // A plain open with 0640 under this umask would give 0600. The check for 0640 below therefore
  // shows that the mode is set regardless of the umask, unlike in WriteFileAtomic.
  mode_t old = ::umask(077);
  auto a = CreateTempNextTo(dir + "/app.log", 0640);
  auto b = CreateTempNextTo(dir + "/app.log", 0640);
  ::umask(old);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  // The name starts with a dot and sits in the target's own folder, so a later rename stays on one
  // file system.
  EXPECT_EQ(a->path.rfind(dir + "/.app.log.", 0), 0u) << a->path;
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A descriptor is closed exactly once, by its last owner.
TEST(FdOwner, ClosesOnceWhenMovedAndNeverAfterRelease) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int readEnd = fds[0];
  {
    Fd first(fds[1]);
    Fd second = std::move(first);
    // A moved-from owner has to be empty, or its destructor would close the descriptor a second
    // time.
    EXPECT_FALSE(first.valid());
    Fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fds[1]);
    // F_GETFD succeeds just for an open descriptor, which makes it a probe: here the moves have
    // not closed it, and after the block it returns -1.
    EXPECT_GE(::fcntl(fds[1], F_GETFD), 0);
  }
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  {
    Fd kept(readEnd);
    // After release() the caller owns the descriptor, so the end of this block must leave it open.
    EXPECT_EQ(kept.release(), readEnd);
  }
  EXPECT_GE(::fcntl(readEnd, F_GETFD), 0);
  ::close(readEnd);
}

// More than a pipe holds, so the writes block and resume until all is out.
TEST(WriteAllToAPipe, DeliversEveryByteInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd in(fds[0]), out(fds[1]);
  // 1 MiB, against the 64 KiB that a Linux pipe holds by default.
  std::string data(1 << 20, '\0');
  // 26 does not divide the 4096-byte read buffer (the remainder is 14), so lost or swapped blocks
  // would break the sequence.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // The reader has to run alongside the write. On a single thread, WriteAll would block forever
  // once the pipe was full.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(WriteAll(out.get(), data, "pipe"));
  // Closing the write end gives the reader its end of file. Without it the join below would not
  // return.
  out.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(WriteAllFailure, NamesTheTargetWithTheLowerCaseReason) {
  Fd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  // The last argument is just a label for the message and need not match the descriptor's real
  // number.
  auto err = WriteAll(readOnly.get(), "x", "fd 3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write fd 3: bad file descriptor");
}

// Shares the fixture's helpers but gives these tests a suite name of their own.
class WholeFileRead : public AtomicWrite {};

TEST_F(WholeFileRead, ReadsTextLargerThanOneChunkAndAnEmptyFile) {
  // 307207 bytes: the extra 7 keep the size off a round block boundary, and the final z shows that
  // the tail arrived.
  std::string big(300 * 1024 + 7, 'k');
  big.back() = 'z';
  std::ofstream(path("big"), std::ios::binary) << big;
  std::ofstream(path("empty"), std::ios::binary).flush();
  auto got = ReadFile(path("big"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);
  auto empty = ReadFile(path("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Only a regular file within the size limit is read. A named pipe is
// refused at once, not waited on for a writer that never comes.
TEST_F(WholeFileRead, RefusesWhatIsNotARegularFileOrTooLarge) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // One byte over the 2 MiB limit used below, which tests the boundary itself.
  std::string big(2 * kMiB + 1, 'x');
  { std::ofstream(path("big")) << big; }
  struct Case {
    std::string path;
    size_t max;
    std::string want;
  } cases[] = {
      {path("fifo"), kMaxInputFileBytes, path("fifo") + " is not a regular file"},
      {"/dev/zero", kMaxInputFileBytes, "/dev/zero is not a regular file"},
      {path("big"), 2 * kMiB, path("big") + " is larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.max);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The same file is read under a higher limit, so the refusal above came from the limit and not
  // from the file.
  auto fits = ReadFile(path("big"), 3 * kMiB);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, big);
}

// The output path is checked before any work: what would fail the write at
// the end fails here, and what the writer takes (a new file, a file it
// replaces, a device written in place) passes.
TEST_F(WholeFileRead, OutputFileIsCheckedBeforeTheWork) {
  ::mkdir(path("folder").c_str(), 0755);
  { std::ofstream(path("inventory.yml")) << "x"; }
  { std::ofstream(path("old.csv")) << "x"; }
  ASSERT_EQ(::symlink(path("old.csv").c_str(), path("link.csv").c_str()), 0);
  // A hard link is a second name for the same file. Comparing paths would miss it, and writing
  // there would hit the inventory, so the check has to recognize the file itself.
  ASSERT_EQ(::link(path("inventory.yml").c_str(), path("hard.csv").c_str()), 0);
  const std::vector<ProtectedFile> inputs = {{path("inventory.yml"), "inventory"}};
  struct Case {
    std::string path;
    std::string problem;  // empty: accepted
  } cases[] = {
      {path("new.csv"), ""},
      {path("old.csv"), ""},
      {"/dev/null", ""},
      {path("nodir/x.csv"), "folder " + path("nodir") + " does not exist"},
      {path("old.csv/x.csv"), path("old.csv") + " is not a folder"},
      {path("folder"), "it is a folder"},
      {path("link.csv"), "it is a symbolic link"},
      {path("hard.csv"), "it is the inventory " + path("inventory.yml")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = CheckOutputFile(c.path, inputs);
    if (c.problem.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      // A refusal names the output path first and then the problem, which can name another path,
      // such as the missing folder.
      EXPECT_EQ(err->message(), "cannot write output file " + c.path + ": " + c.problem);
    }
  }
}

TEST_F(WholeFileRead, WordsEachFailureAsOperationPathAndLowerCaseReason) {
  ::mkdir(path("folder").c_str(), 0755);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {path("absent"), "open " + path("absent") + ": no such file or directory"},
      // Refused before it is read, no longer by the failed read.
      {path("folder"), path("folder") + " is not a regular file"},
      {path("absent/x"), "open " + path("absent/x") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ErrnoWording, EveryReasonStartsInLowerCase) {
  for (int err : {ENOENT, EACCES, EISDIR, ENOSPC, ELOOP, EIO, EEXIST, ENOTDIR}) {
    const std::string text = ErrnoText(err);
    ASSERT_FALSE(text.empty());
    // islower is undefined for negative values, hence the cast. The non-empty check above has to
    // come first, before text[0] is examined.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[0]))) << text;
  }
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // The path goes into the message as it is, without quotes even when it contains a space.
  EXPECT_EQ(PathError("rename", "a b", ENOSPC).message(), "rename a b: no space left on device");
}

}  // namespace
}  // namespace orvane::base
