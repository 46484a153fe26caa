#pragma once

// File-system helpers private to the log module.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::log::internal {

// "op path: reason" from an errno value, with the reason in lower case.
base::Error sysError(std::string_view op, std::string_view path, int err);
// Creates `path` and its missing parents with mode 0755 (before the umask).
base::Status mkdirAll(const std::string& path);
// The directory part of a path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace orvane::log::internal
