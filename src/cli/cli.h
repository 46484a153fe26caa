#pragma once

#include <string>
#include <string_view>

namespace orvane::cli {

// The commented inventory template that init-config prints or writes. Ends
// with a newline.
extern const std::string_view ConfigExample;

// Runs the command tree over the process arguments and returns the exit code:
// 0 success, 1 a failed outcome or a parser error of the root command or
// init-config, 2 invalid input of a fleet command.
int Execute(int argc, const char* const* argv, std::string configExample);

}  // namespace orvane::cli
