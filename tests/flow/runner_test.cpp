/*
 * Runs whole flows through a runner and checks the results, the hook calls and their counts.
 * Requests go into Execute, stage processes mark their executions, and each result comes back at
 * the index of its request, while log structs collect hook calls. Stages run one after the other,
 * and an execution that failed or completed drops out of the later ones. Tests that need a certain
 * interleaving force it with atomic flags, small pools and a polling helper. The early ends
 * covered are failures under fail-fast, deadlines, a caller's cancel and exceptions from
 * processes, hooks or final functions.
 */
#include "flow/flow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reporter/run_reporter.h"
#include "support/request.h"

namespace orvane::flow {
namespace {

using namespace std::chrono_literals;
using testsupport::Req;

using Flow = StageFlow<Req, std::string>;
using Process = std::function<void(const base::Context&, Execution<Req>*)>;

std::vector<Req> requests(int n) {
  std::vector<Req> out;
  for (int i = 0; i < n; ++i) out.push_back(Req{fmt::format("10.0.0.{}", i + 1)});
  return out;
}

// Records the stage hook calls as text lines, in call order.
struct StageLog {
  // Guards lines while hooks append. The tests read lines without it, after Execute has returned.
  std::mutex mu;
  std::vector<std::string> lines;

  // The hooks capture this, so the log must outlive the run and must not move.
  StageHooks<Req> Hooks() {
    StageHooks<Req> h;
    // "start apply 2 1" means two executions take part in the stage and one dropped out earlier.
    h.OnStart = [this](const std::string& name, int32_t active, int32_t excluded) {
      add(fmt::format("start {} {} {}", name, active, excluded));
    };
    // The numbers are successes, failures, completions, cancellations and excluded executions, in
    // that order. The first four add up to the active count of the start line: "start apply 2 1"
    // pairs with "end apply 1 1 0 0 1".
    h.OnEnd = [this](const std::string& name, int32_t s, int32_t f, int32_t c, int32_t x, int32_t e) {
      add(fmt::format("end {} {} {} {} {} {}", name, s, f, c, x, e));
    };
    return h;
  }
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(line));
  }
};

// Polls until `pred` holds; gives up after a generous bound so a broken
// runner fails the test instead of hanging it.
void waitUntil(const std::function<bool()>& pred) {
  // The steady clock keeps the bound at ten seconds even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Asks once more, so a condition that came true right at the bound still passes. A miss is not
  // fatal: the caller goes on, and a process blocked here still returns to its worker.
  EXPECT_TRUE(pred()) << "condition never held";
}

Flow::FinalFunc dataFromIP() {
  return [](const base::Context&, Execution<Req>* e) { return "data-" + e->Request.IP; };
}

// The checks are not fatal, so one call reports every field that differs. A failure is located in
// this helper; a SCOPED_TRACE in the caller tells which entry it was.
void expectResult(const Result<std::string>& r, const std::string& status, const std::string& reason,
                  const std::string& data) {
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Reason, reason);
  EXPECT_EQ(r.Data, data);
}

TEST(RunnerTest, NoRequestsStillRunsEveryStage) {
  auto flow = NewStageFlow<Req, std::string>();
  // The generic lambdas fit the process signature: auto& deduces the const context and auto* the
  // execution pointer.
  flow.AddStage({"one", [](auto&, auto*) {}}).AddStage({"two", [](auto&, auto*) {}});
  StageLog log;
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks());
  auto results = runner->Execute(base::Context::Background(), {});
  EXPECT_TRUE(results.empty());
  // An empty request list does not skip a stage; its hooks still fire in stage order with zero
  // counts.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start one 0 0", "end one 0 0 0 0 0", "start two 0 0",
                                                 "end two 0 0 0 0 0"}));
}

TEST(RunnerTest, NoStagesLeavesEveryExecutionPending) {
  std::atomic<int> finals{0};
  auto flow = NewStageFlow<Req, std::string>();
  flow.WithFinal([&](const base::Context&, Execution<Req>*) {
    finals.fetch_add(1);
    return std::string("x");
  });
  auto results = NewRunner(flow)->Execute(base::Context::Background(), requests(3));
  ASSERT_EQ(results.size(), 3u);
  // Success is given for passing a stage, so with no stage the executions keep the status they
  // were built with, and a pending one is not handed to the final function.
  for (const auto& r : results) expectResult(r, "pending", "", "");
  EXPECT_EQ(finals.load(), 0);
}

