#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/host_text.h"
#include "flow/internal/wait_group.h"
#include "flow/pool_size.h"
#include "workpool/workpool.h"

// Stage flows, executions and the runner that drives them over a bounded
// worker pool. Knows nothing of SSH, HTTP or the console.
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
// A key of an execution's store and the type of the value under it: a read
// or a write with another type does not compile. Each key is declared once,
// as a constant, beside the flows that share it.
template <typename T>
class StoreKey {
 public:
  explicit constexpr StoreKey(std::string_view text) : text_(text) {}
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

template <typename Req>
class Execution {
 public:
  explicit Execution(Req request) : Request(std::move(request)) {}
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  const Req Request;

 private:
  ExecutionStatus status_{StatusPending};
  std::string reason_;

 public:
  // Values passed from one stage to later stages and to the final function.
  // Unlocked: only the task running the execution's current stage, and later
  // the final function, touch it.
  std::unordered_map<std::string, std::any> Store;

  // The value stored under `key`, or null when there is none. Every write
  // goes through a key of the same type, so the cast can't fail.
  template <typename T>
  T* Get(const StoreKey<T>& key) {
    auto it = Store.find(std::string(key.Text()));
    if (it == Store.end()) return nullptr;
    return &std::any_cast<T&>(it->second);
  }
  template <typename T>
  void Set(const StoreKey<T>& key, T value) {
    Store[std::string(key.Text())] = std::move(value);
  }
  // The value that an earlier stage always stores before this one runs.
  // Its absence is a fault of the flow, not of the host: it throws
  // std::logic_error "FIXME: expected KEY in store for successful
  // execution, but got type <nil>", which the runner reports as an
  // unexpected failure of the host.
  template <typename T>
  T& Require(const StoreKey<T>& key) {
    if (T* value = Get(key)) return *value;
    throw std::logic_error("FIXME: expected " + std::string(key.Text()) +
                           " in store for successful execution, but got type <nil>");
  }

  // The marks overwrite whatever status and reason were there.
  void MarkSuccess() {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = StatusSuccess;
  }
  void MarkFailed(std::string why) { mark(StatusFailed, std::move(why)); }
  void MarkCompleted(std::string why) { mark(StatusCompleted, std::move(why)); }
  void MarkCancelled(std::string why) { mark(StatusCancelled, std::move(why)); }

  // A caveat that must stay with the reason if the runner turns this
  // execution's outcome into a cancellation, such as a remote side that may
  // already have acted on a request.
  void SetCancelCaveat(std::string caveat) {
    std::lock_guard<std::mutex> lock(mu_);
    cancelCaveat_ = std::move(caveat);
  }
  std::string CancelCaveat() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelCaveat_;
  }

  bool IsSuccess() const { return is(StatusSuccess); }
  bool IsFailed() const { return is(StatusFailed); }
  bool IsCompleted() const { return is(StatusCompleted); }
  bool IsCancelled() const { return is(StatusCancelled); }

  ExecutionStatus GetStatus() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::string GetReason() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }
  ExecutionSnapshot<Req> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ExecutionSnapshot<Req>{Request, status_, reason_};
  }

 private:
  // The reason reaches the console, the report, the results and the log:
  // it is capped, whatever a host sent.
  void mark(std::string_view to, std::string why) {
    std::string capped = base::CapText(std::move(why));
    std::lock_guard<std::mutex> lock(mu_);
    status_ = to;
    reason_ = std::move(capped);
  }
  bool is(std::string_view s) const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_ == s;
  }

  std::string cancelCaveat_;
  // Guards status_, reason_ and cancelCaveat_.
  mutable std::mutex mu_;
};

// The pool size the fleet commands run with: the build's ORVANE_POOL_SIZE,
// chosen from the figures in bench/README.md.
inline constexpr int kDefaultPoolSize = kConfiguredPoolSize;

