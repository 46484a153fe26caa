/*
 * Checks the worker pool with real threads: Submit blocks until a worker can take the task, no
 * more tasks run at once than there are workers, and Dispose finishes accepted tasks before later
 * ones are refused. A task that throws must not take its worker down. Submit returns a status that
 * is true on error, so ASSERT_FALSE around it means that the task was accepted. The Recover tests
 * check both the returned description and the report on standard error.
 */
#include "workpool/workpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::workpool {
namespace {

using namespace std::chrono_literals;

// A one-shot gate that tasks wait on.
class Gate {
 public:
  void Open() {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // of open_ and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition covers a gate that was opened before the wait began, as well as spurious
    // wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(PoolTest, SubmitWaitsWhileEveryWorkerIsBusy) {
  Pool pool(2);
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      started.fetch_add(1);
      gate.Wait();
    }));
  }
  std::atomic<bool> thirdAccepted{false};
  // Submit is expected to block here, so it needs a thread of its own; the test thread has to stay
  // free to open the gate.
  std::thread submitter([&] {
    EXPECT_FALSE(pool.Submit([] {}));
    thirdAccepted.store(true);
  });
  while (started.load() < 2) std::this_thread::sleep_for(1ms);
  // Both workers are held by the gate, so the third submission can't be
  // handed to anyone yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdAccepted.load());
  gate.Open();
  submitter.join();
  EXPECT_TRUE(thirdAccepted.load());
}

TEST(PoolTest, NeverRunsMoreTasksThanWorkers) {
  constexpr int kSize = 4;
  Pool pool(kSize);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(pool.Submit([&] {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises peak to now unless another task has stored a higher value. A failed exchange
      // reloads seen, so with now at 3 the loop goes on while seen is 2 and stops once it is 3 or
      // more.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Holding each task for a moment makes tasks overlap; without it the peak might never come
      // near the limit.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      running.fetch_sub(1);
      done.fetch_add(1);
    }));
  }
  // Dispose returns only after the accepted tasks have run, so the counters below are final.
  pool.Dispose();
  EXPECT_EQ(done.load(), 100);
  EXPECT_LE(peak.load(), kSize);
  EXPECT_GE(peak.load(), 1);
}

TEST(PoolTest, DisposeFinishesAcceptedTasksAndRefusesLaterOnes) {
  Pool pool(1);
  std::atomic<bool> ran{false};
  ASSERT_FALSE(pool.Submit([&] {
    std::this_thread::sleep_for(20ms);
    ran.store(true);
  }));
  pool.Dispose();
  EXPECT_TRUE(ran.load());
  auto err = pool.Submit([] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "workpool: pool is closed");
  // Compares the error's identity as well as its text, so callers can test for ErrPoolClosed.
  EXPECT_TRUE(err->SameAs(ErrPoolClosed));
  pool.Dispose();  // a second release is harmless
}

TEST(PoolTest, ContainsATaskFailureAndTheWorkerSurvives) {
  // With a single worker, the second task can run only if that worker outlives the exception.
  Pool pool(1);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(pool.Submit([] { throw std::runtime_error("disk on fire"); }));
  std::atomic<bool> next{false};
  ASSERT_FALSE(pool.Submit([&] { next.store(true); }));
  // Must come before the captured text is fetched, or the worker might still be writing its
  // report.
  pool.Dispose();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(next.load());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m,
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Worker panic recovered: )"
                                           R"(disk on fire\nStack trace:\n)")))
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(RecoverTest, ReportsTheFailureDescription) {
  struct Row {
    const char* name;
    std::function<void()> fn;
    std::optional<std::string> want;
  };
  // A thrown 42 is not a std::exception and carries no text, so it gets a fixed description.
  // Without a failure nothing is returned and nothing is printed.
  const Row rows[] = {
      {"no failure", [] {}, std::nullopt},
      {"standard exception", [] { throw std::logic_error("bad index 3"); }, "bad index 3"},
      {"other thrown value", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStderr();
    auto got = Recover(row.fn);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, row.want);
    if (row.want) {
      EXPECT_NE(err.find(" Worker panic recovered: " + *row.want + "\nStack trace:\n"), std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(RecoverTest, CutsTheStackTraceTo4096Bytes) {
  // Caught deep down a recursion, the trace is longer than the limit.
  std::optional<std::string> got;
  // A std::function, so that the lambda can call itself by name. Its 200 levels put enough frames
  // on the stack to pass the limit.
  std::function<void(int)> dive = [&](int depth) {
    if (depth == 0) {
      got = Recover([] { throw std::runtime_error("deep"); });
      return;
    }
    dive(depth - 1);
  };
  testing::internal::CaptureStderr();
  dive(200);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got, "deep");
  const std::string marker = "Stack trace:\n";
  auto at = err.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string trace = err.substr(at + marker.size());
  ASSERT_FALSE(trace.empty());
  // The entry ends with exactly one newline after the cut trace.
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_NE(trace.substr(trace.size() - 2), "\n\n");
  // The final newline is not part of the limit. Together the two checks allow a trace of 4095 or
  // 4096 bytes before it.
  EXPECT_LE(trace.size() - 1, kMaxStackTraceBytes);
  EXPECT_GE(trace.size(), kMaxStackTraceBytes);
}

}  // namespace
}  // namespace orvane::workpool