TEST(RunnerTest, FailedExecutionDropsOutWithoutFailFast) {
  auto flow = NewStageFlow<Req, std::string>();
  // Atomic because workers may run this stage's process at the same time.
  std::atomic<int> secondStageRuns{0};
  flow.AddStage({"connect",
                 [](const base::Context&, Execution<Req>* e) {
                   // A process that returns without marking its execution counts as a success, so
                   // the other two hosts pass.
                   if (e->Request.IP == "10.0.0.2") e->MarkFailed("failed to connect: refused");
                 }})
      .AddStage({"apply", [&](const base::Context&, Execution<Req>*) { secondStageRuns.fetch_add(1); }})
      .WithFinal(dataFromIP());
  StageLog log;
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks());
  auto results = runner->Execute(base::Context::Background(), requests(3));
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], "success", "", "data-10.0.0.1");
  expectResult(results[1], "failed", "failed to connect: refused", "");
  expectResult(results[2], "success", "", "data-10.0.0.3");
  // Three requests less the failed one reach the second stage; the failed one appears there as the
  // excluded count of 1.
  EXPECT_EQ(secondStageRuns.load(), 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 3 0", "end connect 2 1 0 0 0",
                                                 "start apply 2 1", "end apply 2 0 0 0 1"}));
}

TEST(RunnerTest, FailFastStopsTheRunAndCancelsPassingExecutions) {
  // The failure comes only after the others have passed, so they are
  // cancelled by the fail-fast step rather than before they run.
  std::atomic<int> passed{0};
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect",
                 [&](const base::Context&, Execution<Req>* e) {
                   if (e->Request.IP == "10.0.0.2") {
                     // Needs a pool of at least two workers: this host holds one while the other
                     // serves the two hosts it waits for.
                     waitUntil([&] { return passed.load() == 2; });
                     e->MarkFailed("failed to connect: refused");
                   } else {
                     passed.fetch_add(1);
                   }
                 }})
      .AddStage({"apply", [](const base::Context&, Execution<Req>*) { ADD_FAILURE() << "stage 2 ran"; }})
      .WithFinal(dataFromIP());
  StageLog log;
  std::vector<std::string> fired;
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks()).WithFailFast({[&](const std::string& stage, const auto& failed) {
    std::string line = stage;
    for (auto* e : failed) line += " " + e->Request.IP + "=" + e->GetStatus();
    fired.push_back(line);
  }});
  auto results = runner->Execute(base::Context::Background(), requests(3));
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], "cancelled", "cancelled due to fail-fast", "");
  expectResult(results[1], "failed", "failed to connect: refused", "");
  expectResult(results[2], "cancelled", "cancelled due to fail-fast", "");
  // The counts are taken before the passing executions are cancelled, hence two successes here
  // beside two cancelled results above. The second stage leaves no line at all, because the run
  // stops before its start hook.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 3 0", "end connect 2 1 0 0 0"}));
  EXPECT_EQ(fired, (std::vector<std::string>{"connect 10.0.0.2=failed"}));
}

TEST(RunnerTest, FailFastCancelsExecutionsStillWaitingForAWorker) {
  // Two workers, six executions: the first fails at once while the second
  // holds the other worker until it sees the cancellation.
  std::atomic<bool> secondRunning{false};
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect", [&](const base::Context& ctx, Execution<Req>* e) {
                   if (e->Request.IP == "10.0.0.1") {
                     waitUntil([&] { return secondRunning.load(); });
                     e->MarkFailed("failed to connect: refused");
                   } else if (e->Request.IP == "10.0.0.2") {
                     secondRunning.store(true);
                     // Wait returns true once the context has ended within the limit, so the stage
                     // context has to be cancelled while the stage is still running.
                     EXPECT_TRUE(ctx.Wait(10s)) << "stage context was never cancelled";
                   } else {
                     ADD_FAILURE() << "process ran for " << e->Request.IP;
                   }
                 }});
  StageLog log;
  // With two workers, both held by the first two hosts, the other four cannot start before the
  // failure has happened.
  auto runner = NewRunner(flow, 2);
  runner->WithStageHooks(log.Hooks()).WithFailFast();
  auto results = runner->Execute(base::Context::Background(), requests(6));
  ASSERT_EQ(results.size(), 6u);
  expectResult(results[0], "failed", "failed to connect: refused", "");
  // This host returned unmarked, so its stage counts it as a success and the fail-fast step
  // cancels it afterwards. The four that never ran get a different reason, given while the stage
  // was still going.
  expectResult(results[1], "cancelled", "cancelled due to fail-fast", "");
  for (int i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    expectResult(results[i], "cancelled", "canceled due to another execution failure", "");
  }
  // The four waiting executions are counted as cancelled: the counts add up
  // to the six offered to the stage.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 6 0", "end connect 1 1 0 4 0"}));
}

