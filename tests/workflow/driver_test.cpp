/*
 * Runs small stage flows through runWorkflow and checks the printed text, the results, the joined
 * error, the report and the log records. Stage lambdas script each host: they mark its execution
 * failed, cancelled or completed, or leave it unmarked, which counts as success. The fixture's run
 * captures standard output around one call and stores it in console, to be read after run returns.
 * Whole-console comparisons use one worker, because with several the order of host lines isn't
 * fixed; multi-worker tests that look at the console search it for single lines. sortRequests is
 * tested separately at the end.
 */
#include "workflow/internal/driver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

#include "flow/flow.h"
#include "support/console_capture.h"
#include "workflow/internal/request.h"

namespace orvane::workflow::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::kDashLine;
using testsupport::LogCapture;
using testsupport::ScopedColor;
using testsupport::StdoutCapture;

using Req = HostRequest<struct DriverTag>;
using Exec = flow::Execution<Req>;
using Flow = flow::StageFlow<Req, std::string>;
using Process = std::function<void(const base::Context&, Exec*)>;

const std::string kAbort = "abort: see the report";

struct FixedMetadata : reporter::OperationMetadata {
  // The text ends with a newline; the report test relies on this when it expects one blank line
  // before SUMMARY.
  std::string Format() const override { return "Operation Parameters:\n  Fixture: yes\n"; }
};

std::vector<Req> hosts(const std::vector<std::string>& ips) {
  std::vector<Req> out;
  for (const auto& ip : ips) out.push_back(Req{ip, {}});
  return out;
}

// A flow of named stages and a final function giving "data-<ip>".
Flow makeFlow(const std::vector<std::pair<std::string, Process>>& stages) {
  auto f = flow::NewStageFlow<Req, std::string>();
  for (const auto& [name, process] : stages) f.AddStage(flow::Stage<Req>{name, process});
  // The data names the host, so a result placed at the wrong index shows up. Failed and cancelled
  // hosts are expected to have empty data instead.
  f.WithFinal([](const base::Context&, Exec* exec) { return "data-" + exec->Request.IP; });
  return f;
}

// Fails the hosts named in `reasons` with their reason; the others pass.
Process failing(std::map<std::string, std::string> reasons) {
  // The map is moved into the closure, so the stage still owns its reasons after this function
  // returns. Looking up with find keeps a host with an empty reason, which must fail, apart from a
  // host that isn't listed.
  return [reasons = std::move(reasons)](const base::Context&, Exec* exec) {
    auto it = reasons.find(exec->Request.IP);
    if (it != reasons.end()) exec->MarkFailed(it->second);
  };
}

Process passing() {
  return [](const base::Context&, Exec*) {};
}

// The defaults give one worker, no deadline and no fail-fast. One worker makes hosts run in
// request order, which the exact console comparisons need.
RunSettings settings(bool failFast = false, int64_t timeout = 0, int poolSize = 1) {
  RunSettings s;
  s.operationName = "Fixture Operation";
  s.metadata = std::make_shared<FixedMetadata>();
  s.failFast = failFast;
  s.abortMessage = kAbort;
  s.operationTimeout = timeout;
  s.poolSize = poolSize;
  return s;
}

// Active and excluded hosts add up to the hosts of the run: after one of three has failed, the
// next stage prints "2 hosts (1 excluded)".
std::string taskLine(const std::string& stage, int active, int excluded) {
  return "\n" + kDashLine + "\n" +
         fmt::format("TASK [{}]: {} hosts ({} excluded)\n", stage, active, excluded);
}

class RunWorkflowTest : public ::testing::Test {
 protected:
  // Runs with standard output captured into `console`.
  WorkflowOutcome<std::string> run(Flow f, const std::vector<Req>& requests, const RunSettings& s,
                                   const base::Context& parent = base::Context::Background()) {
    // Capturing begins just before the run and ends right after it, so console holds the output of
    // this run alone and replaces that of an earlier one.
    StdoutCapture out;
    auto outcome = runWorkflow(parent, std::move(f), requests, s);
    console = out.Finish();
    return outcome;
  }

