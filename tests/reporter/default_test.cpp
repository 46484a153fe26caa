/*
 * Feeds stage and execution events to the default reporter by hand and checks its records, totals
 * and text report. The fixture takes the hooks from the reporter and calls them in the order a run
 * would: stage start, execution start and end, stage end. Outcomes live in two places: the counts
 * handed over at stage end, and the per-host records from which the totals come. Time comes from a
 * fake clock, so durations and whole reports can be compared exactly.
 */
#include "reporter/run_reporter.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reporter/fake_clock.h"
#include "settings/settings.h"
#include "support/request.h"

namespace orvane::reporter {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testsupport::Req;

class ReporterTest : public ::testing::Test {
 protected:
  // The reporter's clock function points into clock_, so clock_ must be declared before rep_: it
  // is then built first and destroyed last.
  ReporterTest() : clock_(2026, 1, 22, 11, 40, 42), rep_(NewDefaultReporter<Req>(clock_.Func())) {
    stage_ = rep_->StageHooks();
    exec_ = rep_->ExecutionHooks();
  }

  void start(const std::string& stage, int32_t active, int32_t excluded) {
    stage_.OnStart(stage, active, excluded);
  }
  // The counts are success, failed, completed, cancelled and excluded, in that order. They are
  // passed on as given and need not agree with the executions reported through run.
  void end(const std::string& stage, int32_t s, int32_t f, int32_t c, int32_t x, int32_t e) {
    stage_.OnEnd(stage, s, f, c, x, e);
  }
  // One execution through the current stage, as the runner reports it.
  void run(const std::string& stage, const std::string& ip, const std::string& status,
           const std::string& reason) {
    // Start and end share one clock reading, so an execution made here lasts zero time. The
    // snapshot is a local, and its pointer is good only during the end hook.
    exec_.OnExecutionStart(stage, Req{ip});
    flow::ExecutionSnapshot<Req> snap{Req{ip}, status, reason};
    exec_.OnExecutionEnd(stage, &snap);
  }

  FakeClock clock_;
  std::shared_ptr<DefaultReporter<Req>> rep_;
  flow::StageHooks<Req> stage_;
  flow::ExecutionHooks<Req> exec_;
};

class Metadata : public OperationMetadata {
 public:
  // The report inserts this text as it is, so each line must bring its own line feed; the blank
  // lines around the block come from the report.
  std::string Format() const override { return "License File: licenses.csv\nHosts File: inventory.yaml\n"; }
};

TEST_F(ReporterTest, UnannouncedStageIsAProgrammingError) {
  rep_->WithStages({"a", "b"});
  try {
    // The stage name is checked against the announced list when the stage starts, and the message
    // prints that list separated by spaces.
    start("c", 1, 0);
    FAIL() << "no failure raised";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unexpected stage 'c' encountered. Expected stages: [a b]");
  }
}

TEST_F(ReporterTest, WithoutAnnouncedStagesReportsFollowStartOrder) {
  // The names are chosen so that start order differs from alphabetical order; a sorted listing
  // would fail.
  start("second", 1, 0);
  end("second", 1, 0, 0, 0, 0);
  start("first", 1, 0);
  end("first", 1, 0, 0, 0, 0);
  auto stages = rep_->Stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].Name, "second");
  EXPECT_EQ(stages[1].Name, "first");
}