TEST(RunnerTest, CompletedExecutionIsExcludedKeepsItsStatusAndGetsData) {
  std::atomic<bool> thirdPassed{false};
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"check",
                 [](const base::Context&, Execution<Req>* e) {
                   if (e->Request.IP == "10.0.0.1") e->MarkCompleted("already licensed");
                 }})
      .AddStage({"apply",
                 [&](const base::Context&, Execution<Req>* e) {
                   // A completed execution must not be offered to a later stage.
                   EXPECT_NE(e->Request.IP, "10.0.0.1");
                   if (e->Request.IP == "10.0.0.2") {
                     waitUntil([&] { return thirdPassed.load(); });
                     e->MarkFailed("failed to apply license: bad key");
                   } else {
                     thirdPassed.store(true);
                   }
                 }})
      .WithFinal(dataFromIP());
  StageLog log;
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks()).WithFailFast();
  auto results = runner->Execute(base::Context::Background(), requests(3));
  ASSERT_EQ(results.size(), 3u);
  // Fail-fast cancels executions that passed but leaves a completed one alone, and the final
  // function still supplies its data although the run was cut short.
  expectResult(results[0], "completed", "already licensed", "data-10.0.0.1");
  expectResult(results[1], "failed", "failed to apply license: bad key", "");
  expectResult(results[2], "cancelled", "cancelled due to fail-fast", "");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start check 3 0", "end check 2 0 1 0 0", "start apply 2 1",
                                                 "end apply 1 1 0 0 1"}));
}

TEST(RunnerTest, DeadlinePassingInStageOneCancelsLaterTasks) {
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect",
                 [](const base::Context& ctx, Execution<Req>* e) {
                   // Holds the single worker until the deadline has passed, so the other two hosts
                   // are still waiting when it strikes.
                   EXPECT_TRUE(ctx.Wait(10s));
                   // Err is dereferenced here, which relies on the wait above having seen the
                   // context end.
                   e->MarkFailed("failed to connect: " + ctx.Err()->message());
                 }})
      .AddStage({"apply", [](auto&, auto*) { ADD_FAILURE() << "stage 2 process ran"; }})
      .AddStage({"verify", [](auto&, auto*) { ADD_FAILURE() << "stage 3 process ran"; }});
  StageLog log;
  auto runner = NewRunner(flow, 1);
  runner->WithStageHooks(log.Hooks());
  auto timed = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto results = runner->Execute(timed.ctx, requests(3));
  // Comes after Execute, so that the deadline and not this cancel is what ends the stage.
  timed.cancel();
  ASSERT_EQ(results.size(), 3u);
  // The host that ran into the deadline keeps its own error; the two that
  // never started name the deadline and are counted in their stage.
  expectResult(results[0], "failed", "failed to connect: context deadline exceeded", "");
  expectResult(results[1], "cancelled", "canceled: operation timeout reached", "");
  expectResult(results[2], "cancelled", "canceled: operation timeout reached", "");
  // Without fail-fast the later stages still report, with nobody active and three excluded. In the
  // first stage one failure and two cancellations make up the three offered.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"start connect 3 0", "end connect 0 1 0 2 0", "start apply 0 3",
                                      "end apply 0 0 0 0 3", "start verify 0 3", "end verify 0 0 0 0 3"}));
}

