#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvane::csv {

// The whole content of a file. Errors read "open PATH: reason" or
// "read PATH: reason" with the operating system's reason.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file with `data` through a synced temporary file and a
// rename, so a failed write leaves the old file whole. A new file gets
// permission bits 0644 (before the umask); an existing one keeps its own. A
// symbolic link at `path` is refused.
base::Status WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace orvane::csv
