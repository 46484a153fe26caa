#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::base {

// "op path: reason" from an errno value, with the reason in lower case
// ("open x.yml: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);

// Creates `path` and its missing parents with mode 0755 (before the umask).
// An existing directory is fine; an existing file is "not a directory".
Status MkdirAll(const std::string& path);

}  // namespace orvane::base