TEST(RunnerTest, HooksRunInRegistrationOrderAroundTheProcess) {
  std::mutex mu;
  std::vector<std::string> events;
  auto add = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(s));
  };
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect", [&](const base::Context&, Execution<Req>* e) {
                   add("process " + e->Request.IP);
                   e->MarkCompleted("nothing to do");
                 }});
  // The name is captured by value, since the returned hooks outlive this parameter; the event list
  // is captured by reference and lives as long as the test.
  auto execHooks = [&](const std::string& who) {
    ExecutionHooks<Req> h;
    h.OnExecutionStart = [&, who](const std::string& stage, Req r) {
      add(fmt::format("{} start {} {}", who, stage, r.IP));
    };
    // The end hook gets a snapshot, so status and reason in one line belong together.
    h.OnExecutionEnd = [&, who](const std::string& stage, const ExecutionSnapshot<Req>* s) {
      add(fmt::format("{} end {} {} {} {}", who, stage, s->Request.IP, s->Status, s->Reason));
    };
    return h;
  };
  auto runner = NewRunner(flow);
  // The middle set has no callbacks. The runner has to pass over it, as calling an empty
  // std::function throws std::bad_function_call.
  runner->WithExecutionHooks(execHooks("reporter"))
      .WithExecutionHooks(ExecutionHooks<Req>{})
      .WithExecutionHooks(execHooks("console"));
  runner->Execute(base::Context::Background(), requests(1));
  // End hooks run in registration order as well, not in reverse, and they see the mark that the
  // process has set.
  EXPECT_EQ(events, (std::vector<std::string>{"reporter start connect 10.0.0.1",
                                              "console start connect 10.0.0.1", "process 10.0.0.1",
                                              "reporter end connect 10.0.0.1 completed nothing to do",
                                              "console end connect 10.0.0.1 completed nothing to do"}));
}

// A host whose process crashes after passing an earlier stage must end
// failed, never keep its earlier "success".
TEST(RunnerTest, ThrowingProcessMarksTheExecutionFailed) {
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect", [](auto&, auto*) {}})
      .AddStage({"apply",
                 [](const base::Context&, Execution<Req>* e) {
                   if (e->Request.IP == "10.0.0.2") throw std::runtime_error("null client");
                 }})
      .WithFinal(dataFromIP());
  StageLog log;
  std::mutex mu;
  std::vector<std::string> ends;
  ExecutionHooks<Req> h;
  h.OnExecutionEnd = [&](const std::string& stage, const ExecutionSnapshot<Req>* s) {
    std::lock_guard<std::mutex> lock(mu);
    // Keeps one host's lines, because the order among hosts on different workers is not fixed,
    // while one host's stages follow each other.
    if (s->Request.IP == "10.0.0.2") ends.push_back(stage + " " + s->Status + " " + s->Reason);
  };
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks()).WithExecutionHooks(h);
  ::testing::internal::CaptureStderr();
  auto results = runner->Execute(base::Context::Background(), requests(3));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The search starts at the space before the message, leaving open what precedes it. The same
  // exception text must show up in the execution's reason, behind "unexpected failure: ".
  EXPECT_NE(err.find(" Worker panic recovered: null client\nStack trace:\n"), std::string::npos) << err;
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], "success", "", "data-10.0.0.1");
  expectResult(results[1], "failed", "unexpected failure: null client", "");
  expectResult(results[2], "success", "", "data-10.0.0.3");
  // The first line ends in a space because a success without an earlier mark has an empty reason.
  EXPECT_EQ(ends,
            (std::vector<std::string>{"connect success ", "apply failed unexpected failure: null client"}));
  // The exception counts as one failure in its stage, and without fail-fast the other two hosts
  // carry on.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 3 0", "end connect 3 0 0 0 0",
                                                 "start apply 3 0", "end apply 2 1 0 0 0"}));
}

