/*
 * Checks what saveResults leaves on disk, returns and prints for a given set of host records. The
 * report path ends in .txt; the results go beside it under the same stem as .json, and the hosts
 * that did not finish as .retry. The hint it returns is passed on to printRetryHint, whose text is
 * compared too. Calls that print run in an inner scope with standard output captured, and the
 * checks follow once that scope has closed.
 */
#include "cli/internal/run_results.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/console_capture.h"
#include "support/files.h"

namespace orvane::cli::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The plan is an empty ApplyPlan throughout, so the tests differ in their host records alone.
reporter::ResultsDocument doc(std::vector<reporter::HostRecord> hosts) {
  reporter::ResultsDocument d;
  d.Plan.Part = reporter::ApplyPlan{};
  d.Record.Operation = "Apply License";
  d.Record.Hosts = std::move(hosts);
  return d;
}

// A file that is absent reads as empty text, so the comparison fails and shows what was expected.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SaveResults, WritesBothFilesBesideTheReportAndNamesTheRetryList) {
  testsupport::TempDir dir;
  // The console text is compared exactly, so it must hold no colour sequences.
  testsupport::ScopedColor plain(false);
  const std::string report = dir.File("20260122_114042_apply-license_3c4a9485.txt");
  std::optional<RetryHint> hint;
  std::string console;
  {
    testsupport::StdoutCapture out;
    hint = saveResults(report, doc({{"10.0.0.2", "success", "", "apply", {}, {"S2"}},
                                    {"10.0.0.9", "failed", "failed to x", "gpus", {}, {}},
                                    {"10.0.0.10", "cancelled", "canceled: interrupted", "gpus", {}, {}}}));
    printRetryHint(hint);
    console = out.Finish();
  }
  const std::string stem = dir.File("20260122_114042_apply-license_3c4a9485");
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->path, stem + ".retry");
  EXPECT_EQ(hint->hosts, 2u);
  EXPECT_EQ(read(stem + ".retry"), "10.0.0.9\n10.0.0.10\n");
  // The line breaks and spaces are part of the check, so a change of JSON indentation fails here.
  EXPECT_THAT(read(stem + ".json"), HasSubstr("\"matched_ids\": [\n        \"S2\"\n      ]"));
  EXPECT_EQ(console, "To run again on the 2 hosts that did not finish: --limit @" + stem + ".retry\n");
}

// "completed" counts as finished just as "success" does above. Without a hint, printRetryHint
// prints nothing at all.
TEST(SaveResults, NoRetryListWhenEveryHostFinished) {
  testsupport::TempDir dir;
  std::optional<RetryHint> hint;
  std::string console;
  {
    testsupport::StdoutCapture out;
    hint = saveResults(dir.File("report.txt"), doc({{"10.0.0.2", "completed", "done", "apply", {}, {}}}));
    printRetryHint(hint);
    console = out.Finish();
  }
  EXPECT_FALSE(hint.has_value());
  EXPECT_TRUE(fs::exists(dir.File("report.json")));
  EXPECT_FALSE(fs::exists(dir.File("report.retry")));
  EXPECT_EQ(console, "");
}

TEST(SaveResults, AFileThatCannotBeWrittenIsAWarningAndNoHint) {
  testsupport::TempDir dir;
  testsupport::ScopedColor plain(false);
  testsupport::LogCapture logs;
  // A folder where the retry list belongs: the rename over it fails.
  fs::create_directory(dir.File("run.retry"));
  std::optional<RetryHint> hint;
  std::string console;
  {
    testsupport::StdoutCapture out;
    // The record is a failed host, so a retry list is due. The JSON file must still appear
    // although the list cannot be written.
    hint = saveResults(dir.File("run.txt"), doc({{"10.0.0.9", "failed", "failed to x", "gpus", {}, {}}}));
    console = out.Finish();
  }
  EXPECT_FALSE(hint.has_value());
  EXPECT_TRUE(fs::exists(dir.File("run.json")));
  EXPECT_THAT(console,
              HasSubstr("Warning: Failed to write the retry list to " + dir.File("run.retry") + ": "));
  // The one failure is reported twice: as a warning on the console and as a single log record.
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_THAT(logs.Records()[0], HasSubstr("\"msg\":\"Failed to write run results\""));
}

}  // namespace
}  // namespace orvane::cli::internal
