/*
 * Cuts a path at its last slash: "/app.log" gives "/", "logs/app.log" gives "logs".
 */
#include "log/fs.h"

namespace orvane::log::internal {

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace orvane::log::internal