TEST(RunnerTest, ThrowingStartHookFailsTheExecutionAndFiresFailFast) {
  auto flow = NewStageFlow<Req, std::string>();
  // Must stay at zero: the first host's process is skipped because its start hook threw, and the
  // other two are cancelled before they run.
  std::atomic<int> processes{0};
  flow.AddStage({"connect", [&](auto&, auto*) { processes.fetch_add(1); }})
      .AddStage({"apply", [](auto&, auto*) { ADD_FAILURE() << "stage 2 ran"; }});
  ExecutionHooks<Req> h;
  h.OnExecutionStart = [](const std::string&, Req r) {
    if (r.IP == "10.0.0.1") throw std::out_of_range("no such column");
  };
  std::vector<std::string> fired;
  auto runner = NewRunner(flow, 1);
  runner->WithExecutionHooks(h).WithFailFast({[&](const std::string& stage, const auto& failed) {
    for (auto* e : failed) fired.push_back(stage + " " + e->Request.IP + " " + e->GetReason());
  }});
  ::testing::internal::CaptureStderr();
  auto results = runner->Execute(base::Context::Background(), requests(3));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Worker panic recovered: no such column\nStack trace:\n"), std::string::npos) << err;
  EXPECT_EQ(processes.load(), 0);
  expectResult(results[0], "failed", "unexpected failure: no such column", "");
  expectResult(results[1], "cancelled", "canceled due to another execution failure", "");
  expectResult(results[2], "cancelled", "canceled due to another execution failure", "");
  // A failure caused by a hook reaches the fail-fast hooks just as one marked by a process does,
  // with its reason already set.
  EXPECT_EQ(fired, (std::vector<std::string>{"connect 10.0.0.1 unexpected failure: no such column"}));
}

// Each end hook is contained on its own (they used to share one guard, so a
// throwing reporter hook cost the host its console line).
TEST(RunnerTest, ThrowingEndHookLeavesTheOtherEndHooksRunning) {
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect", [](auto&, auto*) {}});
  std::atomic<int> laterHookCalls{0};
  ExecutionHooks<Req> first;
  first.OnExecutionEnd = [](const std::string&, const ExecutionSnapshot<Req>* s) {
    if (s->Request.IP == "10.0.0.1") throw std::runtime_error("report full");
  };
  ExecutionHooks<Req> second;
  second.OnExecutionEnd = [&](const std::string&, const ExecutionSnapshot<Req>*) {
    // Expected to reach two: one call per host, including the host whose earlier hook threw.
    laterHookCalls.fetch_add(1);
  };
  StageLog log;
  auto runner = NewRunner(flow);
  runner->WithStageHooks(log.Hooks()).WithExecutionHooks(first).WithExecutionHooks(second);
  ::testing::internal::CaptureStderr();
  auto results = runner->Execute(base::Context::Background(), requests(2));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Worker panic recovered: report full\n"), std::string::npos) << err;
  // An exception in an end hook leaves the outcome as it was. Data is empty because the flow has
  // no final function.
  expectResult(results[0], "success", "", "");
  expectResult(results[1], "success", "", "");
  EXPECT_EQ(laterHookCalls.load(), 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 2 0", "end connect 2 0 0 0 0"}));
}

// Exceptions stop at the runner: a throwing stage hook, fail-fast hook or
// final function is contained and its failure line written; a final
// function's execution is failed, as a throwing process's is.
TEST(RunnerTest, ThrowingStageHooksAndFinalFunctionStopAtTheRunner) {
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect",
                 [](const base::Context&, Execution<Req>* e) {
                   // Gives the run a plain failure too, to show that a failed execution is not
                   // passed to the final function and keeps its reason.
                   if (e->Request.IP == "10.0.0.3") e->MarkFailed("refused");
                 }})
      .WithFinal([](const base::Context&, Execution<Req>* e) -> std::string {
        if (e->Request.IP == "10.0.0.2") throw std::logic_error("nothing stored");
        return "data-" + e->Request.IP;
      });
  StageHooks<Req> throwing;
  throwing.OnStart = [](const std::string&, int32_t, int32_t) { throw std::runtime_error("start hook"); };
  throwing.OnEnd = [](const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t) {
    throw std::runtime_error("end hook");
  };
  StageLog log;
  auto runner = NewRunner(flow);
  // The throwing set is registered first, so the log's lines prove that later stage hooks still
  // run.
  runner->WithStageHooks(throwing).WithStageHooks(log.Hooks());
  ::testing::internal::CaptureStderr();
  auto results = runner->Execute(base::Context::Background(), requests(3));
  std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* what : {"start hook", "end hook", "nothing stored"}) {
    EXPECT_NE(err.find(std::string(" Worker panic recovered: ") + what + "\n"), std::string::npos) << err;
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start connect 3 0", "end connect 2 1 0 0 0"}));
  ASSERT_EQ(results.size(), 3u);
  expectResult(results[0], "success", "", "data-10.0.0.1");
  expectResult(results[1], "failed", "unexpected failure: nothing stored", "");
  expectResult(results[2], "failed", "refused", "");
}

