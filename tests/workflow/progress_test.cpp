/*
 * Pins down the console text of a run byte by byte: the waiting line, the task header, the host
 * lines, the count line and the abort message, along with the log records that host lines leave.
 * Most tests redirect standard output with StdoutCapture, call a print function or a hook, and
 * compare the text that Finish returns. The fixture captures the log and turns colour off, so
 * expected strings are plain unless a test turns colour on for itself. The last test prints from
 * eight threads at once and checks that each line arrives unbroken.
 */
#include "workflow/internal/progress.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow/flow.h"
#include "support/console_capture.h"
#include "workflow/internal/collect.h"
#include "workflow/internal/request.h"

namespace orvane::workflow::internal {
namespace {

using testsupport::kDashLine;
using testsupport::LogCapture;
using testsupport::ScopedColor;
using testsupport::StdoutCapture;

using Req = HostRequest<struct ProgressTag>;

// Spelled out by hand instead of built from kAbortMessage, so that a change to the message's
// wording fails a test.
const std::string kAbortText =
    "\u26a0\ufe0f Encountered an error while collecting hardware information, aborting the task. Please "
    "check the "
    "report and log.";

// gtest builds a new fixture for each test, so log records and the colour setting do not carry
// over from one test to the next through these members.
class ProgressTest : public ::testing::Test {
 protected:
  LogCapture logs;
  ScopedColor plain{false};
};

TEST_F(ProgressTest, WaitingTextEndsAtEightyColumns) {
  // This line is 68 columns wide, so all three addresses fit and nothing is cut.
  EXPECT_EQ(waitingText(3, 200, 12, {"10.0.0.17", "10.0.0.18", "10.0.0.40"}),
            "  waiting for 3 of 200 hosts (12 s): 10.0.0.17, 10.0.0.18, 10.0.0.40");
  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back(fmt::format("10.0.0.{}", i));
  const std::string cut = waitingText(40, 200, 7, many);
  // The head of the line takes 37 columns, four addresses with their separators take 40, and "10"
  // fills column 79, which leaves column 80 for the ellipsis.
  EXPECT_EQ(cut, "  waiting for 40 of 200 hosts (7 s): 10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10\u2026");
  // size() counts bytes, not columns: the ellipsis is one column but three bytes in UTF-8, so a
  // line of 80 columns has 82 bytes.
  EXPECT_EQ(cut.size(), 79u + std::string("\u2026").size());
  // A narrow terminal gets a line that fits it; a tiny one still 20 columns.
  EXPECT_EQ(waitingText(40, 200, 7, many, 39), "  waiting for 40 of 200 hosts (7 s): 1\u2026");
  // The whole line would be 46 columns, one more than the given 45, so the last two characters of
  // the address give way to the ellipsis.
  EXPECT_EQ(waitingText(3, 200, 12, {"10.0.0.17"}, 45), "  waiting for 3 of 200 hosts (12 s): 10.0.0.\u2026");
  // A width of 5 is raised to the floor of 20: 19 characters and the ellipsis.
  EXPECT_EQ(waitingText(3, 200, 12, {"10.0.0.17"}, 5), "  waiting for 3 of \u2026");
  EXPECT_EQ(waitingText(3, 200, 12, {"10.0.0.17"}, 500), "  waiting for 3 of 200 hosts (12 s): 10.0.0.17");
}

TEST_F(ProgressTest, TaskLineOpensWithAnEmptyLineAndTheRuler) {
  StdoutCapture out;
  printTaskLine("get Kelmora™ service token", 3, 1);
  // The excluded count is printed beside the host count and not subtracted from it: 3 and 1 stay 3
  // and 1.
  EXPECT_EQ(out.Finish(), "\n" + kDashLine + "\nTASK [get Kelmora™ service token]: 3 hosts (1 excluded)\n");
}

TEST_F(ProgressTest, CountLineShowsFourCountsWithoutTheExcluded) {
  StdoutCapture out;
  auto hooks = ConsoleStageHooks<Req>();
  // All five numbers differ, so a swapped pair would show. The last one, 9, is the excluded count
  // and must not appear in the line.
  hooks.OnEnd("match licenses info", 2, 1, 4, 3, 9);
  EXPECT_EQ(out.Finish(), "success=2 failed=1 completed=4 cancelled=3\n");
}

TEST_F(ProgressTest, HostLinesAndTheirLogRecords) {
  // An empty records list means that the case must leave no log record at all.
  struct Case {
    const char* name;
    std::string_view status;
    std::string reason;
    std::string line;
    std::vector<std::string> records;
  };
  // Failed, cancelled and completed lines add a reason after a dash when there is one, while a
  // success drops it. Only failures and cancellations are logged, as ERROR and WARN, and their
  // record keeps the reason field even when it is empty. A line break inside a reason goes to the
  // console as it is but is escaped in the JSON record.
  const Case cases[] = {
      {"failed with reason",
       flow::StatusFailed,
       "failed to get GPUs info: both serial and UUID are empty",
       " - 10.0.0.7: FAILED - failed to get GPUs info: both serial and UUID are empty\n",
       {"{\"level\":\"ERROR\",\"msg\":\"Execution failed\",\"ip\":\"10.0.0.7\",\"stage\":\"stage one\","
        "\"reason\":\"failed to get GPUs info: both serial and UUID are empty\"}\n"}},
      {"failed without reason",
       flow::StatusFailed,
       "",
       " - 10.0.0.7: FAILED\n",
       {"{\"level\":\"ERROR\",\"msg\":\"Execution failed\",\"ip\":\"10.0.0.7\",\"stage\":\"stage one\","
        "\"reason\":\"\"}\n"}},
      {"cancelled with reason",
       flow::StatusCancelled,
       "cancelled due to fail-fast",
       " - 10.0.0.7: CANCELLED - cancelled due to fail-fast\n",
       {"{\"level\":\"WARN\",\"msg\":\"Execution cancelled\",\"ip\":\"10.0.0.7\",\"stage\":\"stage one\","
        "\"reason\":\"cancelled due to fail-fast\"}\n"}},
      {"cancelled without reason",
       flow::StatusCancelled,
       "",
       " - 10.0.0.7: CANCELLED\n",
       {"{\"level\":\"WARN\",\"msg\":\"Execution cancelled\",\"ip\":\"10.0.0.7\",\"stage\":\"stage one\","
        "\"reason\":\"\"}\n"}},
      {"completed with reason",
       flow::StatusCompleted,
       "already licensed",
       " - 10.0.0.7: COMPLETED - already licensed\n",
       {}},
      {"completed without reason", flow::StatusCompleted, "", " - 10.0.0.7: COMPLETED\n", {}},
      {"success ignores a reason", flow::StatusSuccess, "left over", " - 10.0.0.7: OK\n", {}},
      {"success", flow::StatusSuccess, "", " - 10.0.0.7: OK\n", {}},
      {"a multi-line reason stays one write",
       flow::StatusFailed,
       "multi licenses detected, please check:\nSerial: S1, License: ********",
       " - 10.0.0.7: FAILED - multi licenses detected, please check:\nSerial: S1, License: ********\n",
       {"{\"level\":\"ERROR\",\"msg\":\"Execution failed\",\"ip\":\"10.0.0.7\",\"stage\":\"stage one\","
        "\"reason\":\"multi licenses detected, please check:\\nSerial: S1, License: ********\"}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps the records of earlier cases out of the comparison.
    LogCapture caseLogs;
    auto hooks = ConsoleExecutionHooks<Req>();
    // The snapshot is put together by hand, so the hook is tested without running any stage.
    flow::ExecutionSnapshot<Req> snap{Req{"10.0.0.7", {}}, std::string(c.status), c.reason};
    StdoutCapture out;
    hooks.OnExecutionEnd("stage one", &snap);
    EXPECT_EQ(out.Finish(), c.line);
    EXPECT_EQ(caseLogs.Records(), c.records);
  }
}

TEST_F(ProgressTest, HostLineShowsTheRequestIPNotTheHostRecord) {
  config::InventoryHost host;
  // Differs from the request's own address on purpose; with equal addresses the test could not
  // tell which one was printed.
  host.IP = "192.0.2.1";
  Req req{"10.0.0.9", host};
  flow::ExecutionSnapshot<Req> snap{req, std::string(flow::StatusSuccess), ""};
  StdoutCapture out;
  ConsoleExecutionHooks<Req>().OnExecutionEnd("s", &snap);
  EXPECT_EQ(out.Finish(), " - 10.0.0.9: OK\n");
}

TEST_F(ProgressTest, AbortClosesWithTheRulerAndTheMessage) {
  EXPECT_EQ(std::string(kAbortMessage), kAbortText);
  StdoutCapture out;
  // The background context is never cancelled, which is the case in which the hook does print. The
  // hook is a callable, invoked here with a stage name and an empty second argument.
  ConsoleFailFastHook<Req>(kAbortMessage, base::Context::Background())("stage one", {});
  EXPECT_EQ(out.Finish(), kDashLine + "\n" + kAbortText + "\n");
  // The abort is a console message only and leaves no log record.
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(ProgressTest, AnInterruptedRunHasNoAbortMessage) {
  auto interrupt = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the hook runs: the hook looks at its context when it is called and then
  // prints neither the ruler nor the message.
  interrupt.cancel();
  StdoutCapture out;
  ConsoleFailFastHook<Req>(kAbortMessage, interrupt.ctx)("stage one", {});
  EXPECT_EQ(out.Finish(), "");
}

TEST_F(ProgressTest, ColoursWrapWholeLines) {
  ScopedColor colour(true);
  StdoutCapture out;
  printTaskLine("s", 2, 0);
  printHostLine("10.0.0.1", "s", flow::StatusFailed, "boom");
  printHostLine("10.0.0.2", "s", flow::StatusCancelled, "");
  printHostLine("10.0.0.3", "s", flow::StatusCompleted, "done");
  printHostLine("10.0.0.4", "s", flow::StatusSuccess, "");
  printCountLine(1, 1, 1, 1);
  printAbort(kAbortText);
  // Cancelled is red in a host line but yellow in the count line. The ruler and the task line
  // carry no colour codes. Each reset comes before the line break, so no colour runs on into the
  // next line.
  EXPECT_EQ(out.Finish(), "\n" + kDashLine + "\nTASK [s]: 2 hosts (0 excluded)\n" +
                              "\x1b[31m - 10.0.0.1: FAILED - boom\x1b[0m\n"
                              "\x1b[31m - 10.0.0.2: CANCELLED\x1b[0m\n"
                              "\x1b[36m - 10.0.0.3: COMPLETED - done\x1b[0m\n"
                              "\x1b[32m - 10.0.0.4: OK\x1b[0m\n"
                              "\x1b[32msuccess=1\x1b[0m \x1b[31mfailed=1\x1b[0m \x1b[36mcompleted=1\x1b[0m "
                              "\x1b[33mcancelled=1\x1b[0m\n" +
                              kDashLine + "\n\x1b[31;1m" + kAbortText + "\x1b[0;22m\n");
}

// Workers end hosts concurrently; every host line must come out whole.
TEST_F(ProgressTest, ConcurrentHostLinesDoNotMix) {
  // Eight threads with 100 lines each give 800 lines in total.
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::string text;
  {
    StdoutCapture out;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // The address carries the thread and line numbers, and the 200 letters depend on the
          // thread, so a piece of another thread's line would be noticed.
          printHostLine(fmt::format("10.0.{}.{}", t, i), "s", flow::StatusCompleted,
                        std::string(200, static_cast<char>('a' + t)));
        }
      });
    }
    // All threads must have finished before Finish is called, or late lines would be missing from
    // the text.
    for (auto& th : threads) th.join();
    text = out.Finish();
  }
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++count;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), " - 10.0.%d.%d:", &t, &i), 2) << line;
    EXPECT_EQ(line, fmt::format(" - 10.0.{}.{}: COMPLETED - {}", t, i,
                                std::string(200, static_cast<char>('a' + t))));
  }
  // Catches lines that were lost as a whole, which the comparison line by line cannot see.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace orvane::workflow::internal