  // Lives as long as the fixture, which gtest builds anew for each test, so the records of one
  // test don't reach the next.
  LogCapture logs;
  // The expected console strings hold no colour codes, so colour has to be off while a test runs.
  ScopedColor plain{false};
  std::string console;
};

TEST_F(RunWorkflowTest, AllSucceedGivesResultsInRequestOrderAndNoError) {
  // Later requests finish first, so finishing order can't pass for request order.
  auto slowFirst = [](const base::Context&, Exec* exec) {
    if (exec->Request.IP == "10.0.0.9") std::this_thread::sleep_for(30ms);
    if (exec->Request.IP == "10.0.0.1") std::this_thread::sleep_for(15ms);
  };
  auto requests = hosts({"10.0.0.9", "10.0.0.1", "10.0.0.5"});
  // Three workers let all three hosts sleep at the same time; with one, they would finish in
  // request order whatever the delays. The addresses are also unsorted, which shows that
  // runWorkflow keeps the order it is given.
  auto out = run(makeFlow({{"one", slowFirst}, {"two", passing()}}), requests, settings(false, 0, 3));
  ASSERT_EQ(out.results.size(), 3u);
  const char* want[] = {"data-10.0.0.9", "data-10.0.0.1", "data-10.0.0.5"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.results[i].Status, flow::StatusSuccess);
    EXPECT_EQ(out.results[i].Data, want[i]);
    EXPECT_EQ(out.results[i].Reason, "");
  }
  EXPECT_FALSE(out.err.has_value());
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(RunWorkflowTest, WithoutFailFastTheOthersGoOn) {
  auto requests = hosts({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  auto out =
      run(makeFlow({{"first", failing({{"10.0.0.2", "failed to do x: boom"}})}, {"second", passing()}}),
          requests, settings());
  // The failed host is counted as excluded in the second stage and gets no line there, so that
  // count line adds up to two hosts.
  EXPECT_EQ(console, taskLine("first", 3, 0) +
                         " - 10.0.0.1: OK\n"
                         " - 10.0.0.2: FAILED - failed to do x: boom\n"
                         " - 10.0.0.3: OK\n"
                         "success=2 failed=1 completed=0 cancelled=0\n" +
                         taskLine("second", 2, 1) +
                         " - 10.0.0.1: OK\n"
                         " - 10.0.0.3: OK\n"
                         "success=2 failed=0 completed=0 cancelled=0\n");
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].Status, flow::StatusSuccess);
  EXPECT_EQ(out.results[1].Status, flow::StatusFailed);
  EXPECT_EQ(out.results[1].Data, "");
  EXPECT_EQ(out.results[2].Status, flow::StatusSuccess);
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "failed to do x: boom");
  EXPECT_EQ(logs.Records(),
            (std::vector<std::string>{"{\"level\":\"ERROR\",\"msg\":\"Execution failed\",\"ip\":\"10.0.0.2\","
                                      "\"stage\":\"first\",\"reason\":\"failed to do x: boom\"}\n"}));
  EXPECT_EQ(out.report.find("FAIL-FAST"), std::string::npos) << out.report;
}

