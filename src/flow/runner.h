#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "flow/base.h"
#include "flow/execution.h"
#include "flow/stage.h"
#include "flow/wait_group.h"
#include "workpool/pool.h"

namespace orvane::flow {

// Drives a StageFlow over a list of requests: stages run one after another as
// a barrier, and within a stage every still-active execution runs as one task
// on the runner's bounded pool. Configure it, then call Execute once per run.
template <typename Req, typename Data>
class Runner {
 public:
  explicit Runner(StageFlow<Req, Data> flow, int poolSize = kDefaultPoolSize)
      : flow_(std::move(flow)), pool_(poolSize) {}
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
      if ((r.IsSuccess() || r.IsCompleted()) && flow_.Final()) r.Data = flow_.Final()(run.ctx, exec.get());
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
    WaitGroup& wg;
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

    for (const auto& h : stageHooks_) {
      if (h.OnStart) h.OnStart(stage.Name, static_cast<int32_t>(active.size()), excludedCount);
    }

    auto stageScope = base::Context::WithCancel(runCtx);
    CancelOnExit cancelStage{stageScope.cancel};
    StageCounters counters;
    WaitGroup wg;

    for (auto* exec : active) {
      wg.Add(1);
      auto err = pool_.Submit([this, &stage, &caller, &stageScope, &counters, &wg, exec] {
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
        h.OnEnd(stage.Name, counters.success.load(), counters.failed.load(), counters.completed.load(),
                counters.cancelled.load(), excludedCount);
      }
    }
    return !(failFast_ && counters.hasFailed.load());
  }

  void runTask(const Stage<Req>& stage, const base::Context& caller, const base::ContextWithCancel& stageScope,
               StageCounters& counters, Execution<Req>* exec) {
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

    // A failure in one end hook skips only the remaining end hooks.
    workpool::Recover([&] {
      for (const auto& h : executionHooks_) {
        if (!h.OnExecutionEnd) continue;
        auto snap = exec->Snapshot();
        h.OnExecutionEnd(stage.Name, &snap);
      }
    });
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
      if (h) h(failedStage, failed);
    }
  }

  const StageFlow<Req, Data> flow_;
  workpool::Pool pool_;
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
