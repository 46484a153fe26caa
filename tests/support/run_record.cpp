/*
 * Cross-checks the console text of a run against its saved report. readConsole turns the console
 * into stages and the last status of each host, checkStages compares those stages with the
 * report's by position, and CheckRunRecord then compares the final statuses with the summary and
 * the exit code. Mismatches become test failures rather than exceptions.
 */
#include <array>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"

namespace orvane::testsupport {
namespace {

struct Counts {
  std::array<int, 4> byStatus{};  // success, failed, completed, cancelled
  bool operator==(const Counts&) const = default;
};

// The checks compare these texts instead of the structs, so that a failure prints the counts by
// name.
std::string show(const Counts& c) {
  return "success=" + std::to_string(c.byStatus[0]) + " failed=" + std::to_string(c.byStatus[1]) +
         " completed=" + std::to_string(c.byStatus[2]) + " cancelled=" + std::to_string(c.byStatus[3]);
}

// The index follows the order of the count line, success first and cancelled last. The host
// pattern lets just four words through, so the fallback stands for CANCELLED.
int statusIndex(const std::string& word) {
  if (word == "OK") return 0;
  if (word == "FAILED") return 1;
  if (word == "COMPLETED") return 2;
  return 3;  // CANCELLED
}

// Holds two independent tallies: `lines` is counted here from the host lines, `countLine` is what
// the console printed. Both must equal the report's counts.
struct ConsoleStage {
  std::string name;
  int active = 0;
  int excluded = 0;
  Counts lines;
  std::optional<Counts> countLine;
};

struct Console {
  std::vector<ConsoleStage> stages;
  // Host -> the status index of its last host line.
  std::map<std::string, int> lastStatus;
};

Console readConsole(const std::string& consoleText) {
  static const std::regex task(R"(^TASK \[(.*)\]: (\d+) hosts \((\d+) excluded\)$)");
  static const std::regex host(R"(^ - (\S+): (OK|FAILED|CANCELLED|COMPLETED)( - .*)?$)");
  static const std::regex count(R"(^success=(\d+) failed=(\d+) completed=(\d+) cancelled=(\d+)$)");
  Console console;
  auto& stages = console.stages;
  std::istringstream in(consoleText);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, task)) {
      stages.push_back({m[1].str(), std::stoi(m[2].str()), std::stoi(m[3].str()), {}, {}});
    } else if (!stages.empty() && !stages.back().countLine && std::regex_match(line, m, host)) {
      // Host lines count only until the stage's count line; later ones change neither the tally
      // nor lastStatus.
      int i = statusIndex(m[2].str());
      ++stages.back().lines.byStatus[i];
      // Later stages overwrite earlier ones, which leaves the host's last status at the end.
      console.lastStatus[m[1].str()] = i;
    } else if (!stages.empty() && std::regex_match(line, m, count)) {
      Counts c;
      for (int i = 0; i < 4; ++i) c.byStatus[i] = std::stoi(m[i + 1].str());
      stages.back().countLine = c;
    }
  }
  return console;
}

// Compares each stage line of the report with the console's stage of the
// same position.
void checkStages(const Console& console, const std::string& reportText, int totalCount) {
  // A match takes in the newline before the stage and the one after its counts, so at least one
  // line, if only a blank one, must lie between two stages.
  static const std::regex stageLine(
      R"(\n\d+\. (.*) \(.*\)\n   Active: (\d+) \| Success: (\d+) \| Failed: (\d+) \| Completed: (\d+) \| )"
      R"(Cancelled: (\d+) \| Excluded: (\d+)\n)");
  size_t stageNo = 0;
  for (auto it = std::sregex_iterator(reportText.begin(), reportText.end(), stageLine);
       it != std::sregex_iterator(); ++it, ++stageNo) {
    const auto& sm = *it;
    SCOPED_TRACE("report stage " + sm[1].str());
    int active = std::stoi(sm[2].str());
    int excluded = std::stoi(sm[7].str());
    Counts stage;
    // Groups 3 to 6 stand in the order of Counts; group 2 is the active count and group 7 the
    // excluded one.
    for (int i = 0; i < 4; ++i) stage.byStatus[i] = std::stoi(sm[i + 3].str());
    EXPECT_EQ(active + excluded, totalCount) << "a host went missing from the stage";
    // Guards the index below. A failed ASSERT leaves only this function, so the caller still
    // checks the summary.
    ASSERT_LT(stageNo, console.stages.size()) << "the report has a stage the console never started";
    const auto& c = console.stages[stageNo];
    EXPECT_EQ(c.name, sm[1].str());
    EXPECT_EQ(c.active, active);
    EXPECT_EQ(c.excluded, excluded);
    EXPECT_EQ(show(c.lines), show(stage)) << "host lines against the report's counts";
    // Must hold before countLine is dereferenced.
    ASSERT_TRUE(c.countLine.has_value()) << "no count line";
    EXPECT_EQ(show(*c.countLine), show(stage));
  }
  EXPECT_EQ(stageNo, console.stages.size()) << "the console started a stage the report does not show";
}

}  // namespace

void CheckRunRecord(const std::string& consoleText, const std::string& reportText, int exitCode) {
  static const std::regex total(R"(Total Executions: (\d+)\n)");
  static const std::regex summary(
      R"(  Success: (\d+) .*\n  Failed:  (\d+) .*\n  Completed: (\d+) .*\n  Cancelled: (\d+) )");
  Console console = readConsole(consoleText);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reportText, m, total)) << reportText;
  int totalCount = std::stoi(m[1].str());
  Counts summaryCounts;
  // A report of zero executions needs no summary; the counts stay zero, and so must the console's.
  if (totalCount > 0) {
    ASSERT_TRUE(std::regex_search(reportText, m, summary)) << reportText;
    for (int i = 0; i < 4; ++i) summaryCounts.byStatus[i] = std::stoi(m[i + 1].str());
  }
  checkStages(console, reportText, totalCount);

  // The final status of each host is its last line, except that fail-fast
  // turns the hosts that passed into cancelled ones when a host failed.
  bool failFastFired = reportText.find("FAIL-FAST MODE: ") != std::string::npos;
  // With fail-fast, three hosts that ended OK and one that FAILED give failed=1 and cancelled=3,
  // with success=0. Completed hosts keep their status.
  Counts finals;
  for (const auto& [ip, status] : console.lastStatus)
    ++finals.byStatus[failFastFired && status == 0 ? 3 : status];
  EXPECT_EQ(show(finals), show(summaryCounts)) << "the summary does not count the hosts' final statuses";
  // Checked in this direction only: a nonzero exit without failed or cancelled hosts passes.
  if (summaryCounts.byStatus[1] + summaryCounts.byStatus[3] > 0) {
    EXPECT_NE(exitCode, 0) << "failed or cancelled hosts, yet exit 0";
  }
}

}  // namespace orvane::testsupport