TEST_F(ReporterTest, RecordsExecutionsInEndOrderWithTheirReasons) {
  rep_->WithStages({"connect"}).WithTotalCount(3);
  start("connect", 3, 0);
  exec_.OnExecutionStart("connect", Req{"10.0.0.1"});
  exec_.OnExecutionStart("connect", Req{"10.0.0.2"});
  clock_.Advance(15ms);
  run("connect", "10.0.0.3", "completed", "already licensed");
  flow::ExecutionSnapshot<Req> failed{Req{"10.0.0.2"}, "failed", "failed to connect: refused"};
  exec_.OnExecutionEnd("connect", &failed);
  // A success keeps no reason even if the execution carries one.
  flow::ExecutionSnapshot<Req> passed{Req{"10.0.0.1"}, "success", "old reason"};
  exec_.OnExecutionEnd("connect", &passed);
  end("connect", 1, 1, 1, 0, 0);

  auto stages = rep_->Stages();
  ASSERT_EQ(stages.size(), 1u);
  const auto& s = stages[0];
  EXPECT_EQ(s.TotalCount, 3);
  EXPECT_EQ(s.Duration, 15ms);
  ASSERT_EQ(s.Executions.size(), 3u);
  EXPECT_EQ(s.Executions[0]->Request, "10.0.0.3");
  EXPECT_EQ(s.Executions[0]->Error, "already licensed");
  EXPECT_EQ(s.Executions[1]->Request, "10.0.0.2");
  EXPECT_EQ(s.Executions[1]->Status, "failed");
  EXPECT_EQ(s.Executions[1]->Error, "failed to connect: refused");
  EXPECT_EQ(s.Executions[1]->Duration, 15ms);
  EXPECT_EQ(s.Executions[2]->Request, "10.0.0.1");
  EXPECT_EQ(s.Executions[2]->Error, "");
  auto c = rep_->TotalExecutions();
  EXPECT_EQ(c.Success, 1);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Completed, 1);
  EXPECT_EQ(c.Cancelled, 0);
}

TEST_F(ReporterTest, FinalStatusIsTheLastStageRecord) {
  rep_->WithStages({"a", "b"}).WithTotalCount(4);
  start("a", 4, 0);
  run("a", "10.0.0.1", "success", "");
  run("a", "10.0.0.2", "success", "");
  // A pending record belongs to none of the four totals, so this host is missing from the counts
  // checked below.
  run("a", "10.0.0.3", "pending", "");
  // 10.0.0.4 was cancelled by the runner before it ran: no record.
  end("a", 2, 0, 0, 0, 0);
  start("b", 2, 2);
  run("b", "10.0.0.1", "failed", "failed to apply: x");
  end("b", 0, 1, 0, 0, 2);
  auto c = rep_->TotalExecutions();
  EXPECT_EQ(c.Success, 1);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Completed, 0);
  EXPECT_EQ(c.Cancelled, 0);
  EXPECT_EQ(rep_->AllExecutionsCount(), 4);
}

// Fail-fast cancels passed hosts after the last stage hooks ran; settling
// the returned outcomes lists them under the stage where the run stopped,
// and the summary then counts what the run returned.
TEST_F(ReporterTest, SettledOutcomesJoinTheLastStageThatRan) {
  rep_->WithStages({"a", "b"}).WithTotalCount(3).WithFailFastMode(true);
  start("a", 3, 0);
  run("a", "10.0.0.1", "success", "");
  run("a", "10.0.0.2", "failed", "failed to connect: refused");
  run("a", "10.0.0.3", "cancelled", "canceled due to another execution failure");
  end("a", 1, 1, 0, 1, 0);
  // Outcomes already on record (10.0.0.2, 10.0.0.3) add nothing.
  rep_->SettleOutcomes({{"10.0.0.1", "cancelled", "cancelled due to fail-fast"},
                        {"10.0.0.2", "failed", "failed to connect: refused"},
                        {"10.0.0.3", "cancelled", "canceled due to another execution failure"}});
  auto c = rep_->TotalExecutions();
  EXPECT_EQ(c.Success, 0);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Cancelled, 2);
  auto report = rep_->GenerateReport();
  EXPECT_NE(report.find("  Success: 0 (0.0%)\n  Failed:  1 (33.3%)\n  Completed: 0 (0.0%)\n"
                        "  Cancelled: 2 (66.7%)\n"),
            std::string::npos)
      << report;
  // The stage line keeps the counts the stage ended with.
  EXPECT_NE(report.find("1. a (0s)\n"
                        "   Active: 3 | Success: 1 | Failed: 1 | Completed: 0 | Cancelled: 1 | Excluded: 0\n"
                        "   Failed executions:\n"
                        "     - 10.0.0.2: failed to connect: refused\n"
                        "   Cancelled executions:\n"
                        "     - 10.0.0.1: cancelled due to fail-fast\n"
                        "     - 10.0.0.3: canceled due to another execution failure\n"),
            std::string::npos)
      << report;
  // Stage b was announced but never started. The reason line below its heading appears because
  // fail-fast mode is on.
  EXPECT_NE(report.find("2. b (not executed)\n   Skipped due to fail-fast mode\n"), std::string::npos)
      << report;
}

