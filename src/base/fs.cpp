/*
 * Creates a folder path from the top down: MkdirAll calls itself on the parent until one exists,
 * then makes each level as the calls return, and words its failures through PathError.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::base {

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  // With no slash, or only a leading one, the parent is the working folder or the root, so the
  // recursion ends here.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(trimmed.substr(0, slash))) return err;
  }
  if (::mkdir(trimmed.c_str(), 0755) != 0) {
    // Saved first, since the stat below may overwrite errno.
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, err);
  }
  return std::nullopt;
}

}  // namespace orvane::base