// Reasons the runner writes. The names spell "cancelled" as the statuses
// do; the texts keep the spellings that reports and scripts already match.
extern const char* const ReasonCancelledByOtherFailure;  // "canceled due to another execution failure"
extern const char* const ReasonCancelledByFailFast;      // "cancelled due to fail-fast"
extern const char* const ReasonCancelledByTimeout;       // "canceled: operation timeout reached"
extern const char* const ReasonCancelledByInterrupt;     // "canceled: interrupted"
// Why the runner cancels an execution, named by what ended its stage
// context first: the deadline, the caller cancelling the run (an
// interrupt), or otherwise a failure elsewhere under fail-fast.
std::string CancellationReason(const base::Context& stage, const base::Context& caller);
// True when `ctx` ended because its deadline passed (its own or a parent's).
bool PastDeadline(const base::Context& ctx);
// `reason`, then "; " and the caveat when there is one.
std::string WithCaveat(std::string reason, std::string_view caveat);
// "unexpected failure: <what>", for a failure that escaped a stage process,
// an OnExecutionStart hook or the final function.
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

// A named step. `Process` reports only by marking the execution; leaving it
// unmarked means the stage passed.
template <typename Req>
struct Stage {
  std::string Name;
  std::function<void(const base::Context& ctx, Execution<Req>* exec)> Process;
};

// An ordered list of stages and an optional final function that builds a
// request's data from its store after the last stage. Built once, read-only
// while a runner runs it.
template <typename Req, typename Data>
class StageFlow {
 public:
  using FinalFunc = std::function<Data(const base::Context& ctx, Execution<Req>* exec)>;

  StageFlow& AddStage(Stage<Req> stage) {
    stages_.push_back(std::move(stage));
    return *this;
  }
  StageFlow& WithFinal(FinalFunc fn) {
    final_ = std::move(fn);
    return *this;
  }
  std::vector<std::string> GetStageNames() const {
    std::vector<std::string> names;
    names.reserve(stages_.size());
    for (const auto& s : stages_) names.push_back(s.Name);
    return names;
  }

  const std::vector<Stage<Req>>& Stages() const { return stages_; }
  const FinalFunc& Final() const { return final_; }

 private:
  std::vector<Stage<Req>> stages_;
  FinalFunc final_;
};

template <typename Req, typename Data>
StageFlow<Req, Data> NewStageFlow() {
  return StageFlow<Req, Data>();
}

// Drives a StageFlow over a list of requests: stages run one after another as
// a barrier, and within a stage every still-active execution runs as one task
// on the runner's bounded pool. Configure it, then call Execute once per run.
template <typename Req, typename Data>
class Runner {
 public:
  explicit Runner(StageFlow<Req, Data> flow, int poolSize = kDefaultPoolSize)
      : flow_(std::move(flow)), pool_(workpool::New(poolSize)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Runner& WithStageHooks(StageHooks<Req> hooks) {
    stageHooks_.push_back(std::move(hooks));
    return *this;
  }
  Runner& WithExecutionHooks(ExecutionHooks<Req> hooks) {
    executionHooks_.push_back(std::move(hooks));
    return *this;
  }
  // Turns fail-fast on: the first failed execution cancels the rest of its
  // stage and stops the run after it.
  Runner& WithFailFast(std::initializer_list<FailFastHook<Req>> hooks = {}) {
    failFast_ = true;
    for (const auto& h : hooks) failFastHooks_.push_back(h);
    return *this;
  }

  // Runs the whole flow and returns one result per request, in request order.
  std::vector<Result<Data>> Execute(const base::Context& ctx, const std::vector<Req>& requests) {
    auto run = base::Context::WithCancel(ctx);
    CancelOnExit cancelRun{run.cancel};

    std::vector<std::unique_ptr<Execution<Req>>> executions;
    executions.reserve(requests.size());
    for (const auto& req : requests) executions.push_back(std::make_unique<Execution<Req>>(req));

    std::optional<std::string> failedStage;
    for (const auto& stage : flow_.Stages()) {
      if (!executeStage(ctx, run.ctx, stage, executions)) {
        failedStage = stage.Name;
        run.cancel();
        break;
      }
    }

    if (failFast_ && failedStage) finishFailFast(*failedStage, executions);

    std::vector<Result<Data>> results;
    results.reserve(executions.size());
    for (auto& exec : executions) {
      auto snap = exec->Snapshot();
      Result<Data> r;
      r.Status = snap.Status;
      r.Reason = snap.Reason;
      if ((r.IsSuccess() || r.IsCompleted()) && flow_.Final()) {
        // A final function that throws fails its execution, as a throwing
        // process does, and the other results are built as usual.
        auto failure = workpool::Recover([&] { r.Data = flow_.Final()(run.ctx, exec.get()); });
        if (failure) {
          exec->MarkFailed(UnexpectedFailureReason(*failure));
          r.Status = StatusFailed;
          r.Reason = exec->Snapshot().Reason;
          r.Data = Data{};
        }
      }
      results.push_back(std::move(r));
    }
    return results;
  }

 private:
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  };

