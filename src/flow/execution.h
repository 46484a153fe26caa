#pragma once

#include <any>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvane::flow {

// One of exactly five texts, compared exactly (case included).
using ExecutionStatus = std::string;

inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCompleted = "completed";
inline constexpr std::string_view StatusCancelled = "cancelled";

// A consistent copy of an execution, handed to hooks.
template <typename Req>
struct ExecutionSnapshot {
  Req Request;
  ExecutionStatus Status;
  std::string Reason;
};

// One request's journey through one run. The runner owns it; stages, hooks
// and the final function get pointers that must not outlive the run.
template <typename Req>
class Execution {
 public:
  explicit Execution(Req request) : Request(std::move(request)) {}
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  const Req Request;

 private:
  ExecutionStatus status{StatusPending};
  std::string reason;

 public:
  // Values passed from one stage to later stages and to the final function.
  // Unlocked: only the task running the execution's current stage, and later
  // the final function, touch it.
  std::unordered_map<std::string, std::any> Store;

  // The stored value under `key`, or null when there is none. Asking for
  // another type than the one stored is a programming error and throws
  // std::bad_any_cast.
  template <typename T>
  T* Get(const std::string& key) {
    auto it = Store.find(key);
    if (it == Store.end()) return nullptr;
    return &std::any_cast<T&>(it->second);
  }
  template <typename T>
  void Set(const std::string& key, T value) {
    Store[key] = std::move(value);
  }

  // The marks overwrite whatever status and reason were there.
  void MarkSuccess() {
    std::lock_guard<std::mutex> lock(mu);
    status = StatusSuccess;
  }
  void MarkFailed(std::string why) { mark(StatusFailed, std::move(why)); }
  void MarkCompleted(std::string why) { mark(StatusCompleted, std::move(why)); }
  void MarkCancelled(std::string why) { mark(StatusCancelled, std::move(why)); }

  // A caveat that must stay with the reason if the runner turns this
  // execution's outcome into a cancellation, such as a remote side that may
  // already have acted on a request.
  void SetCancelCaveat(std::string caveat) {
    std::lock_guard<std::mutex> lock(mu);
    cancelCaveat = std::move(caveat);
  }
  std::string CancelCaveat() const {
    std::lock_guard<std::mutex> lock(mu);
    return cancelCaveat;
  }

  bool IsSuccess() const { return is(StatusSuccess); }
  bool IsFailed() const { return is(StatusFailed); }
  bool IsCompleted() const { return is(StatusCompleted); }
  bool IsCancelled() const { return is(StatusCancelled); }

  ExecutionStatus GetStatus() const {
    std::lock_guard<std::mutex> lock(mu);
    return status;
  }
  std::string GetReason() const {
    std::lock_guard<std::mutex> lock(mu);
    return reason;
  }
  ExecutionSnapshot<Req> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu);
    return ExecutionSnapshot<Req>{Request, status, reason};
  }

 private:
  void mark(std::string_view to, std::string why) {
    std::lock_guard<std::mutex> lock(mu);
    status = to;
    reason = std::move(why);
  }
  bool is(std::string_view s) const {
    std::lock_guard<std::mutex> lock(mu);
    return status == s;
  }

  std::string cancelCaveat;
  // Guards status, reason and cancelCaveat.
  mutable std::mutex mu;
};

}  // namespace orvane::flow
