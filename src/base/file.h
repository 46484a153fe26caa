#pragma once

// The one file layer: descriptors, whole-file reads and writes, and the
// wording of every operating-system error on a path.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvane::base {

// The reason text of an errno value in lower case ("no such file or
// directory"): every error message of the program words a system error so.
std::string ErrnoText(int err);

// "op path: reason" from an errno value ("open x.yml: no such file or
// directory").
Error PathError(std::string_view op, std::string_view path, int err);

// Owns a file descriptor and closes it when it goes; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes what it owns (a close error is lost) and owns `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, resuming after partial writes and signals.
// An error reads "write NAME: reason".
Status WriteAll(int fd, std::string_view data, std::string_view name);

// The size limit of an input file that is not named otherwise (a key, a
// certificate, a known-hosts file, a host list).
inline constexpr size_t kMiB = size_t{1} << 20;
inline constexpr size_t kMaxInputFileBytes = kMiB;

// The whole content of a regular file of at most `maxBytes`, read into one
// buffer of the file's size, so that no copy of a key or a password is left
// behind in freed memory. The open never blocks (a named pipe is refused,
// not waited on) and the size is checked before any byte is read. An error
// reads "open PATH: reason", "read PATH: reason", "PATH is not a regular
// file" or "PATH is larger than N MiB".
Result<std::string> ReadFile(const std::string& path, size_t maxBytes = kMaxInputFileBytes);

// Replaces the file at `path` with `data` so that a crash, a full disk or a
// killed process leaves either the old file or the new one whole, never half
// of either: the data goes to a new file next to `path` (created with
// O_EXCL), is flushed with fsync and renamed over `path`, and then the folder
// is synced. A new file gets `mode` (before the umask); a file that exists
// keeps its permission bits and, where the process may set it, its owner. A
// symbolic link at `path` is refused ("too many levels of symbolic links"),
// neither followed nor replaced; a device or named pipe is written in place.
// Errors name `path`, whatever step failed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// A new empty file in the folder of `path`, named ".<name of path>.<random>"
// and created with O_EXCL and O_NOFOLLOW for writing, with `mode` set exactly
// (the umask does not narrow it). Returns the open descriptor and the name;
// the caller renames or removes the file.
struct TempFile {
  Fd fd;
  std::string path;
};
Result<TempFile> CreateTempNextTo(const std::string& path, mode_t mode, int extraFlags = 0);

// A file that an output must not overwrite, and how messages name it
// ("the inventory").
struct ProtectedFile {
  std::string path;
  std::string name;
};

// Checks, before any work, that `path` can take an output file: its folder
// exists and this user may create files in it, and what is at `path` is not
// a folder, a symbolic link or the same file (device and inode) as one of
// `inputs`. A device or a named pipe is fine: it is written in place. The
// error reads "cannot write output file PATH: folder D does not exist" (or
// "folder D is not writable", "D is not a folder", "it is a folder", "it is
// a symbolic link", "it is the NAME NAMEPATH").
Status CheckOutputFile(const std::string& path, const std::vector<ProtectedFile>& inputs = {});
// The reason part of that error alone ("folder D does not exist"), or
// nothing.
std::optional<std::string> OutputFileProblem(const std::string& path,
                                             const std::vector<ProtectedFile>& inputs = {});

// An output checked before the work and written after it. A named pipe or a
// device is opened at the check, for writing and without blocking, and held:
// a pipe that no process reads fails then ("cannot write output file PATH:
// it is a named pipe that no process reads"), not after the work, and the
// reader that was there gets the data. Anything else is written with
// WriteFileAtomic.
class OutputFile {
 public:
  // CheckOutputFile, then the open of a pipe or device.
  static Result<OutputFile> Open(const std::string& path, const std::vector<ProtectedFile>& inputs = {});

  const std::string& path() const { return path_; }
  // Writes `data` once; a held pipe or device is written in blocking mode
  // and closed.
  Status Write(std::string_view data, mode_t mode = 0644);

 private:
  std::string path_;
  Fd held_;
};

// The folder part of a path ("." when it has none).
std::string DirName(const std::string& path);

// Syncs a folder, so that a rename or a new name in it survives a crash.
Status SyncDir(const std::string& dir);

// Creates `path` and its missing parents with mode 0755 (before the umask).
// An existing directory is fine; an existing file is "not a directory".
Status MkdirAll(const std::string& path);

// Checks that `dir`, a folder a run keeps its records in (its report, its
// log), is a folder this user may write, creating it (0755, before the
// umask) when it is missing. A symbolic link is refused, never followed: a
// planted link would choose where the records go and who may read them.
// Errors read "folder D is a symbolic link", "D is not a folder", "folder D
// is not writable" or "mkdir D: reason". With `create` false a missing
// folder is only checked for: its parent must be a folder this user may
// write ("folder D does not exist and P is not writable").
Status CheckRecordsFolder(const std::string& dir, bool create = true);

// Takes the exclusive lock on the file at `path` (created 0600 when missing,
// never through a symbolic link) and writes this process's id into it when
// the disk takes it; the lock lasts as long as the descriptor. When another process holds it, the
// error reads "locked by process N" and `holder` is N (0 when unknown).
Result<Fd> LockFile(const std::string& path, pid_t& holder);

}  // namespace orvane::base
