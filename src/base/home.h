#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// The running user's home directory and the paths written relative to it.
namespace orvane::base {

// The home directory of the passwd entry of the real user id: the user who
// started the program, also when it runs set-user-id.
Result<std::string> HomeDirectory();

// "~" and "~/..." with the running user's home directory put in for "~";
// every other path, "~name/..." included, unchanged.
Result<std::string> ExpandHome(std::string_view path);

// The running user's own known-hosts file, ~/.ssh/known_hosts.
Result<std::string> DefaultKnownHostsFile();

}  // namespace orvane::base