TEST(RunnerTest, ThrowingFailFastHookIsContained) {
  auto flow = NewStageFlow<Req, std::string>();
  flow.AddStage({"connect", [](const base::Context&, Execution<Req>* e) { e->MarkFailed("refused"); }});
  int later = 0;
  auto runner = NewRunner(flow);
  // The order matters: the second hook can only show that it still runs if the one before it has
  // thrown.
  runner->WithFailFast({[](const std::string&, const auto&) { throw std::runtime_error("abort line"); },
                        [&](const std::string&, const auto&) { ++later; }});
  ::testing::internal::CaptureStderr();
  auto results = runner->Execute(base::Context::Background(), requests(1));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Worker panic recovered: abort line\n"), std::string::npos) << err;
  EXPECT_EQ(later, 1);
  expectResult(results[0], "failed", "refused", "");
}

// Many executions on the default pool with random short pauses: stages stay
// a barrier, the pool bound holds, and the reporter's counts agree with the
// results. Run under ThreadSanitizer with --gtest_repeat.
// Records every end hook call as "stage ip status reason".
struct EndLog {
  // Guards lines, since end hooks may be called from several workers at once.
  std::mutex mu;
  std::vector<std::string> lines;

  // The hooks keep a pointer to this log, so it must stay in place until the run is over.
  ExecutionHooks<Req> Hooks() {
    ExecutionHooks<Req> h;
    h.OnExecutionEnd = [this](const std::string& stage, const ExecutionSnapshot<Req>* s) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(fmt::format("{} {} {} {}", stage, s->Request.IP, s->Status, s->Reason));
    };
    return h;
  }
  std::vector<std::string> Sorted() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = lines;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Cancellations name their cause, and every execution the runner ends,