TEST_F(ReporterTest, IgnoresUnmatchedEvents) {
  rep_->WithStages({"a"});
  end("a", 1, 1, 1, 1, 1);  // not current
  flow::ExecutionSnapshot<Req> orphan{Req{"10.0.0.9"}, "failed", "x"};
  exec_.OnExecutionEnd("a", &orphan);  // never started
  exec_.OnExecutionStart("a", Req{"10.0.0.1"});
  flow::ExecutionSnapshot<Req> late{Req{"10.0.0.1"}, "failed", "x"};
  exec_.OnExecutionEnd("a", &late);  // no stage current: dropped
  auto stages = rep_->Stages();
  ASSERT_EQ(stages.size(), 1u);
  // None of the events came after a start of stage a, so the stage is still listed but has no
  // start time, counts or records.
  EXPECT_FALSE(stages[0].StartTime);
  EXPECT_EQ(stages[0].SuccessCount, 0);
  EXPECT_TRUE(stages[0].Executions.empty());
  EXPECT_EQ(rep_->TotalExecutions().Failed, 0);
}

TEST_F(ReporterTest, DurationGrowsUntilFinish) {
  clock_.Advance(2s);
  // No stage has started, so the time runs from the reporter's creation. Finish fixes it at 3s,
  // and the five seconds after that do not count.
  EXPECT_EQ(rep_->Duration(), 2s);
  clock_.Advance(1s);
  EXPECT_EQ(rep_->Duration(), 3s);
  rep_->Finish();
  clock_.Advance(5s);
  EXPECT_EQ(rep_->Duration(), 3s);
}

TEST_F(ReporterTest, ReportBeforeFinishWithNoExecutions) {
  rep_->WithOperationName("collect-hardware-info").WithStages({"connect"});
  // Without Finish the end time prints as the zero date 0001-01-01, while the duration still shows
  // the 1.5s elapsed so far. With a total of 0 the summary leaves out the status lines and their
  // percentages.
  clock_.Advance(1500ms);
  const std::string want = std::string(70, '=') + "\nEXECUTION REPORT\n" + std::string(70, '=') +
                           "\nVersion:  " + settings::Version +
                           "\n"
                           "Operation:  collect-hardware-info\n"
                           "Start Time: 2026-01-22 11:40:42\n"
                           "End Time:   0001-01-01 00:00:00\n"
                           "Duration:   1.5s\n"
                           "\n"
                           "SUMMARY\n" +
                           std::string(70, '-') +
                           "\n"
                           "Total Executions: 0\n"
                           "\n"
                           "STAGE DETAILS\n" +
                           std::string(70, '-') +
                           "\n"
                           "\n"
                           "1. connect (not executed)\n"
                           "\n" +
                           std::string(70, '=') + "\n";
  EXPECT_EQ(rep_->GenerateReport(), want);
}

