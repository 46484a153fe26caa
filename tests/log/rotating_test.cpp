/*
 * Drives the rotating writer inside one process and checks the folder it leaves: names, contents
 * and permissions. The fixture supplies a temporary folder and a settable clock, whose time ends
 * up in the backup names, so whole listings can be compared. Compression and pruning happen in a
 * background pass, so tests that look at backups call WaitForMaintenance first. Records have a
 * fixed length of ten bytes, which lets small size limits decide exactly where a file ends.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/internal/logger.h"
#include "support/files.h"

namespace orvane::log::internal {
namespace {

namespace fs = std::filesystem;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;

// 2026-01-23T10:05:41.123Z plus the seconds the test sets; read by the
// writer and by its background pass.
class TestClock {
 public:
  std::chrono::system_clock::time_point operator()() const {
    // The offset counts from the start and does not add up: Set(6) gives 10:05:47.123 whatever was
    // set before.
    return start_ + std::chrono::seconds(offset_.load());
  }
  void Set(int seconds) { offset_.store(seconds); }
  const std::chrono::system_clock::time_point start_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1769162741)) +
      std::chrono::milliseconds(123);

 private:
  // Atomic because the test thread sets it while the background pass may be reading it.
  std::atomic<int> offset_{0};
};

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  // An open failure yields a text that no record equals, so the caller's comparison fails and
  // prints it.
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits, leaving a value comparable with an octal mode such as 0640.
  return st.st_mode & 07777;
}

// Ten bytes with the line feed: "record 07\n".
std::string rec(int i) { return fmt::format("record {:02d}\n", i); }

class RotatingTest : public ::testing::Test {
 protected:
  RotatingFileOptions options(int64_t maxBytes) {
    RotatingFileOptions o;
    o.filename = dir_.Path() + "/app.log";
    o.maxSizeBytes = maxBytes;
    o.localTime = false;
    // The lambda reads the fixture's clock through this, so the writer must not outlive the
    // fixture. Fields not set here keep their defaults, which the tests rely on for five backups,
    // gzip and the age limit.
    o.now = [this] { return clock_(); };
    return o;
  }
  std::string path(const std::string& name) const { return dir_.Path() + "/" + name; }

  TempDir dir_;
  TestClock clock_;
};

TEST_F(RotatingTest, RotatesPrunesToFiveAndGzipsKeepingPermissions) {
  std::vector<std::string> written;
  {
    RotatingFileWriter w(options(25));
    // Two records fit in 25 bytes; the third starts a new file.
    for (int i = 0; i < 16; ++i) {
      // Each write gets its own second, so each rotation has a distinct name. The last offset is
      // 15, which gives second 56 and keeps the names within one minute.
      clock_.Set(i);
      ASSERT_FALSE(w.Write(rec(i))) << i;
      if (i == 0) {
        EXPECT_EQ(modeOf(path("app.log")), 0600u);
        // An operator widens the permissions; rotation must keep them.
        ASSERT_EQ(::chmod(path("app.log").c_str(), 0640), 0);
      }
    }
    w.WaitForMaintenance();
  }
  // Eight files were written: backup k holds records 2k and 2k+1 and is named
  // after the time of write 2k+2, which rotated it; the five newest survive.
  auto backupName = [](int k) {
    // For k = 2 this is 41 + 4 + 2 = 47: records 4 and 5 are in the file, and write 6, at offset
    // 6, rotates it.
    return fmt::format("app-2026-01-23T10-05-{:02d}.123.log.gz", 41 + 2 * k + 2);
  };
  std::vector<std::string> want;
  // Sixteen records make seven backups, k = 0 to 6, and the current file; pruning to five removes
  // 0 and 1.
  for (int k = 2; k <= 6; ++k) want.push_back(backupName(k));
  want.push_back("app.log");
  EXPECT_EQ(ListDir(dir_.Path()), want);

  EXPECT_EQ(ReadFile(path("app.log")), rec(14) + rec(15));
  EXPECT_EQ(modeOf(path("app.log")), 0640u);
  for (int k = 2; k <= 6; ++k) {
    SCOPED_TRACE(k);
    std::string gz = path(backupName(k));
    EXPECT_EQ(gunzip(gz), rec(2 * k) + rec(2 * k + 1));
    EXPECT_EQ(modeOf(gz), 0640u);
  }
}

TEST_F(RotatingTest, AppendsToAnExistingFileUntilTheLimit) {
  std::ofstream(path("app.log")) << rec(0);
  ::chmod(path("app.log").c_str(), 0644);
  {
    RotatingFileWriter w(options(30));
    ASSERT_FALSE(w.Write(rec(1)));
    // The file now holds 10 + 10 + 10 = 30 bytes. Reaching the limit exactly is allowed, so only
    // the next record rotates it.
    ASSERT_FALSE(w.Write(rec(2)));
    EXPECT_EQ(ListDir(dir_.Path()), std::vector<std::string>{"app.log"});
    ASSERT_FALSE(w.Write(rec(3)));
    w.WaitForMaintenance();
  }
  EXPECT_EQ(ListDir(dir_.Path()),
            (std::vector<std::string>{"app-2026-01-23T10-05-41.123.log.gz", "app.log"}));
  EXPECT_EQ(gunzip(path("app-2026-01-23T10-05-41.123.log.gz")), rec(0) + rec(1) + rec(2));
  EXPECT_EQ(ReadFile(path("app.log")), rec(3));
  EXPECT_EQ(modeOf(path("app.log")), 0644u);
}

TEST_F(RotatingTest, DeletesBackupsOlderThanMaxAge) {
  // 31 and 29 days before the clock's start, plus an unrelated file.
  std::ofstream(path("app-2025-12-23T10-05-41.123.log.gz")) << "old";
  // The files were all created just now, so only the stamp in the name can tell a young backup
  // from an old one. This one also has to come out compressed although no rotation takes place.
  std::ofstream(path("app-2025-12-25T10-05-41.123.log")) << "young";
  std::ofstream(path("other-2025-12-23T10-05-41.123.log")) << "not ours";
  {
    RotatingFileWriter w(options(100));
    ASSERT_FALSE(w.Write(rec(0)));
    w.WaitForMaintenance();
  }
  EXPECT_EQ(ListDir(dir_.Path()), (std::vector<std::string>{"app-2025-12-25T10-05-41.123.log.gz", "app.log",
                                                            "other-2025-12-23T10-05-41.123.log"}));
  EXPECT_EQ(gunzip(path("app-2025-12-25T10-05-41.123.log.gz")), "young");
}

TEST_F(RotatingTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // Each ten-byte record fills a file, so writes 1 to 3 each rotate while the clock stands still
  // at .123. The later two backups take the next free milliseconds, .124 and .125, instead of
  // overwriting the first.
  auto o = options(10);
  o.compress = false;
  o.maxBackups = 0;
  {
    RotatingFileWriter w(o);
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(w.Write(rec(i)));
    w.WaitForMaintenance();
  }
  EXPECT_EQ(ListDir(dir_.Path()),
            (std::vector<std::string>{"app-2026-01-23T10-05-41.123.log", "app-2026-01-23T10-05-41.124.log",
                                      "app-2026-01-23T10-05-41.125.log", "app.log"}));
}

TEST_F(RotatingTest, RefusesARecordLargerThanTheLimit) {
  RotatingFileWriter w(options(5));
  auto err = w.Write(rec(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write length 10 exceeds maximum file size 5");
}

TEST_F(RotatingTest, ConcurrentWritersNeverInterleaveLines) {
  {
    // The 800 lines of 201 bytes come to 160,800 bytes, well below 1 MiB, so everything stays in
    // app.log.
    RotatingFileWriter w(options(1 << 20));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&w, t] {
        // Each thread repeats a single letter, so a line mixed from two threads shows a second
        // letter or a wrong length.
        std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
        // The result is dropped here; a failed write shows up as a missing line in the final
        // count.
        for (int i = 0; i < 200; ++i) (void)w.Write(line);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::stringstream ss(ReadFile(path("app.log")));
  int lines = 0;
  for (std::string l; std::getline(ss, l); ++lines) {
    ASSERT_EQ(l.size(), 200u);
    ASSERT_EQ(std::count(l.begin(), l.end(), l[0]), 200);
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace orvane::log::internal
