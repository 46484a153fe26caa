#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace orvane::workpool {

// Returned by Submit once the pool has been released.
extern const base::Error ErrPoolClosed;  // "workpool: pool is closed"

// The trace in a worker-failure line is cut to this many bytes so that one
// failure can't flood standard error.
inline constexpr size_t kMaxStackTraceBytes = 4096;

// Runs `fn` and contains any exception that escapes it: writes the
// worker-failure line ("YYYY/MM/DD HH:MM:SS Worker panic recovered: ...",
// then the stack trace) to standard error and returns the failure's
// description. Returns nothing when `fn` ends normally. Elsewhere only the
// calls into libraries that throw (YAML, JSON, the command-line parser) catch,
// each turning the library's exception into an error where it is thrown; a
// failure of the program's own code ends here.
std::optional<std::string> Recover(const std::function<void()>& fn) noexcept;

// A fixed number of workers. Workers start on demand, up to the size, and
// stay until the pool is released.
class Pool {
 public:
  explicit Pool(int size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands `task` to a worker, waiting while every worker is busy. A failure
  // escaping the task is contained by Recover; the worker survives. Fails only
  // once the pool has been released.
  base::Status Submit(std::function<void()> task);

  // Refuses further submissions, lets accepted tasks finish and joins the
  // workers. Idempotent. Must not be called from one of the pool's tasks.
  void Dispose();

  int Size() const { return size_; }

 private:
  void work();

  const int size_;
  std::mutex mu_;
  std::condition_variable workCv_;  // a task is queued, or the pool closed
  std::condition_variable freeCv_;  // a worker became free, or the pool closed
  std::deque<std::function<void()>> queue_;
  int busy_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// A pool of `size` workers (at least one); the flow runner makes its pool
// with it.
std::unique_ptr<Pool> New(int size);

}  // namespace orvane::workpool