  struct DoneOnExit {
    internal::WaitGroup& wg;
    ~DoneOnExit() { wg.Done(); }
  };

  struct StageCounters {
    std::atomic<int32_t> success{0};
    std::atomic<int32_t> failed{0};
    std::atomic<int32_t> completed{0};
    std::atomic<int32_t> cancelled{0};
    std::atomic<bool> hasFailed{false};
  };

  // Runs one stage; returns false when the run must stop (fail-fast fired).
  // `caller` is the context Execute was given: its end tells a deadline or
  // an interrupt apart from a fail-fast cancellation.
  bool executeStage(const base::Context& caller, const base::Context& runCtx, const Stage<Req>& stage,
                    const std::vector<std::unique_ptr<Execution<Req>>>& executions) {
    std::vector<Execution<Req>*> active;
    int32_t excludedCount = 0;
    for (const auto& exec : executions) {
      auto status = exec->GetStatus();
      if (status == StatusPending || status == StatusSuccess) {
        active.push_back(exec.get());
      } else {
        ++excludedCount;
      }
    }

    // A hook that throws is contained (and its failure line written): the
    // stage and the other hooks go on.
    for (const auto& h : stageHooks_) {
      if (h.OnStart) {
        workpool::Recover([&] { h.OnStart(stage.Name, static_cast<int32_t>(active.size()), excludedCount); });
      }
    }

    auto stageScope = base::Context::WithCancel(runCtx);
    CancelOnExit cancelStage{stageScope.cancel};
    StageCounters counters;
    internal::WaitGroup wg;

    for (auto* exec : active) {
      wg.Add(1);
      auto err = pool_->Submit([this, &stage, &caller, &stageScope, &counters, &wg, exec] {
        DoneOnExit done{wg};
        runTask(stage, caller, stageScope, counters, exec);
      });
      if (err) {
        // Only a released pool refuses work; this runner never releases its
        // own. The execution is recorded here rather than waited for.
        wg.Done();
        workpool::Recover([&] { startHooks(stage, exec); });
        exec->MarkFailed("failed to schedule stage process: " + err->message());
        finishTask(stage, stageScope, counters, exec);
      }
    }
    wg.Wait();

    for (const auto& h : stageHooks_) {
      if (h.OnEnd) {
        workpool::Recover([&] {
          h.OnEnd(stage.Name, counters.success.load(), counters.failed.load(), counters.completed.load(),
                  counters.cancelled.load(), excludedCount);
        });
      }
    }
    return !(failFast_ && counters.hasFailed.load());
  }

