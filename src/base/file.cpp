#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>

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

std::string tempName(const std::string& path) {
  return fmt::format("{}/.{}.{}", DirName(path), baseName(path), randomSuffix());
}

Status writeInPlace(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (auto err = WriteAll(fd.get(), data, path); err) return err;
  if (::close(fd.release()) != 0) return PathError("close", path, errno);
  return std::nullopt;
}

// What is at the path before an atomic write: nothing, a regular file to
// replace (its status in `old`), or something written in place or refused.
enum class Target { Missing, Regular, InPlace };

Result<Target> inspectTarget(const std::string& path, struct stat& old) {
  if (::lstat(path.c_str(), &old) != 0) {
    if (errno == ENOENT) return Target::Missing;
    return PathError("open", path, errno);
  }
  // A link is refused as O_NOFOLLOW would refuse it.
  if (S_ISLNK(old.st_mode)) return PathError("open", path, ELOOP);
  if (S_ISDIR(old.st_mode)) return PathError("open", path, EISDIR);
  // A device or a named pipe (-o /dev/null) is written in place: there is
  // no old text to keep, and renaming over it would replace the node.
  if (!S_ISREG(old.st_mode)) return Target::InPlace;
  return Target::Regular;
}

// A new temporary file next to `path`, for an atomic write; errors name `path`.
Result<TempFile> openTempFor(const std::string& path, mode_t mode) {
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string tmp = tempName(path);
    // A new file gets `mode` narrowed by the umask, as open(2) gives it.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return TempFile{std::move(fd), std::move(tmp)};
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

// Gives the temporary file the owner and mode of the file it replaces.
// Keeping the owner needs privileges we may not have; the mode is kept
// regardless, and set after the owner, which may clear set-id bits.
Status keepOwnerAndMode(const TempFile& tmp, const std::string& path, const struct stat& old) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    // Without the privilege the file becomes ours, which is no error.
    std::ignore = ::fchown(tmp.fd.get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(tmp.fd.get(), old.st_mode & 07777) != 0) return PathError("chmod", path, errno);
  return std::nullopt;
}

// Writes, syncs and closes the temporary file and renames it over `path`.
Status commitTemp(TempFile& tmp, const std::string& path, std::string_view data) {
  if (auto err = WriteAll(tmp.fd.get(), data, path); err) return err;
  if (::fsync(tmp.fd.get()) != 0) return PathError("fsync", path, errno);
  if (::close(tmp.fd.release()) != 0) return PathError("close", path, errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  return std::nullopt;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The C library capitalises only the first word ("No such file or directory").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path));
  auto tooLarge = [&] { return Error(fmt::format("{} is larger than {} MiB", path, maxBytes / kMiB)); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // One buffer of the file's size: growing it would leave copies of the
  // text (a key file, a password) in freed memory. One byte more shows a
  // file that grew after the check.
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  while (used < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    used += static_cast<size_t>(n);
  }
  if (used > maxBytes) return tooLarge();
  if (used > static_cast<size_t>(st.st_size)) return Error(fmt::format("{} grew while it was read", path));
  data.resize(used);
  return data;
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

std::optional<std::string> outputProblem(const std::string& path, const std::vector<ProtectedFile>& inputs) {
  const std::string dir = DirName(path);
  struct stat st {};
  // A device or a named pipe is written in place (-o /dev/null): its own
  // permission counts, not its folder's.
  if (::lstat(path.c_str(), &st) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))) {
    if (::access(path.c_str(), W_OK) != 0) return PathError("open", path, errno).message();
    return std::nullopt;
  }
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return fmt::format("folder {} does not exist", dir);
    return PathError("stat", dir, errno).message();
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fmt::format("folder {} is not writable", dir);
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return PathError("stat", path, errno).message();
  }
  if (S_ISDIR(st.st_mode)) return std::string("it is a folder");
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  for (const ProtectedFile& input : inputs) {
    struct stat in {};
    if (input.path.empty() || ::stat(input.path.c_str(), &in) != 0) continue;
    if (in.st_dev == st.st_dev && in.st_ino == st.st_ino)
      return fmt::format("it is the {} {}", input.name, input.path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OutputFileProblem(const std::string& path,
                                             const std::vector<ProtectedFile>& inputs) {
  return outputProblem(path, inputs);
}

Status CheckOutputFile(const std::string& path, const std::vector<ProtectedFile>& inputs) {
  if (auto problem = outputProblem(path, inputs); problem)
    return Error(fmt::format("cannot write output file {}: {}", path, *problem));
  return std::nullopt;
}

Result<OutputFile> OutputFile::Open(const std::string& path, const std::vector<ProtectedFile>& inputs) {
  if (auto err = CheckOutputFile(path, inputs); err) return *err;
  OutputFile out;
  out.path_ = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 ||
      !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)))
    return out;
  // Without O_NONBLOCK the open of a pipe waits for a reader, for ever.
  out.held_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!out.held_.valid()) {
    if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
      return Error(
          fmt::format("cannot write output file {}: it is a named pipe that no process reads", path));
    }
    return Error(
        fmt::format("cannot write output file {}: {}", path, PathError("open", path, errno).message()));
  }
  return out;
}