TEST_F(ReporterTest, GoldenReportWithFailFastAndAStageNotExecuted) {
  rep_->WithOperationName("apply-license")
      .WithStages({"connect", "apply", "verify"})
      .WithFailFastMode(true)
      .WithMetadata(std::make_shared<Metadata>())
      .WithTotalCount(6);
  // The clock steps add up to 500ms + 15ms + 61.25s + 235ms = 62s, which gives the duration 1m2s
  // and takes 11:40:42 to 11:41:44.
  clock_.Advance(500ms);
  start("connect", 6, 0);
  run("connect", "10.0.0.10", "completed", "already licensed");
  run("connect", "100.0.0.1", "success", "");
  run("connect", "10.0.0.9", "cancelled", "maintenance window");
  run("connect", "10.0.0.2", "completed", "already licensed");
  run("connect", "db1", "success", "");
  run("connect", "192.168.1.5", "success", "");
  clock_.Advance(15ms);
  end("connect", 3, 0, 2, 1, 0);
  // Three hosts go on and the other three, two completed and one cancelled, are excluded. The
  // totals combine both stages: 1 success, 2 failed, 2 completed and 1 cancelled make 6.
  start("apply", 3, 3);
  run("apply", "db1", "failed", "failed to apply license: connection refused");
  run("apply", "192.168.1.5", "success", "");
  // An empty reason on a failure is printed as "No reason provided". Among the failures this
  // address is listed before the host name db1, although db1 was reported first.
  run("apply", "100.0.0.1", "failed", "");
  clock_.Advance(61250ms);
  end("apply", 1, 2, 0, 0, 3);
  clock_.Advance(235ms);
  rep_->Finish();
  clock_.Advance(10s);  // generation after Finish shows the fixed duration

  const std::string eq = std::string(70, '=') + "\n";
  const std::string dash = std::string(70, '-') + "\n";
  const std::string want =
      eq + "EXECUTION REPORT\n" + eq + "Version:  " + settings::Version + "\n" +
      "Operation:  apply-license\n"
      "Start Time: 2026-01-22 11:40:42\n"
      "End Time:   2026-01-22 11:41:44\n"
      "Duration:   1m2s\n"
      "\n"
      "License File: licenses.csv\n"
      "Hosts File: inventory.yaml\n"
      "\n"
      "SUMMARY\n" +
      dash +
      "Total Executions: 6\n"
      "  Success: 1 (16.7%)\n"
      "  Failed:  2 (33.3%)\n"
      "  Completed: 2 (33.3%)\n"
      "  Cancelled: 1 (16.7%)\n"
      "\n"
      "\u26a0\ufe0f  FAIL-FAST MODE: Successful executions were marked as cancelled due to failures\n"
      "\n"
      "STAGE DETAILS\n" +
      dash +
      "\n"
      "1. connect (15ms)\n"
      "   Active: 6 | Success: 3 | Failed: 0 | Completed: 2 | Cancelled: 1 | Excluded: 0\n"
      "   Completed executions:\n"
      "     - 10.0.0.2: already licensed\n"
      "     - 10.0.0.10: already licensed\n"
      "   Cancelled executions:\n"
      "     - 10.0.0.9: maintenance window\n"
      "\n"
      "2. apply (1m1.25s)\n"
      "   Active: 3 | Success: 1 | Failed: 2 | Completed: 0 | Cancelled: 0 | Excluded: 3\n"
      "   Failed executions:\n"
      "     - 100.0.0.1: No reason provided\n"
      "     - db1: failed to apply license: connection refused\n"
      "\n"
      "3. verify (not executed)\n"
      "   Skipped due to fail-fast mode\n"
      "\n" +
      eq;
  EXPECT_EQ(rep_->GenerateReport(), want);
  EXPECT_EQ(rep_->GenerateReport(), want);  // generation changes nothing
}

TEST_F(ReporterTest, NotExecutedStageWithoutFailFastHasNoSkippedLine) {
  // Fail-fast mode is left off, so stage b is listed as not executed with no reason below it, and
  // the summary has no warning.
  rep_->WithStages({"a", "b"}).WithTotalCount(2);
  start("a", 2, 0);
  run("a", "10.0.0.1", "success", "");
  run("a", "10.0.0.2", "failed", "failed to x: y");
  end("a", 1, 1, 0, 0, 0);
  std::string report = rep_->GenerateReport();
  EXPECT_NE(report.find(
                "  Success: 1 (50.0%)\n  Failed:  1 (50.0%)\n  Completed: 0 (0.0%)\n  Cancelled: 0 (0.0%)\n"),
            std::string::npos)
      << report;
  // The pattern ends in two line feeds, so a blank line must follow the heading directly.
  EXPECT_NE(report.find("\n2. b (not executed)\n\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Skipped"), std::string::npos);
  EXPECT_EQ(report.find("FAIL-FAST"), std::string::npos);
}

}  // namespace
}  // namespace orvane::reporter
