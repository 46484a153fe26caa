#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace orvane::base {

// How a failed system call on a path is reported: "op path: reason".
using PathErrorFunc = Error (*)(std::string_view op, std::string_view path, int err);

// Replaces the file at `path` with `data` so that a crash, a full disk or a
// killed process leaves either the old file or the new one whole, never half
// of either: the data goes to a new file next to `path` (created with
// O_EXCL), is flushed with fsync and renamed over `path`, and then the folder
// is synced. A new file gets `mode` (before the umask); a file that exists
// keeps its permission bits and, where the process may set it, its owner. A
// symbolic link at `path` is refused ("too many levels of symbolic links"),
// neither followed nor replaced; a device or named pipe is written in place.
// Errors name `path`, whatever step failed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       PathErrorFunc pathError = PathError);

// A new empty file in the folder of `path`, named ".<name of path>.<random>"
// and created with O_EXCL and O_NOFOLLOW for writing, with `mode` set exactly
// (the umask does not narrow it). Returns the open descriptor and the name;
// the caller renames or removes the file and closes the descriptor.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTempNextTo(const std::string& path, mode_t mode, int extraFlags = 0);

// The folder part of a path ("." when it has none).
std::string DirName(const std::string& path);

// Syncs a folder, so that a rename or a new name in it survives a crash.
Status SyncDir(const std::string& dir);

}  // namespace orvane::base