Status OutputFile::Write(std::string_view data, mode_t mode) {
  if (!held_.valid()) return WriteFileAtomic(path_, data, mode);
  // The reader may be slow; a full pipe is waited on, not an error.
  const int flags = ::fcntl(held_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(held_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return PathError("open", path_, errno);
  if (auto err = WriteAll(held_.get(), data, path_); err) return err;
  if (::close(held_.release()) != 0) return PathError("close", path_, errno);
  return std::nullopt;
}

Result<TempFile> CreateTempNextTo(const std::string& path, mode_t mode, int extraFlags) {
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string tmp = tempName(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extraFlags, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return PathError("open", tmp, errno);
    }
    // The umask must not narrow the mode the caller asked for.
    if (::fchmod(fd.get(), mode) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return PathError("chmod", tmp, err);
    }
    return TempFile{std::move(fd), std::move(tmp)};
  }
  return PathError("open", DirName(path) + "/." + baseName(path) + ".*", EEXIST);
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", dir, errno);
  int rc = ::fsync(fd.get());
  int err = errno;
  // Some file systems can't sync a folder; the rename itself is done.
  if (rc != 0 && err != EINVAL && err != EROFS) return PathError("fsync", dir, err);
  return std::nullopt;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old {};
  auto target = inspectTarget(path, old);
  if (!target) return target.error();
  if (*target == Target::InPlace) return writeInPlace(path, data);
  const bool replacing = *target == Target::Regular;

  auto tmp = openTempFor(path, replacing ? 0600 : mode);
  if (!tmp) return tmp.error();
  if (auto err = replacing ? keepOwnerAndMode(*tmp, path, old) : std::nullopt; err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  if (auto err = commitTemp(*tmp, path, data); err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  return SyncDir(DirName(path));
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(trimmed.substr(0, slash)); err) return err;
  }
  if (::mkdir(trimmed.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, err);
  }
  return std::nullopt;
}

Status CheckRecordsFolder(const std::string& dir, bool create) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", dir, errno);
    if (!create) {
      const std::string parent = DirName(dir);
      if (::access(parent.c_str(), W_OK | X_OK) == 0) return std::nullopt;
      return Error(fmt::format("folder {} does not exist and {} is not writable", dir, parent));
    }
    // Another process may make it in between; the lstat below decides.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
    if (::lstat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error(fmt::format("folder {} is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", dir));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Error(fmt::format("folder {} is not writable", dir));
  return std::nullopt;
}

Result<Fd> LockFile(const std::string& path, pid_t& holder) {
  holder = 0;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return PathError("open", path, errno);
  // A record lock, so that the holder's process id can be asked for.
  struct flock want {};
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_SETLK, &want) != 0) {
    const int err = errno;
    if (err != EACCES && err != EAGAIN) return PathError("lock", path, err);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK) holder = held.l_pid;
    return Error(fmt::format("locked by process {}", holder));
  }
  // For a reader of the folder; the lock itself names its holder, so a full
  // disk that refuses the digits costs nothing.
  if (::ftruncate(fd.get(), 0) == 0) std::ignore = WriteAll(fd.get(), fmt::format("{}\n", ::getpid()), path);
  return fd;
}

}  // namespace orvane::base