// run or not, reaches the end hooks and the stage's counts.
TEST(RunnerCancellationTest, ReasonsNameTheCauseAndEveryExecutionIsSeen) {
  struct Case {
    const char* name;
    // What ends the run while 10.0.0.1 is in its process: "interrupt",
    // "deadline" or "failure" (10.0.0.2 fails under fail-fast).
    std::string cause;
    // One line per request, in request order, which is also the sorted order. The list is compared
    // with the hook lines and then, by index, with the results, so entries must not be reordered.
    std::vector<std::string> want;
    // The end line of the first stage, in the form StageLog writes.
    std::string counts;
  };
  const Case cases[] = {
      {"interrupt: the running host and the waiting ones are cancelled",
       "interrupt",
       {"connect 10.0.0.1 cancelled canceled: interrupted; the key may be in use",
        "connect 10.0.0.2 cancelled canceled: interrupted",
        "connect 10.0.0.3 cancelled canceled: interrupted"},
       "end connect 0 0 0 3 0"},
      {"deadline: the running host keeps its own error",
       "deadline",
       {"connect 10.0.0.1 failed failed to connect: context deadline exceeded; the key may be in use",
        "connect 10.0.0.2 cancelled canceled: operation timeout reached",
        "connect 10.0.0.3 cancelled canceled: operation timeout reached"},
       "end connect 0 1 0 2 0"},
      {"fail-fast: a host stopped by another's failure did not fail itself",
       "failure",
       {"connect 10.0.0.1 cancelled canceled due to another execution failure; the key may be in use",
        "connect 10.0.0.2 failed failed to connect: refused",
        "connect 10.0.0.3 cancelled canceled due to another execution failure"},
       "end connect 0 1 0 2 0"},
      {"fail-fast, then the deadline: the stop came first and names the cause",
       "failure+deadline",
       {"connect 10.0.0.1 cancelled canceled due to another execution failure; the key may be in use",
        "connect 10.0.0.2 failed failed to connect: refused",
        "connect 10.0.0.3 cancelled canceled due to another execution failure"},
       "end connect 0 1 0 2 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> firstRunning{false};
    // A prefix test: true for "failure" and "failure+deadline", false for "interrupt" and
    // "deadline".
    const bool failFast = c.cause.rfind("failure", 0) == 0;
    // Only the two deadline causes get a timeout. The other cases use a context that ends by
    // cancel alone, so no timer can interfere with the cause under test.
    auto caller = c.cause == "deadline" ? base::Context::WithTimeout(base::Context::Background(), 100ms)
                  : c.cause == "failure+deadline"
                      ? base::Context::WithTimeout(base::Context::Background(), 300ms)
                      : base::Context::WithCancel(base::Context::Background());
    auto flow = NewStageFlow<Req, std::string>();
    flow.AddStage({"connect",
                   [&](const base::Context& ctx, Execution<Req>* e) {
                     if (e->Request.IP == "10.0.0.1") {
                       firstRunning.store(true);
                       // When the runner turns the execution into a cancelled one, it appends this
                       // text: "canceled: interrupted" becomes "canceled: interrupted; the key may
                       // be in use". In the deadline case the failure is kept as marked, which is
                       // why the process also puts the text in its own error, and it appears once
                       // either way.
                       e->SetCancelCaveat("the key may be in use");
                       EXPECT_TRUE(ctx.Wait(10s)) << "stage context never ended";
                       // Holds the process until the caller's deadline has passed as well. Both
                       // causes are then true when it returns, and the reason must still name the
                       // earlier one.
                       if (c.cause == "failure+deadline") waitUntil([&] { return caller.ctx.Done(); });
                       // Marks a failure in every case, yet the result stays failed only for a
                       // deadline. After an interrupt or another host's failure the runner
                       // replaces it with a cancellation.
                       e->MarkFailed("failed to connect: " + ctx.Err()->message() +
                                     "; the key may be in use");
                     } else if (failFast && e->Request.IP == "10.0.0.2") {
                       waitUntil([&] { return firstRunning.load(); });
                       e->MarkFailed("failed to connect: refused");
                     } else {
                       ADD_FAILURE() << "process ran for " << e->Request.IP;
                     }
                   }})
        .AddStage({"apply", [](auto&, auto*) { ADD_FAILURE() << "stage 2 ran"; }});
    StageLog stages;
    EndLog ends;
    // Two workers: 10.0.0.1 runs, the second worker serves the rest once
    // the cause has struck (or, for fail-fast, runs 10.0.0.2).
    auto runner = NewRunner(flow, failFast ? 2 : 1);
    runner->WithStageHooks(stages.Hooks()).WithExecutionHooks(ends.Hooks());
    if (failFast) runner->WithFailFast();
    std::thread interrupter;
    if (c.cause == "interrupt") {
      // A separate thread is needed because Execute blocks this one until the run is over.
      interrupter = std::thread([&] {
        waitUntil([&] { return firstRunning.load(); });
        caller.cancel();
      });
    }
    auto results = runner->Execute(caller.ctx, requests(3));
    // The thread exists in the interrupt case only, and it uses locals of this loop pass, so it
    // must end before they do.
    if (interrupter.joinable()) interrupter.join();
    caller.cancel();
    EXPECT_EQ(ends.Sorted(), c.want);
    // Fatal because index 1 is read next: index 0 is the first stage's start line and 1 its end
    // line. More lines may follow, as later stages still report when fail-fast is off.
    ASSERT_GE(stages.lines.size(), 2u);
    EXPECT_EQ(stages.lines[1], c.counts);
    // The results say what the hooks said.
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(fmt::format("connect 10.0.0.{} {} {}", i + 1, results[i].Status, results[i].Reason),
                c.want[i]);
    }
  }
}