TEST_F(RunWorkflowTest, ErrorJoinsFailedAndCancelledReasonsInResultOrder) {
  auto cancelOne = [](const base::Context&, Exec* exec) {
    if (exec->Request.IP == "10.0.0.1") exec->MarkCancelled("stopped by operator");
    if (exec->Request.IP == "10.0.0.4") exec->MarkCompleted("already licensed");
  };
  auto requests = hosts({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  auto out = run(makeFlow({{"first", failing({{"10.0.0.3", "reason three"}})},
                           {"second", cancelOne},
                           {"third", failing({{"10.0.0.2", "reason two"}})}}),
                 requests, settings(false, 0, 2));
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "stopped by operator\nreason two\nreason three");
  ASSERT_EQ(out.results.size(), 5u);
  EXPECT_EQ(out.results[3].Status, flow::StatusCompleted);
  // A completed host skips the remaining stages but still goes through the final function, so it
  // has data like a successful one.
  EXPECT_EQ(out.results[3].Data, "data-10.0.0.4");
  EXPECT_EQ(out.results[4].Status, flow::StatusSuccess);
  EXPECT_NE(console.find(" - 10.0.0.1: CANCELLED - stopped by operator\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" - 10.0.0.4: COMPLETED - already licensed\n"), std::string::npos) << console;
  EXPECT_NE(console.find("success=2 failed=0 completed=1 cancelled=1\n"), std::string::npos) << console;
  EXPECT_NE(console.find(taskLine("third", 2, 3)), std::string::npos) << console;
}

TEST_F(RunWorkflowTest, CompletedHostsAddNothingToTheError) {
  auto complete = [](const base::Context&, Exec* exec) { exec->MarkCompleted("nothing to do"); };
  auto out = run(makeFlow({{"first", complete}}), hosts({"10.0.0.1", "10.0.0.2"}), settings());
  EXPECT_FALSE(out.err.has_value());
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].Status, flow::StatusCompleted);
  // The reason stays in the result even though it is left out of the error.
  EXPECT_EQ(out.results[0].Reason, "nothing to do");
}

// A failure whose reason is empty is still a failure of the run.
TEST_F(RunWorkflowTest, AFailureWithoutReasonStillGivesAnError) {
  auto out =
      run(makeFlow({{"first", failing({{"10.0.0.1", ""}})}}), hosts({"10.0.0.1", "10.0.0.2"}), settings());
  ASSERT_TRUE(out.err.has_value());
  // Whether there is an error is decided by the status, not by the text, so callers must test
  // has_value() and not look for an empty message.
  EXPECT_EQ(out.err->message(), "");
  // Without a reason the line ends right after the status, with no dash.
  EXPECT_NE(console.find(" - 10.0.0.1: FAILED\n"), std::string::npos) << console;
}

TEST_F(RunWorkflowTest, FailFastAbortsAfterTheCountLine) {
  // One worker: 10.0.0.1 passes, 10.0.0.2 fails, 10.0.0.3 never starts.
  auto requests = hosts({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  bool secondRan = false;
  // Writes to a local by reference; the flag is read only after run has returned.
  auto second = [&secondRan](const base::Context&, Exec*) { secondRan = true; };
  auto out = run(makeFlow({{"first", failing({{"10.0.0.2", "failed to do x: boom"}})}, {"second", second}}),
                 requests, settings(true));
  // 10.0.0.3, cancelled before it ran, still gets its host line and is
  // counted, so the count line adds up to the three hosts of the stage.
  EXPECT_EQ(console, taskLine("first", 3, 0) +
                         " - 10.0.0.1: OK\n"
                         " - 10.0.0.2: FAILED - failed to do x: boom\n"
                         " - 10.0.0.3: CANCELLED - canceled due to another execution failure\n"
                         "success=1 failed=1 completed=0 cancelled=1\n" +
                         kDashLine + "\n" + kAbort + "\n");
  EXPECT_FALSE(secondRan);
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].Status, flow::StatusCancelled);
  EXPECT_EQ(out.results[0].Data, "");
  EXPECT_EQ(out.results[1].Status, flow::StatusFailed);
  EXPECT_EQ(out.results[2].Status, flow::StatusCancelled);
  ASSERT_TRUE(out.err.has_value());
  // The two cancellation texts differ, also in spelling: "cancelled" for a host that had passed,
  // "canceled" for one that didn't get to start. Both are matched exactly.
  EXPECT_EQ(out.err->message(),
            "cancelled due to fail-fast\nfailed to do x: boom\ncanceled due to another execution failure");
  EXPECT_NE(out.report.find("FAIL-FAST MODE"), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("2. second (not executed)\n   Skipped due to fail-fast mode\n"),
            std::string::npos)
      << out.report;
  // The summary counts the statuses the run returned: the passed host that
  // fail-fast cancelled is no success.
  EXPECT_NE(out.report.find("  Success: 0 (0.0%)\n  Failed:  1 (33.3%)\n  Completed: 0 (0.0%)\n"
                            "  Cancelled: 2 (66.7%)\n"),
            std::string::npos)
      << out.report;
  EXPECT_NE(out.report.find("   Cancelled executions:\n"
                            "     - 10.0.0.1: cancelled due to fail-fast\n"
                            "     - 10.0.0.3: canceled due to another execution failure\n"),
            std::string::npos)
      << out.report;
}

TEST_F(RunWorkflowTest, AnInterruptCancelsWithoutTheAbortMessage) {
  // Two workers: 10.0.0.1 fails on its own while 10.0.0.2 runs; the
  // interrupt comes while 10.0.0.2 is still in its operation.
  auto parent = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> secondRunning{false};
  auto process = [&](const base::Context& ctx, Exec* exec) {
    if (exec->Request.IP == "10.0.0.1") {
      while (!secondRunning.load()) std::this_thread::sleep_for(1ms);
      exec->MarkFailed("failed to do x: boom");
      return;
    }
    secondRunning.store(true);
    EXPECT_TRUE(ctx.Wait(10s));
    parent.cancel();
    // The host marks itself failed, but the run is expected to report it as cancelled with
    // "canceled: interrupted" in place of this text.
    exec->MarkFailed("failed to do x: " + ctx.Err()->message());
  };
  auto out = run(makeFlow({{"first", process}, {"second", passing()}}), hosts({"10.0.0.1", "10.0.0.2"}),
                 settings(true, 0, 2), parent.ctx);
  EXPECT_NE(console.find(" - 10.0.0.1: FAILED - failed to do x: boom\n"), std::string::npos) << console;
  EXPECT_NE(console.find(" - 10.0.0.2: CANCELLED - canceled: interrupted\n"), std::string::npos) << console;
  EXPECT_NE(console.find("success=0 failed=1 completed=0 cancelled=1\n"), std::string::npos) << console;
  // Fail-fast is on and a host did fail by itself, yet the interrupt takes precedence and the
  // abort message stays away.
  EXPECT_EQ(console.find(kAbort), std::string::npos) << console;
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->message(), "failed to do x: boom\ncanceled: interrupted");
}