  void runTask(const Stage<Req>& stage, const base::Context& caller,
               const base::ContextWithCancel& stageScope, StageCounters& counters, Execution<Req>* exec) {
    if (stageScope.ctx.Done()) {
      // Cancelled without running its process, and still seen by every
      // hook and counted, so that no host drops out of the record silently.
      workpool::Recover([&] { startHooks(stage, exec); });
      cancelByRun(stageScope.ctx, caller, exec);
      finishTask(stage, stageScope, counters, exec);
      return;
    }

    // A failure escaping the start hooks or the process must not leave the
    // execution with the status of an earlier stage: that would report a
    // crashed host as passed.
    auto failure = workpool::Recover([&] {
      startHooks(stage, exec);
      if (stage.Process) stage.Process(stageScope.ctx, exec);
    });
    if (failure) {
      exec->MarkFailed(UnexpectedFailureReason(*failure));
    } else if (exec->GetStatus() == StatusPending) {
      exec->MarkSuccess();
    } else if (exec->IsFailed() && stageScope.ctx.Done() && !PastDeadline(stageScope.ctx)) {
      // The process was cut short by an interrupt or by another host's
      // failure: the host did not fail, the run stopped it. A host whose
      // operation ran into the deadline keeps its own error, since it is the
      // one that was slow.
      cancelByRun(stageScope.ctx, caller, exec);
    }
    finishTask(stage, stageScope, counters, exec);
  }

  // Marks the execution cancelled by the run, naming the cause and keeping
  // the execution's caveat.
  static void cancelByRun(const base::Context& stage, const base::Context& caller, Execution<Req>* exec) {
    exec->MarkCancelled(WithCaveat(CancellationReason(stage, caller), exec->CancelCaveat()));
  }

  void startHooks(const Stage<Req>& stage, Execution<Req>* exec) {
    for (const auto& h : executionHooks_) {
      if (h.OnExecutionStart) h.OnExecutionStart(stage.Name, exec->Request);
    }
  }

  // Counts the execution's outcome and hands it to the end hooks.
  void finishTask(const Stage<Req>& stage, const base::ContextWithCancel& stageScope, StageCounters& counters,
                  Execution<Req>* exec) {
    auto status = exec->GetStatus();
    if (status == StatusSuccess) {
      counters.success.fetch_add(1);
    } else if (status == StatusCancelled) {
      counters.cancelled.fetch_add(1);
    } else if (status == StatusCompleted) {
      counters.completed.fetch_add(1);
    } else if (status == StatusFailed) {
      counters.failed.fetch_add(1);
      if (failFast_) {
        counters.hasFailed.store(true);
        stageScope.cancel();
      }
    }

    // A failure in one end hook is contained; the others still run.
    for (const auto& h : executionHooks_) {
      if (!h.OnExecutionEnd) continue;
      auto snap = exec->Snapshot();
      workpool::Recover([&] { h.OnExecutionEnd(stage.Name, &snap); });
    }
  }

  void finishFailFast(const std::string& failedStage,
                      const std::vector<std::unique_ptr<Execution<Req>>>& executions) {
    bool anyFailed = false;
    for (const auto& exec : executions) anyFailed = anyFailed || exec->IsFailed();
    if (anyFailed) {
      for (const auto& exec : executions) {
        if (exec->IsSuccess()) exec->MarkCancelled(ReasonCancelledByFailFast);
      }
    }
    if (failFastHooks_.empty()) return;
    std::vector<Execution<Req>*> failed;
    for (const auto& exec : executions) {
      if (exec->IsFailed()) failed.push_back(exec.get());
    }
    for (const auto& h : failFastHooks_) {
      if (h) workpool::Recover([&] { h(failedStage, failed); });
    }
  }

  const StageFlow<Req, Data> flow_;
  std::unique_ptr<workpool::Pool> pool_;
  std::vector<StageHooks<Req>> stageHooks_;
  std::vector<ExecutionHooks<Req>> executionHooks_;
  bool failFast_ = false;
  std::vector<FailFastHook<Req>> failFastHooks_;
};

template <typename Req, typename Data>
std::unique_ptr<Runner<Req, Data>> NewRunner(StageFlow<Req, Data> flow, int poolSize = kDefaultPoolSize) {
  return std::make_unique<Runner<Req, Data>>(std::move(flow), poolSize);
}

}  // namespace orvane::flow