TEST(RunnerStressTest, ManyRequestsThroughThreeStages) {
  constexpr int kRequests = 200;
  // Static, so that the final function's lambda can use the key without capturing it.
  static constexpr StoreKey<int> kSeen{"seen"};
  const std::vector<std::string> names{"token", "gpus", "apply"};
  // The number of processes in flight; peak keeps the highest value seen, to be held against the
  // pool size.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> stagesEnded{0};
  std::atomic<int> barrierBreaks{0};

  // Each call builds its own generator, so threads share no random state. The seed comes from the
  // request and the stage, and the sleep stays below 1500 microseconds.
  auto pause = [](const Req& r, int stage) {
    std::mt19937 rng(static_cast<unsigned>(std::hash<Req>()(r)) + stage);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
  };
  auto process = [&](int stage) -> Process {
    // The stage number is copied because the parameter is gone once the outer lambda returns; the
    // counters are shared by reference.
    return [&, stage](const base::Context&, Execution<Req>* e) {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      // Raises peak without a lock. A failed exchange reloads seen: with now at 5 and seen at 3,
      // if another thread has stored 6 meanwhile, seen becomes 6 and the loop ends.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // While stage s runs, exactly s stages must have ended. Any other value means that a process
      // started before the previous stage was over, or ran on past its own.
      if (stagesEnded.load() != stage) barrierBreaks.fetch_add(1);
      pause(e->Request, stage);
      int id = e->Request.Port;
      if (stage == 0) e->Set(kSeen, 1);
      // Require returns a reference to the stored value, so this increments it in place. An
      // execution that passes the three stages goes from 1 to 2 to 3, while one completed in the
      // first stays at 1.
      if (stage > 0) ++e->Require(kSeen);
      // The earliest matching stage wins, since the execution then drops out: 77 is a multiple of
      // 11 and 7 but completes here and never reaches the failing stage.
      if (stage == 0 && id % 11 == 0) e->MarkCompleted("already licensed");
      if (stage == 1 && id % 7 == 0) e->MarkFailed(fmt::format("failed to get GPUs: host {}", id));
      if (stage == 2 && id % 13 == 0) e->MarkCancelled("operator stop");
      running.fetch_sub(1);
    };
  };
  auto flow = NewStageFlow<Req, std::string>();
  for (int s = 0; s < 3; ++s) flow.AddStage({names[s], process(s)});
  flow.WithFinal([](const base::Context&, Execution<Req>* e) { return std::to_string(e->Require(kSeen)); });

  std::vector<Req> reqs;
  // The index goes into the second field, which the process reads back as its id. The division
  // would move to the next third octet after 250 hosts; with 200 it stays at 0.
  for (int i = 0; i < kRequests; ++i) reqs.push_back(Req{fmt::format("10.0.{}.{}", i / 250, i % 250), i});

  auto rep = reporter::NewDefaultReporter<Req>();
  rep->WithOperationName("stress").WithStages(flow.GetStageNames()).WithTotalCount(kRequests);
  StageHooks<Req> barrier;
  // Counted inside the end hook, so the check in the process also requires that the next stage
  // waits for the end hooks to return.
  barrier.OnEnd = [&](const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t) {
    stagesEnded.fetch_add(1);
  };
  auto runner = NewRunner(flow);
  runner->WithStageHooks(rep->StageHooks()).WithExecutionHooks(rep->ExecutionHooks()).WithStageHooks(barrier);
  auto results = runner->Execute(base::Context::Background(), reqs);
  rep->Finish();

  ASSERT_EQ(results.size(), static_cast<size_t>(kRequests));
  reporter::FinalCounts want;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto& r = results[i];
    // Tests the divisors in stage order, as the run does: 91 is a multiple of 7 and 13 and so is
    // expected as failed, not cancelled.
    if (i % 11 == 0) {
      expectResult(r, "completed", "already licensed", "1");
      ++want.Completed;
    } else if (i % 7 == 0) {
      expectResult(r, "failed", fmt::format("failed to get GPUs: host {}", i), "");
      ++want.Failed;
    } else if (i % 13 == 0) {
      expectResult(r, "cancelled", "operator stop", "");
      ++want.Cancelled;
    } else {
      // The final function returns the stored counter as text, "3" after three stages and "1" for
      // the completed hosts above.
      expectResult(r, "success", "", "3");
      ++want.Success;
    }
  }
  // For 200 requests the loop expects 19 completed, 26 failed, 12 cancelled and 143 successful,
  // and the reporter, fed by hooks alone, must reach the same totals.
  auto got = rep->TotalExecutions();
  EXPECT_EQ(got.Success, want.Success);
  EXPECT_EQ(got.Failed, want.Failed);
  EXPECT_EQ(got.Completed, want.Completed);
  EXPECT_EQ(got.Cancelled, want.Cancelled);
  EXPECT_EQ(barrierBreaks.load(), 0);
  EXPECT_LE(peak.load(), kDefaultPoolSize);
  auto stages = rep->Stages();
  ASSERT_EQ(stages.size(), 3u);
  // No execution is excluded before the first stage, so it lists all 200, including those that
  // complete in it.
  EXPECT_EQ(stages[0].Executions.size(), static_cast<size_t>(kRequests));
}

}  // namespace
}  // namespace orvane::flow
