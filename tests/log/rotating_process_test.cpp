// The rotating log file shared by several processes, and names planted in
// the log folder.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/internal/logger.h"
#include "support/files.h"

namespace orvane::log::internal {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

// The inflated text of a gzip file; fails the test when it is not one whole
// gzip stream.
std::string inflateWhole(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop's end alone does not prove the file is whole, since data cut off in mid-stream can
  // stop it too; gzerror then reports something other than Z_OK. The message belongs to the
  // handle, so it must be used before gzclose.
  int err = Z_OK;
  const char* msg = gzerror(f, &err);
  // gzread copies data without a gzip header through unchanged, so a plain file under a .gz name
  // would otherwise pass.
  EXPECT_EQ(gzdirect(f), 0) << path << " is not gzip data";
  EXPECT_TRUE(n == 0 && err == Z_OK) << path << ": " << msg;
  gzclose(f);
  return out;
}

mode_t modeOf(const std::string& path) {
  // lstat looks at the entry itself, so for a link this gives the link's own mode and not its
  // target's. A failed call gives 0.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

RotatingFileOptions smallLog(const std::string& dir) {
  RotatingFileOptions o;
  o.filename = dir + "/app.log";
  o.maxSizeBytes = 4096;
  o.maxBackups = 0;  // keep every backup: each record must be found
  o.maxAgeDays = 0;
  o.compress = true;
  o.localTime = false;
  return o;
}

TEST(RotatingAcrossProcesses, TwoProcessesPastTheLimitLoseNoRecordAndGzipEachBackupOnce) {
  TempDir dir;
  constexpr int kWriters = 2;
  constexpr int kRecords = 1500;  // ~60 KB each: some fifteen rotations each
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: returning would let it go on as a second copy of the
    // test, and a normal exit would run handlers and flush buffers inherited from the parent.
    if (pid == 0) {
      int failures = 0;
      {
        // The writer sits in its own block because _exit runs no destructors; it has to be
        // destroyed before that call.
        RotatingFileWriter writer(smallLog(dir.Path()));
        for (int i = 0; i < kRecords; ++i) {
          if (writer.Write(fmt::format("writer {} record {:05d} ........\n", w, i))) ++failures;
        }
      }  // the destructor lets the pending pass finish
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Both children must have ended before the folder is read, or files could still be renamed or
    // compressed during the listing.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }

  std::map<std::string, int> seen;
  int gz = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_NE(name[0], '.') << "a temporary file was left behind";
    std::string text;
    if (name == "app.log") {
      text = ReadFile(e.path());
    } else {
      // Every backup got compressed, by one process or the other.
      ASSERT_TRUE(name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0);
      text = inflateWhole(e.path());
      ++gz;
    }
    // Counting whole lines catches more than losses: a torn or merged record becomes a key of its
    // own and makes the final size check fail.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) ++seen[line];
  }
  // A record is 31 bytes, so 132 fit in 4096. The 3000 records need at least 23 files, which is 22
  // backups and the current log.
  EXPECT_GE(gz, 20);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) {
      auto it = seen.find(fmt::format("writer {} record {:05d} ........", w, i));
      ASSERT_NE(it, seen.end()) << "lost: writer " << w << " record " << i;
      EXPECT_EQ(it->second, 1) << "writer " << w << " record " << i;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRecords));
}

TEST(RotatingPlantedLinks, ALinkAtTheLogNameIsRefusedWithItsPath) {
  TempDir dir;
  const std::string victim = dir.Path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  ASSERT_EQ(::symlink(victim.c_str(), (dir.Path() + "/app.log").c_str()), 0);
  RotatingFileWriter writer(smallLog(dir.Path()));
  auto err = writer.Write("a record\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + dir.Path() + "/app.log: too many levels of symbolic links");
  writer.WaitForMaintenance();
  EXPECT_EQ(ReadFile(victim), "keep me\n");
}

TEST(RotatingPlantedLinks, ALinkAtABackupsGzipNameIsNeitherFollowedNorReplaced) {
  TempDir dir;
  const std::string victim = dir.Path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  // The link's target is 0644 and the backup 0600, so a mode copied through the link would show up
  // in the check below.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // A backup waiting for compression, and a link planted at its .gz name.
  const std::string backup = dir.Path() + "/app-2026-01-20T10-00-00.000.log";
  std::ofstream(backup) << "old record\n";
  ASSERT_EQ(::chmod(backup.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (backup + ".gz").c_str()), 0);

  RotatingFileOptions o = smallLog(dir.Path());
  // This is 2026-01-23T10:05:41Z, three days after the stamp in the backup's name. With both
  // retention limits at 0, nothing but compression concerns that backup.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1769162741)); };
  {
    RotatingFileWriter writer(o);
    ASSERT_FALSE(writer.Write("a record\n"));
    writer.WaitForMaintenance();
  }
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_TRUE(fs::is_symlink(backup + ".gz"));
  // Left as it was, for an operator to look at.
  EXPECT_EQ(ReadFile(backup), "old record\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app-2026-01-20T10-00-00.000.log",
                                             "app-2026-01-20T10-00-00.000.log.gz", "app.log", "victim"}));
}

}  // namespace
}  // namespace orvane::log::internal
