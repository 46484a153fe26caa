#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "log/internal/logger.h"

namespace orvane::log::internal {
namespace {

using Clock = std::chrono::system_clock;

using base::Fd;

struct GzCloser {
  void operator()(gzFile f) const {
    if (f != nullptr) gzclose(f);
  }
};
using GzFile = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

struct NameParts {
  std::string dir;
  std::string prefix;  // "app-"
  std::string ext;     // ".log"
};

NameParts splitName(const std::string& filename) {
  NameParts p;
  p.dir = base::DirName(filename);
  auto slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

// "2006-01-02T15-04-05.000": the backup time stamp, 23 characters.
constexpr size_t kStampLen = 23;

std::string formatStamp(Clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = ms / 1000;
  auto frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<Clock::time_point> parseStamp(std::string_view s, bool local) {
  if (s.size() != kStampLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  std::time_t tt = local ? std::mktime(&tm) : timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves `from` to `to` unless `to` exists (a name planted or taken by
// another process is never replaced).
bool renameNoReplace(const std::string& from, const std::string& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  return false;
}

// Holds an flock on a descriptor for a scope. With a wait, gives up once it
// has passed (error() is then EWOULDBLOCK); without one, waits as long as
// the holder keeps the lock.
class FileLock {
 public:
  FileLock(int fd, int op, std::optional<std::chrono::milliseconds> wait = std::nullopt) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    const int flags = wait ? op | LOCK_NB : op;
    while (::flock(fd_, flags) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && wait && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLockPoll);
        continue;
      }
      err_ = errno;
      break;
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (err_ == 0) ::flock(fd_, LOCK_UN);
  }
  // 0 once locked; EWOULDBLOCK when the wait ran out.
  int error() const { return err_; }

 private:
  static constexpr std::chrono::milliseconds kLockPoll{10};
  int fd_;
  int err_ = 0;
};

// True when `path` names, without following a link, the file open as `fd`.
bool namesFile(const std::string& path, int fd) {
  struct stat byName {};
  struct stat byFd {};
  if (::lstat(path.c_str(), &byName) != 0 || ::fstat(fd, &byFd) != 0) return false;
  return S_ISREG(byName.st_mode) && byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

// Gzips src into dst with src's permissions and owner, then removes src.
// The .gz is written under a temporary name and takes `dst` only if no file
// has it, and src is locked while it is read, so two processes never gzip
// one backup and no link at either name is followed.
base::Status compressFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return base::PathError("open", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::PathError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return base::PathError("open", src, EINVAL);
  // Another process compressing it holds this lock to the end; once we have
  // it, a backup that is gone was done by the other process.
  FileLock busy(in.get(), LOCK_EX);
  if (busy.error() != 0) return base::PathError("lock", src, busy.error());
  if (!namesFile(src, in.get())) return std::nullopt;
  mode_t mode = st.st_mode & 07777;
  auto tmp = base::CreateTempNextTo(dst, mode);
  if (!tmp) return tmp.error();
  Fd out = std::move(tmp->fd);
  const std::string& tmpName = tmp->path;
  // Keeping the owner needs privileges we may not have; the mode is kept
  // regardless (set again after the owner, which may clear set-id bits).
  if (::fchown(out.get(), st.st_uid, st.st_gid) == 0) (void)::fchmod(out.get(), mode);
  auto failed = [&](base::Error err) {
    ::unlink(tmpName.c_str());
    return err;
  };
  int gzfd = ::dup(out.get());
  if (gzfd < 0) return failed(base::PathError("dup", dst, errno));
  GzFile gz(gzdopen(gzfd, "wb"));
  if (!gz) {
    ::close(gzfd);
    return failed(base::Error(fmt::format("gzip {}: cannot open stream", dst)));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      gz.reset();
      return failed(base::PathError("read", src, err));
    }
    if (n == 0) break;
    if (gzwrite(gz.get(), buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      gz.reset();
      return failed(base::Error(fmt::format("gzip {}: write failed", dst)));
    }
  }
  if (gzclose(gz.release()) != Z_OK) return failed(base::Error(fmt::format("gzip {}: close failed", dst)));
  if (::fsync(out.get()) != 0) return failed(base::PathError("fsync", dst, errno));
  int err = 0;
  if (!renameNoReplace(tmpName, dst, err)) return failed(base::PathError("rename", dst, err));
  if (::unlink(src.c_str()) != 0) return base::PathError("remove", src, errno);
  return std::nullopt;
}

}  // namespace

struct RotatingFileWriter::State {
  RotatingFileOptions opt;
  NameParts parts;

  // The file and what we know of it. Other processes may append to the
  // same file and rotate it: the size is read from the file, and a file
  // that no longer has the log's name is left for the one that does.
  std::mutex mu;
  Fd file;
  // The last record was dropped because another process held the lock
  // too long; and whether that has been told.
  bool lockHeld = false;
  bool lockTold = false;

  std::mutex millMu;
  std::condition_variable millCv;
  bool millPending = false;
  bool millRunning = false;
  bool stopping = false;
  std::thread mill;

  Clock::time_point now() const { return opt.now ? opt.now() : Clock::now(); }

  std::string backupName(Clock::time_point t) const {
    return parts.dir + "/" + parts.prefix + formatStamp(t, opt.localTime) + parts.ext;
  }

  // Gives the log's name to a new empty file with `mode` (and the owner of
  // `like`, when given), or opens the file another process gave it first.
  base::Status createFile(mode_t mode, const struct stat* like) {
    if (auto err = base::MkdirAll(parts.dir); err) return err;
    if (auto err = base::CheckRecordsFolder(parts.dir); err) return err;
    auto tmp = base::CreateTempNextTo(opt.filename, mode, O_APPEND);
    if (!tmp) return tmp.error();
    Fd fd = std::move(tmp->fd);
    if (like != nullptr && ::fchown(fd.get(), like->st_uid, like->st_gid) == 0)
      (void)::fchmod(fd.get(), mode);
    int err = 0;
    if (!renameNoReplace(tmp->path, opt.filename, err)) {
      ::unlink(tmp->path.c_str());
      if (err == EEXIST) return openExisting(false);
      return base::PathError("rename", opt.filename, err);
    }
    file = std::move(fd);
    return std::nullopt;
  }

  // Opens the file under the log's name; a new one is created with 0600.
  base::Status openExisting(bool mayCreate = true) {
    // Made with the first record; a folder that a link replaced is not
    // followed: it would decide where the records go.
    if (auto err = base::MkdirAll(base::DirName(parts.dir)); err) return err;
    if (auto err = base::CheckRecordsFolder(parts.dir); err) return err;
    Fd fd(::open(opt.filename.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT && mayCreate) return createFile(0600, nullptr);
      return base::PathError("open", opt.filename, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", opt.filename, errno);
    if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("open {}: not a regular file", opt.filename));
    file = std::move(fd);
    return std::nullopt;
  }

  // Moves the current file (`st` is its status) to a backup name and starts
  // a new file with its permissions and owner. The caller holds the
  // exclusive lock on it and has checked that it still has the log's name.
  base::Status rotate(const struct stat& st) {
    // Two rotations within one millisecond must not overwrite a backup.
    for (auto t = now();; t += std::chrono::milliseconds(1)) {
      std::string backup = backupName(t);
      if (exists(backup + ".gz")) continue;
      int err = 0;
      if (renameNoReplace(opt.filename, backup, err)) break;
      if (err != EEXIST) return base::PathError("rename", opt.filename, err);
    }
    return createFile(st.st_mode & 07777, &st);
  }

  // How long a record waits for another process's lock on the log: the
  // whole wait, unless the last record was dropped for it; then one try, so
  // a log held for good costs the run one wait and no more.
  std::chrono::milliseconds lockWait() const {
    return lockHeld ? std::chrono::milliseconds(0) : opt.lockWait;
  }

  // The record is dropped; the first drop of the process is told.
  base::Error lockFailed(int err) {
    if (err == EWOULDBLOCK) {
      lockHeld = true;
      if (!lockTold && opt.onLocked) opt.onLocked();
      lockTold = true;
    }
    return base::PathError("lock", opt.filename, err);
  }

  // Makes `file` the log's current file with room for `len` more bytes and
  // writes the record to it under a shared lock, which a rotation (holding
  // the exclusive lock) waits for. Another process's rotation is noticed by
  // the log's name no longer naming the open file.
  base::Status write(std::string_view data) {
    const auto len = static_cast<int64_t>(data.size());
    // Every pass that does not write follows a change by another process
    // or our own rotation; a handful is plenty.
    for (int pass = 0; pass < 16; ++pass) {
      if (!file.valid()) {
        if (auto err = openExisting(); err) return err;
        scheduleMill();
      }
      // Without a lock first: a file rotated away is seen here, and waiting
      // for a lock on it (it may be being compressed) would be for nothing.
      if (!namesFile(opt.filename, file.get())) {
        file.reset();
        continue;
      }
      struct stat st {};
      {
        FileLock shared(file.get(), LOCK_SH, lockWait());
        if (shared.error() != 0) return lockFailed(shared.error());
        if (!namesFile(opt.filename, file.get())) {
          file.reset();
          continue;
        }
        if (::fstat(file.get(), &st) != 0) return base::PathError("stat", opt.filename, errno);
        lockHeld = false;
        if (st.st_size + len <= opt.maxSizeBytes) {
          // One write per record (O_APPEND), so lines from concurrent writers never mix.
          return base::WriteAll(file.get(), data, opt.filename);
        }
      }
      // Full: rotate under the exclusive lock, unless another process did
      // it while no lock was held. `current` outlives the lock on it.
      Fd current = std::move(file);
      FileLock exclusive(current.get(), LOCK_EX, lockWait());
      if (exclusive.error() != 0) {
        file = std::move(current);
        return lockFailed(exclusive.error());
      }
      if (!namesFile(opt.filename, current.get())) continue;
      if (::fstat(current.get(), &st) != 0) return base::PathError("stat", opt.filename, errno);
      // An empty file can't be made roomier by rotating it.
      if (st.st_size == 0 || st.st_size + len <= opt.maxSizeBytes) {
        file = std::move(current);
        continue;
      }
      if (auto err = rotate(st); err) return err;
      scheduleMill();
    }
    return base::Error(
        fmt::format("write {}: the file keeps being rotated by other processes", opt.filename));
  }

  void scheduleMill() {
    {
      std::lock_guard lock(millMu);
      millPending = true;
    }
    millCv.notify_all();
  }

  void millLoop() {
    std::unique_lock lock(millMu);
    for (;;) {
      millCv.wait(lock, [&] { return millPending || stopping; });
      if (millPending) {
        millPending = false;
        millRunning = true;
        lock.unlock();
        millOnce();
        lock.lock();
        millRunning = false;
        millCv.notify_all();
        continue;
      }
      if (stopping) return;
    }
  }

  struct Backup {
    std::string name;
    Clock::time_point time;
  };

  std::vector<Backup> listBackups() const {
    std::vector<Backup> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parts.dir.c_str()), &::closedir);
    if (!dir) return out;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view n = e->d_name;
      if (n.size() < parts.prefix.size() || n.substr(0, parts.prefix.size()) != parts.prefix) continue;
      std::string_view rest = n.substr(parts.prefix.size());
      if (rest.size() >= 3 && rest.substr(rest.size() - 3) == ".gz") rest.remove_suffix(3);
      if (rest.size() < parts.ext.size() || rest.substr(rest.size() - parts.ext.size()) != parts.ext)
        continue;
      rest.remove_suffix(parts.ext.size());
      auto t = parseStamp(rest, opt.localTime);
      if (!t) continue;
      std::string full = parts.dir + "/" + std::string(n);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back({std::string(n), *t});
    }
    std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
      return a.time != b.time ? a.time > b.time : a.name > b.name;
    });
    return out;
  }

