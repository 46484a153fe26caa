#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvane::csv {

// The whole content of a file. Errors read "open PATH: reason" or
// "read PATH: reason" with the operating system's reason.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Creates the file with permission bits 0644 (before the umask) or truncates
// an existing one, then writes `data`.
base::Status WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace orvane::csv
