#pragma once

#include <string_view>

#include "base/console.h"

namespace orvane::cli::internal {

// The one console writer: a line on standard output, erasing the waiting
// line first when one is shown (see base::Println).
using base::Println;
// A line on standard error, for the parser's own error output.
void Eprintln(std::string_view line);

}  // namespace orvane::cli::internal
