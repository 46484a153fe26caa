#pragma once

// A tiny tmpfs of its own, to fill a disk for real: mounted on a fresh folder
// and unmounted at the end of the scope. Mounting needs root; Mounted()
// tells whether it worked and Reason() why not.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane::testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(int kilobytes) {
    char tmpl[] = "/tmp/orvane-tmpfs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      reason_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    if (::geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return;
    }
    std::string opts = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    if (::mount("orvane-test", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace orvane::testsupport
