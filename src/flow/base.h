#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "flow/execution.h"
#include "flow/pool_size.h"

namespace orvane::flow {

// The pool size the fleet commands run with: the build's ORVANE_POOL_SIZE,
// chosen from the figures in bench/README.md.
inline constexpr int kDefaultPoolSize = kConfiguredPoolSize;

// Reasons the runner writes.
extern const char* const ReasonCanceledByOtherFailure;  // "canceled due to another execution failure"
extern const char* const ReasonCancelledByFailFast;     // "cancelled due to fail-fast"
extern const char* const ReasonCanceledByTimeout;       // "canceled: operation timeout reached"
extern const char* const ReasonCanceledByInterrupt;     // "canceled: interrupted"
// Why the runner cancels an execution, named by what ended its stage
// context first: the deadline, the caller cancelling the run (an
// interrupt), or otherwise a failure elsewhere under fail-fast.
std::string CancellationReason(const base::Context& stage, const base::Context& caller);
// True when `ctx` ended because its deadline passed (its own or a parent's).
bool PastDeadline(const base::Context& ctx);
// `reason`, then "; " and the caveat when there is one.
std::string WithCaveat(std::string reason, std::string_view caveat);
// "unexpected failure: <what>", for a failure that escaped a stage process or
// an OnExecutionStart hook.
std::string UnexpectedFailureReason(std::string_view what);

// The outcome of one request. `Data` is the final function's value, or T{}
// when it was not called.
template <typename T>
struct Result {
  ExecutionStatus Status;
  T Data{};
  std::string Reason;

  bool IsSuccess() const { return Status == StatusSuccess; }
  bool IsFailed() const { return Status == StatusFailed; }
  bool IsCompleted() const { return Status == StatusCompleted; }
  bool IsCancelled() const { return Status == StatusCancelled; }
  // Exactly the results for which the final function ran (when there is one).
  bool HasData() const { return IsSuccess() || IsCompleted(); }
};

// Called on the runner's thread before and after each stage. Absent callbacks
// are skipped.
template <typename Req>
struct StageHooks {
  std::function<void(const std::string& stage, int32_t active, int32_t excluded)> OnStart;
  std::function<void(const std::string& stage, int32_t success, int32_t failed, int32_t completed,
                     int32_t cancelled, int32_t excluded)>
      OnEnd;
};

// Called on pool workers around each execution's stage process, many at once.
template <typename Req>
struct ExecutionHooks {
  std::function<void(const std::string& stage, Req request)> OnExecutionStart;
  std::function<void(const std::string& stage, const ExecutionSnapshot<Req>* snapshot)> OnExecutionEnd;
};

// Called once per run when fail-fast fires, with the failed executions in
// request order.
template <typename Req>
using FailFastHook =
    std::function<void(const std::string& stage, const std::vector<Execution<Req>*>& failed)>;

}  // namespace orvane::flow