  // Prunes to maxBackups, drops backups past maxAgeDays, gzips the rest.
  // Failures are left for the next pass: there is no one to report them to.
  void millOnce() {
    auto backups = listBackups();
    std::vector<Backup> keep;
    std::vector<Backup> remove;
    if (opt.maxBackups > 0) {
      // A backup and its .gz twin count once.
      std::vector<std::string> seen;
      for (const auto& b : backups) {
        std::string base = b.name;
        if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
        bool known = std::find(seen.begin(), seen.end(), base) != seen.end();
        if (!known) seen.push_back(base);
        if (static_cast<int>(seen.size()) > opt.maxBackups) {
          remove.push_back(b);
        } else {
          keep.push_back(b);
        }
      }
    } else {
      keep = backups;
    }
    if (opt.maxAgeDays > 0) {
      auto cutoff = now() - std::chrono::hours(24) * opt.maxAgeDays;
      std::vector<Backup> young;
      for (const auto& b : keep) {
        if (b.time < cutoff) {
          remove.push_back(b);
        } else {
          young.push_back(b);
        }
      }
      keep = std::move(young);
    }
    for (const auto& b : remove) ::unlink((parts.dir + "/" + b.name).c_str());
    if (!opt.compress) return;
    for (const auto& b : keep) {
      if (b.name.size() > 3 && b.name.compare(b.name.size() - 3, 3, ".gz") == 0) continue;
      std::string src = parts.dir + "/" + b.name;
      (void)compressFile(src, src + ".gz");
    }
  }
};

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : state_(std::make_unique<State>()) {
  state_->opt = std::move(options);
  state_->parts = splitName(state_->opt.filename);
  state_->mill = std::thread([s = state_.get()] { s->millLoop(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(state_->millMu);
    state_->stopping = true;
  }
  state_->millCv.notify_all();
  state_->mill.join();
}

void RotatingFileWriter::WaitForMaintenance() {
  std::unique_lock lock(state_->millMu);
  state_->millCv.wait(lock, [&] { return !state_->millPending && !state_->millRunning; });
}

base::Status RotatingFileWriter::Write(std::string_view data) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (static_cast<int64_t>(data.size()) > s.opt.maxSizeBytes) {
    return base::Error(
        fmt::format("write length {} exceeds maximum file size {}", data.size(), s.opt.maxSizeBytes));
  }
  return s.write(data);
}

}  // namespace orvane::log::internal
