#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/fs.h"

namespace orvane::base {
namespace {

// Tries before giving up on finding a free temporary name: each name has 48
// random bits, so only a folder full of planted names gets this far.
constexpr int kTempNameTries = 100;

std::string randomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(8, 'x');
  for (char& c : out) c = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status writeAll(int fd, std::string_view data, const std::string& path, PathErrorFunc pathError) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Status writeInPlace(const std::string& path, std::string_view data, PathErrorFunc pathError) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  auto err = writeAll(fd, data, path, pathError);
  if (::close(fd) != 0 && !err) return pathError("close", path, errno);
  return err;
}

}  // namespace

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<TempFile> CreateTempNextTo(const std::string& path, mode_t mode, int extraFlags) {
  const std::string dir = DirName(path);
  const std::string name = baseName(path);
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string tmp = fmt::format("{}/.{}.{}", dir, name, randomSuffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return PathError("open", tmp, errno);
    }
    // The umask must not narrow the mode the caller asked for.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return PathError("chmod", tmp, err);
    }
    return TempFile{fd, std::move(tmp)};
  }
  return PathError("open", dir + "/." + name + ".*", EEXIST);
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems can't sync a folder; the rename itself is done.
  if (rc != 0 && err != EINVAL && err != EROFS) return PathError("fsync", dir, err);
  return std::nullopt;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, PathErrorFunc pathError) {
  // What exists at the path decides the mode; a link is refused as
  // O_NOFOLLOW would refuse it.
  struct stat old {};
  bool replacing = false;
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISLNK(old.st_mode)) return pathError("open", path, ELOOP);
    if (S_ISDIR(old.st_mode)) return pathError("open", path, EISDIR);
    // A device or a named pipe (-o /dev/null) is written in place: there is
    // no old text to keep, and renaming over it would replace the node.
    if (!S_ISREG(old.st_mode)) return writeInPlace(path, data, pathError);
    replacing = true;
  } else if (errno != ENOENT) {
    return pathError("open", path, errno);
  }

  const std::string dir = DirName(path);
  const std::string name = baseName(path);
  int fd = -1;
  std::string tmp;
  for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
    tmp = fmt::format("{}/.{}.{}", dir, name, randomSuffix());
    // A new file gets `mode` narrowed by the umask, as open(2) gives it.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) return pathError("open", path, errno);
  }
  if (fd < 0) return pathError("open", path, EEXIST);

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, path, err);
  };
  if (replacing) {
    // Keeping the owner needs privileges we may not have; the mode is kept
    // regardless, and set after the owner, which may clear set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  }
  if (auto err = writeAll(fd, data, path, pathError)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", path, err);
  }
  return SyncDir(dir);
}

}  // namespace orvane::base
