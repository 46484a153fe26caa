#pragma once

// File-system helpers private to the log module.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::log::internal {

// The directory part of a path ("." when it has none).
std::string dirName(const std::string& path);

}  // namespace orvane::log::internal
