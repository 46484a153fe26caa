/*
 * Plays runs through a reporter on a fake clock, turns the settled outcomes into a run record, and
 * checks that record, the JSON written from it and the text of the retry file. The clock moves
 * when a test advances it, so durations can be compared as exact sums. Outcomes are settled first,
 * then the reporter is finished, and then the record is made. Times are written in the local zone,
 * which is why the tests that compare them fix TZ.
 */
#include "reporter/run_record.h"

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reporter/fake_clock.h"
#include "reporter/internal/report_text.h"
#include "settings/settings.h"
#include "support/request.h"

namespace orvane::reporter {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testsupport::Req;
using Json = nlohmann::json;

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has replaced the variable.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // Unset and empty are different states for TZ: unset means the system's zone, so a variable
    // that was absent has to be removed again rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRFC3339, LocalTimeWithMillisecondsAndOffset) {
  const auto t = WallClock::from_time_t(1769078442) + 125ms;  // 2026-01-22 10:40:42.125 UTC
  struct Row {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
  // offset: CET-1 gives +01:00, and 3:30 gives -03:30, which turns 10:40 UTC into 07:10.
  const Row rows[] = {
      {"UTC0", "2026-01-22T10:40:42.125+00:00"},
      {"CET-1", "2026-01-22T11:40:42.125+01:00"},
      {"<-0330>3:30", "2026-01-22T07:10:42.125-03:30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tz);
    // The zone lasts for one pass of the loop, so the old TZ is back before the next row sets its
    // own.
    ScopedTZ tz(row.tz);
    EXPECT_EQ(internal::formatRFC3339(t), row.want);
  }
}

// A three-stage run through the reporter's hooks: one host passes, one fails
// in the second stage, one is cancelled by fail-fast after the last.
class RunRecordTest : public ::testing::Test {
 protected:
  RunRecordTest()
      : tz_("UTC0"), clock_(2026, 1, 22, 11, 40, 42), rep_(NewDefaultReporter<Req>(clock_.Func())) {
    rep_->WithOperationName("Collect").WithStages({"token", "gpus"}).WithTotalCount(3);
    auto stage = rep_->StageHooks();
    auto exec = rep_->ExecutionHooks();
    // Plays one host's part of a stage. The clock advances between the start and end hooks, so
    // `took` is exactly the time the reporter measures for that host and stage.
    auto run = [&](const std::string& s, const std::string& ip, const char* status, const char* reason,
                   std::chrono::milliseconds took) {
      exec.OnExecutionStart(s, Req{ip});
      clock_.Advance(took);
      flow::ExecutionSnapshot<Req> snap{Req{ip}, status, reason};
      exec.OnExecutionEnd(s, &snap);
    };
    // The hosts run one after another, so this stage takes 100 + 200 + 300 = 600 ms and the next
    // one 40 + 60 + 10 = 110 ms.
    stage.OnStart("token", 3, 0);
    run("token", "10.0.0.10", "success", "", 100ms);
    run("token", "10.0.0.2", "success", "", 200ms);
    run("token", "10.0.0.9", "success", "", 300ms);
    stage.OnEnd("token", 3, 0, 0, 0, 0);
    stage.OnStart("gpus", 3, 0);
    run("gpus", "10.0.0.2", "success", "", 40ms);
    run("gpus", "10.0.0.9", "failed", "failed to get GPUs: \xff\xfe broken", 60ms);
    run("gpus", "10.0.0.10", "success", "", 10ms);
    stage.OnEnd("gpus", 2, 1, 0, 0, 0);
    outcomes_ = {{"10.0.0.2", "success", ""},
                 {"10.0.0.9", "failed", "failed to get GPUs: \xff\xfe broken"},
                 {"10.0.0.10", "cancelled", "cancelled due to fail-fast"}};
    rep_->SettleOutcomes(outcomes_);
    // These 5 ms belong to the run but to no host: the run lasts 600 + 110 + 5 = 715 ms.
    clock_.Advance(5ms);
    rep_->Finish();
  }

