#include "csv/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"

namespace orvane::csv {
namespace {

base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a read-only descriptor on every path out.
class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return osError("open", path, errno);
  ReadFd fd(raw);
  std::string data;
  // One buffer of the file's size: growing it would leave copies of the
  // text (a key file, a password) in freed memory.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  // Read straight into the text, with no chunk left behind on the stack.
  for (;;) {
    if (data.size() == data.capacity()) data.reserve(std::max<size_t>(data.capacity() * 2, 64 * 1024));
    const size_t used = data.size();
    data.resize(data.capacity());
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      int err = errno;
      data.resize(used);
      if (err == EINTR) continue;
      return osError("read", path, err);
    }
    data.resize(used + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return data;
}

base::Status WriteWholeFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0644, osError);
}

}  // namespace orvane::csv
