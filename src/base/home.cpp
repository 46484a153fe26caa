/*
 * Looks up the home directory in the passwd database, not in $HOME, and builds paths on it.
 * ExpandHome and DefaultKnownHostsFile both start from HomeDirectory and put their own context
 * before its error.
 */
#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace orvane::base {

Result<std::string> HomeDirectory() {
  const uid_t uid = ::getuid();
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // An entry may need more room than the hint; the cap keeps a broken
  // lookup from growing the buffer forever.
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A user id without an entry gives rc 0 and a null found, so both are tested; ERANGE at the cap
  // also ends here.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Error(fmt::format("no home directory in the passwd entry of user id {}", uid));
  }
  // Copied because pw_dir points into buf, which is freed on return.
  std::string home = found->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

Result<std::string> ExpandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = HomeDirectory();
  if (!home) return Error(fmt::format("cannot expand {}: {}", path, home.error().message()));
  std::string out = *home;
  // For "~/" nothing follows, so the home comes back as it is.
  if (path.size() > 2) {
    if (out != "/") out += '/';
    out += path.substr(2);
  }
  return out;
}

Result<std::string> DefaultKnownHostsFile() {
  auto home = HomeDirectory();
  if (!home) return Error(fmt::format("unable to find the known_hosts file: {}", home.error().message()));
  // A home of "/" is dropped, giving "/.ssh/known_hosts" without a doubled slash.
  return (*home == "/" ? std::string() : *home) + "/.ssh/known_hosts";
}

}  // namespace orvane::base