  // Declared first, so the zone is in force before the clock and the reporter are built and is
  // restored after both are gone.
  ScopedTZ tz_;
  FakeClock clock_;
  std::shared_ptr<DefaultReporter<Req>> rep_;
  std::vector<Outcome> outcomes_;
};

TEST_F(RunRecordTest, HoldsEachHostsEndStageAndTime) {
  auto record = MakeRunRecord(*rep_, "Collect", outcomes_);
  EXPECT_EQ(record.Operation, "Collect");
  EXPECT_EQ(record.Duration, 715ms);
  EXPECT_EQ(record.Total, 3);
  EXPECT_EQ(record.Counts.Success, 1);
  EXPECT_EQ(record.Counts.Failed, 1);
  EXPECT_EQ(record.Counts.Cancelled, 1);
  ASSERT_EQ(record.Hosts.size(), 3u);
  EXPECT_EQ(record.Hosts[0].IP, "10.0.0.2");
  EXPECT_EQ(record.Hosts[0].Stage, "gpus");
  // A host's time is the sum over its stages: 200 + 40 ms here, and 300 + 60 ms for the failed
  // host below.
  EXPECT_EQ(record.Hosts[0].Duration, 240ms);
  EXPECT_EQ(record.Hosts[1].Status, "failed");
  EXPECT_EQ(record.Hosts[1].Duration, 360ms);
  EXPECT_EQ(record.Hosts[2].Status, "cancelled");
  EXPECT_EQ(record.Hosts[2].Reason, "cancelled due to fail-fast");
  EXPECT_EQ(record.Hosts[2].Stage, "gpus");
  // Failed and cancelled hosts both count as unfinished, and they keep the order of the outcomes.
  EXPECT_EQ(record.Unfinished(), (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
  EXPECT_EQ(RetryFileText(record), "10.0.0.9\n10.0.0.10\n");
}

TEST_F(RunRecordTest, JSONHoldsEveryFieldAndReplacesBrokenText) {
  auto record = MakeRunRecord(*rep_, "Collect", outcomes_);
  // Only one host gets IDs; the others must still show an empty array in the JSON instead of
  // lacking the key.
  record.SetIDs({{"10.0.0.2", {"S2A", "S2B"}}});
  RunPlan plan;
  plan.Inventory = "inv.yml";
  plan.OperationTimeout = 300;
  plan.Concurrency = 40;
  plan.Part = CollectPlan{"gpus.csv", false, 3, {"T400"}, "serial"};
  ResultsDocument doc{plan, record, std::nullopt};
  const std::string text = ResultsJSON(doc);
  ASSERT_EQ(text.back(), '\n');
  Json j = Json::parse(text);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["version"], settings::Version);
  EXPECT_EQ(j["command"], "collect-hardware-info");
  EXPECT_EQ(j["operation"], "Collect");
  EXPECT_FALSE(j.contains("unused_license_rows"));
  EXPECT_EQ(j["start_time"], "2026-01-22T11:40:42.000+00:00");
  EXPECT_EQ(j["end_time"], "2026-01-22T11:40:42.715+00:00");
  EXPECT_EQ(j["duration_ms"], 715);
  // Both sides are parsed, so spacing and key order do not matter here. The plan sets no limit,
  // which is written as null and not as an empty string.
  EXPECT_EQ(j["parameters"], Json::parse(R"({"inventory": "inv.yml", "output": "gpus.csv", "models": ["T400"],
                                             "pcie_slot": 3, "all_gpus": false, "id_field": "serial",
                                             "limit": null, "operation_timeout": 300, "concurrency": 40})"));
  EXPECT_EQ(j["summary"], Json::parse(R"({"total": 3, "success": 1, "failed": 1, "completed": 0,
                                          "cancelled": 1})"));
  ASSERT_EQ(j["hosts"].size(), 3u);
  EXPECT_EQ(j["hosts"][0],
            Json::parse(R"({"ip": "10.0.0.2", "status": "success", "reason": "", "stage": "gpus",
                                           "duration_ms": 240, "ids": ["S2A", "S2B"]})"));
  // The bytes ff and fe are not valid UTF-8. Each becomes one U+FFFD (ef bf bd), so the document
  // can still be parsed and the rest of the reason survives.
  EXPECT_EQ(j["hosts"][1]["reason"], "failed to get GPUs: \xef\xbf\xbd\xef\xbf\xbd broken");
  EXPECT_EQ(j["hosts"][2]["ids"], Json::array());
  // The keys keep their documented order.
  EXPECT_LT(text.find("\"schema\""), text.find("\"version\""));
  // Order is checked in the raw text because a parsed nlohmann::json object sorts its keys.
  EXPECT_LT(text.find("\"summary\""), text.find("\"hosts\""));
}

TEST(RunRecord, AHostWithoutAnyStageRecordHasNoStage) {
  FakeClock clock(2026, 1, 22, 11, 40, 42);
  auto rep = NewDefaultReporter<Req>(clock.Func());
  rep->WithStages({"token"}).WithTotalCount(1);
  std::vector<Outcome> outcomes = {{"10.0.0.1", "cancelled", "canceled: interrupted"}};
  // No stage or execution hook ran before this, so the outcome is all that the reporter knows of
  // the host.
  rep->SettleOutcomes(outcomes);
  rep->Finish();
  auto record = MakeRunRecord(*rep, "Apply", outcomes);
  ASSERT_EQ(record.Hosts.size(), 1u);
  EXPECT_EQ(record.Hosts[0].Stage, "");
  RunPlan plan;
  plan.Limit = "@r.retry";
  plan.Part = ApplyPlan{"lic.csv", 2};
  // The third member holds a value here, and that brings in the unused_license_rows key, which is
  // left out when it is nullopt. The empty stage of the record turns into null.
  Json j = Json::parse(ResultsJSON({plan, record, std::vector<UnusedLicenseRow>{{4, "S9"}, {5, ""}}}));
  EXPECT_TRUE(j["hosts"][0]["stage"].is_null());
  EXPECT_EQ(j["hosts"][0]["matched_ids"], Json::array());
  EXPECT_EQ(j["command"], "apply-license");
  EXPECT_EQ(j["parameters"], Json::parse(R"({"inventory": "", "license_list": "lic.csv", "licenses": 2,
                                             "limit": "@r.retry", "operation_timeout": 0, "concurrency": 0})"));
  EXPECT_FALSE(j["hosts"][0].contains("ids"));
  EXPECT_FALSE(j["hosts"][0]["licence_may_be_applied"]);
  // An apply run lists the licence rows no GPU matched.
  EXPECT_EQ(j["unused_license_rows"], Json::parse(R"([{"row": 4, "id": "S9"}, {"row": 5, "id": ""}])"));
  EXPECT_EQ(RetryFileText(record), "10.0.0.1\n");
}

TEST(RunRecord, NoRetryTextWhenEveryHostFinished) {
  RunRecord record;
  // "completed" is a status apart from "success", but it also means that the host needs no retry.
  record.Hosts = {{"10.0.0.1", "success", "", "apply", 1ms, {}},
                  {"10.0.0.2", "completed", "done", "apply", 1ms, {}}};
  EXPECT_TRUE(record.Unfinished().empty());
  EXPECT_EQ(RetryFileText(record), "");
}

}  // namespace
}  // namespace orvane::reporter
