#pragma once

#include <condition_variable>
#include <mutex>

namespace orvane::flow::internal {

// Counts outstanding tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace orvane::flow::internal
