/*
 * Runs submitted tasks on a bounded set of threads and contains the exceptions that escape them.
 * Submit waits for a free place, wraps the task in Recover, queues it and starts a thread when one
 * is needed; work takes tasks in queue order and runs them without the lock. One mutex, mu_,
 * guards the queue, the busy count, the closed flag and the thread list. Dispose closes the pool,
 * and the workers drain the queue before they are joined.
 */
#include "workpool/workpool.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <fmt/format.h>

namespace orvane::workpool {

const base::Error ErrPoolClosed("workpool: pool is closed");

namespace {

std::string stackTrace() {
  // The trace is taken where the failure is caught; this many frames reach
  // from there down through the worker loop, and the byte cut bounds it.
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  if (out.size() > kMaxStackTraceBytes) out.resize(kMaxStackTraceBytes);
  return out;
}

void writeFailureLine(const std::string& what) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line =
      fmt::format("{} Worker panic recovered: {}\nStack trace:\n{}", stamp, what, stackTrace());
  if (line.back() != '\n') line += '\n';
  // One write per entry keeps concurrent entries from interleaving.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> Recover(const std::function<void()>& fn) noexcept {
  std::string what;
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  writeFailureLine(what);
  return what;
}

// A size of 0 or less becomes 1; with no places at all, Submit would wait until the pool closes.
Pool::Pool(int size) : size_(size < 1 ? 1 : size) {}

Pool::~Pool() { Dispose(); }

base::Status Pool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  // Queued tasks take up places too, so accepted but unfinished tasks never exceed the size: with
  // size 2, one running and one queued, a third Submit waits.
  freeCv_.wait(lock, [&] { return closed_ || busy_ + static_cast<int>(queue_.size()) < size_; });
  if (closed_) return ErrPoolClosed;
  queue_.push_back([task = std::move(task)] { Recover(task); });
  // Start a worker when the running ones can't take every queued task.
  if (static_cast<int>(threads_.size()) < busy_ + static_cast<int>(queue_.size())) {
    threads_.emplace_back([this] { work(); });
  }
  workCv_.notify_one();
  return std::nullopt;
}

void Pool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    // Destroys the task's captures before the lock is retaken, so their destructors don't run
    // under mu_.
    task = nullptr;
    lock.lock();
    --busy_;
    freeCv_.notify_one();
  }
}

void Pool::Dispose() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Workers need mu_ to finish, so they are joined after it is released. A second call swaps out
    // an empty list.
    threads.swap(threads_);
  }
  workCv_.notify_all();
  freeCv_.notify_all();
  for (auto& t : threads) t.join();
}

std::unique_ptr<Pool> New(int size) { return std::make_unique<Pool>(size); }

}  // namespace orvane::workpool
