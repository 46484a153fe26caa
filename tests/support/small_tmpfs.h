#pragma once

// A tiny tmpfs of its own, to fill a disk for real: mounted on a fresh folder
// and unmounted at the end of the scope. Mounting needs root; Mounted()
// tells whether it worked and Reason() why not.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/files.h"

namespace orvane::testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(int kilobytes) {
    if (::geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return;
    }
    std::string opts = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    if (::mount("orvane-test", Dir().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (mounted_) ::umount2(Dir().c_str(), MNT_DETACH);
  }

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  // Unmounted by the destructor's body before the folder goes.
  TempDir dir_{"orvane-tmpfs"};
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace orvane::testsupport