TEST_F(RunWorkflowTest, FailFastWithoutFailureRunsEveryStage) {
  auto out =
      run(makeFlow({{"first", passing()}, {"second", passing()}}), hosts({"10.0.0.1"}), settings(true));
  // Without a failure, fail-fast leaves no trace in the output: both stages print as usual and no
  // closing dash line follows.
  EXPECT_EQ(console,
            taskLine("first", 1, 0) + " - 10.0.0.1: OK\nsuccess=1 failed=0 completed=0 cancelled=0\n" +
                taskLine("second", 1, 0) + " - 10.0.0.1: OK\nsuccess=1 failed=0 completed=0 cancelled=0\n");
  EXPECT_FALSE(out.err.has_value());
}

// Records the deadline every stage process sees.
struct DeadlineLog {
  // Guards seen, since stage processes on two workers append at the same time.
  std::mutex mu;
  std::vector<std::optional<base::Clock::time_point>> seen;

  Process Recorder() {
    // The closure keeps a pointer to this object, so the log must outlive the run that uses it.
    return [this](const base::Context& ctx, Exec*) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(ctx.Deadline());
    };
  }
};

TEST_F(RunWorkflowTest, OneDeadlineForTheWholeRun) {
  struct Case {
    const char* name;
    int64_t timeout;
    bool wantDeadline;
  };
  const Case cases[] = {
      {"300 seconds", 300, true},
      {"one second", 1, true},
      {"zero: none", 0, false},
      {"negative: none", -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineLog log;
    // The deadline is set at some moment between before and after, so it must lie between those
    // two times plus the timeout. This bounds it without knowing the exact start.
    auto before = base::Clock::now();
    auto out = run(makeFlow({{"first", log.Recorder()}, {"second", log.Recorder()}}),
                   hosts({"10.0.0.1", "10.0.0.2"}), settings(false, c.timeout, 2));
    auto after = base::Clock::now();
    EXPECT_FALSE(out.err.has_value());
    // Two hosts in two stages make four records. ASSERT also protects the front() call below,
    // which is undefined on an empty vector.
    ASSERT_EQ(log.seen.size(), 4u);
    for (const auto& d : log.seen) {
      ASSERT_EQ(d.has_value(), c.wantDeadline);
      // With a zero or negative timeout there is no deadline to dereference, and its absence has
      // just been checked.
      if (!d) continue;
      // Every host and stage shares the deadline set once before the run.
      EXPECT_EQ(*d, *log.seen.front());
      EXPECT_GE(*d, before + std::chrono::seconds(c.timeout));
      EXPECT_LE(*d, after + std::chrono::seconds(c.timeout));
    }
  }
}

// The largest int64 number of seconds overflows when it is converted to finer clock ticks or added
// to the current time, and a wrapped value could end the run at once. The deadline must instead
// lie more than fifty years ahead.
TEST_F(RunWorkflowTest, AHugeTimeoutIsAFarDeadlineNotAPastOne) {
  DeadlineLog log;
  auto out = run(makeFlow({{"first", log.Recorder()}}), hosts({"10.0.0.1"}),
                 settings(false, std::numeric_limits<int64_t>::max(), 1));
  EXPECT_FALSE(out.err.has_value()) << out.err->message();
  ASSERT_EQ(log.seen.size(), 1u);
  ASSERT_TRUE(log.seen[0].has_value());
  EXPECT_GT(*log.seen[0], base::Clock::now() + std::chrono::hours(24 * 365 * 50));
  // Negative timeouts become zero, which stands for no deadline; ordinary values pass through
  // unchanged.
  EXPECT_EQ(runTimeout(-1).count(), 0);
  EXPECT_EQ(runTimeout(300).count(), 300);
}

TEST_F(RunWorkflowTest, ThePassedDeadlineEndsTheHostsOperations) {
  auto waitForEnd = [](const base::Context& ctx, Exec* exec) {
    // A limit of its own keeps the test from hanging: if the one-second deadline didn't end the
    // context, the host would fail with "no end" after ten seconds and the message check would
    // catch it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    auto err = ctx.Err();
    exec->MarkFailed("failed to wait: " + (err ? err->message() : std::string("no end")));
  };
  auto out = run(makeFlow({{"first", waitForEnd}}), hosts({"10.0.0.1"}), settings(false, 1));
  ASSERT_TRUE(out.err.has_value());
  // Unlike after an interrupt, the host stays failed with its own reason when the deadline passes.
  EXPECT_EQ(out.err->message(), "failed to wait: context deadline exceeded");
}

TEST_F(RunWorkflowTest, ReportNamesTheOperationAndCarriesTheMetadata) {
  auto out = run(makeFlow({{"first", failing({{"10.0.0.2", "bad"}})}, {"second", passing()}}),
                 hosts({"10.0.0.1", "10.0.0.2"}), settings());
  EXPECT_NE(out.report.find("Operation:  Fixture Operation\n"), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("\nOperation Parameters:\n  Fixture: yes\n\nSUMMARY\n"), std::string::npos)
      << out.report;
  // Executions are counted per host, not per stage: two hosts give 2, although three stage
  // processes ran, two in the first stage and one in the second.
  EXPECT_NE(out.report.find("Total Executions: 2\n"), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("1. first ("), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("2. second ("), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("bad"), std::string::npos) << out.report;
}

TEST(SortRequests, ByAddressNumbers) {
  auto requests = hosts({"10.0.0.10", "db1", "10.0.0.9", "100.0.0.1", "9.0.0.1"});
  sortRequests(requests);
  std::vector<std::string> ips;
  for (const auto& r : requests) ips.push_back(r.IP);
  EXPECT_EQ(ips, (std::vector<std::string>{"9.0.0.1", "10.0.0.9", "10.0.0.10", "100.0.0.1", "db1"}));
}

}  // namespace
}  // namespace orvane::workflow::internal
