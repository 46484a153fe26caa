/*
 * Checks the pieces a run is built from without starting a runner: the stage list and final
 * function held by a flow, the status, reason and typed store of one execution, and the status
 * predicates of a result. The tests build their own objects, drive them directly and compare what
 * can be read back. The snapshot test alone adds a second thread, since status and reason must be
 * read there as one pair.
 */
#include "flow/flow.h"

#include <any>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/request.h"

namespace orvane::flow {
namespace {

using testsupport::Req;

TEST(StageFlowTest, GetStageNamesKeepsStageOrder) {
  auto flow = NewStageFlow<Req, std::string>();
  EXPECT_TRUE(flow.GetStageNames().empty());
  // Null process functions are enough, because no stage is run here.
  flow.AddStage({"A", nullptr}).AddStage({"B", nullptr}).AddStage({"C", nullptr});
  EXPECT_EQ(flow.GetStageNames(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(StageFlowTest, WithFinalReplacesTheFinalFunction) {
  auto flow = NewStageFlow<Req, std::string>();
  // Without a WithFinal call the getter yields an empty function, which tests as false.
  EXPECT_FALSE(flow.Final());
  flow.WithFinal([](const base::Context&, Execution<Req>*) { return std::string("first"); })
      .WithFinal([](const base::Context&, Execution<Req>*) { return std::string("second"); });
  Execution<Req> exec(Req{"10.0.0.1"});
  EXPECT_EQ(flow.Final()(base::Context::Background(), &exec), "second");
}

TEST(ExecutionTest, StartsPendingWithEmptyReasonAndStore) {
  Execution<Req> exec(Req{"10.0.0.1"});
  EXPECT_EQ(exec.GetStatus(), "pending");
  EXPECT_EQ(exec.GetReason(), "");
  EXPECT_TRUE(exec.Store.empty());
  EXPECT_EQ(exec.Request, (Req{"10.0.0.1"}));
}

TEST(ExecutionTest, MarksOverwriteUnconditionally) {
  struct Row {
    const char* name;
    std::function<void(Execution<Req>&)> steps;
    std::string status;
    std::string reason;
    bool success, failed, completed, cancelled;
  };
  const Row rows[] = {
      {"success keeps an earlier reason",
       [](auto& e) {
         // MarkSuccess takes no reason, so after these two calls the status is "success" while the
         // reason still reads "failed to dial: refused".
         e.MarkFailed("failed to dial: refused");
         e.MarkSuccess();
       },
       "success", "failed to dial: refused", true, false, false, false},
      {"cancelled over completed",
       [](auto& e) {
         e.MarkCompleted("already licensed");
         e.MarkCancelled("operator stop");
       },
       "cancelled", "operator stop", false, false, false, true},
      {"failed", [](auto& e) { e.MarkFailed("x: y"); }, "failed", "x: y", false, true, false, false},
      {"completed", [](auto& e) { e.MarkCompleted("done"); }, "completed", "done", false, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Execution<Req> exec(Req{"10.0.0.1"});
    row.steps(exec);
    EXPECT_EQ(exec.GetStatus(), row.status);
    EXPECT_EQ(exec.GetReason(), row.reason);
    EXPECT_EQ(exec.IsSuccess(), row.success);
    EXPECT_EQ(exec.IsFailed(), row.failed);
    EXPECT_EQ(exec.IsCompleted(), row.completed);
    EXPECT_EQ(exec.IsCancelled(), row.cancelled);
    auto snap = exec.Snapshot();
    EXPECT_EQ(snap.Request, exec.Request);
    EXPECT_EQ(snap.Status, row.status);
    EXPECT_EQ(snap.Reason, row.reason);
  }
}

// Keys carry their value's type: a read gives back what was written, and a
// required value that no stage wrote is the flow's fault, told in one text.
TEST(ExecutionTest, StoreHandsBackTheStoredType) {
  constexpr StoreKey<std::string> kToken{"host_token"};
  constexpr StoreKey<std::vector<int>> kGPUs{"gpus"};
  constexpr StoreKey<std::string> kMissing{"missing"};
  Execution<Req> exec(Req{"10.0.0.1"});
  exec.Set(kToken, std::string("abc"));
  exec.Set(kGPUs, std::vector<int>{1, 2});
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(exec.Get(kToken), nullptr);
  EXPECT_EQ(*exec.Get(kToken), "abc");
  EXPECT_EQ(exec.Require(kGPUs).size(), 2u);
  // Get answers an absent key with a null pointer, whereas Require throws std::logic_error.
  EXPECT_EQ(exec.Get(kMissing), nullptr);
  try {
    exec.Require(kMissing);
    // Reached when Require returns; without it a missing throw would pass unnoticed.
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "FIXME: expected missing in store for successful execution, but got type <nil>");
  }
}

TEST(ExecutionTest, SnapshotNeverMixesStatusAndReason) {
  Execution<Req> exec(Req{"10.0.0.1"});
  // Leaves the initial state before the writer starts: a snapshot of "pending" with its empty
  // reason would not fit the rule checked below.
  exec.MarkFailed("reason-failed");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        exec.MarkCompleted("reason-completed");
      } else {
        exec.MarkFailed("reason-failed");
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto snap = exec.Snapshot();
    // The reasons end in their own status, so a torn read such as "failed" with "reason-completed"
    // breaks the equality.
    ASSERT_EQ(snap.Reason, "reason-" + snap.Status);
  }
  // The writer loops until it sees this flag, so it must be set before the join.
  stop.store(true);
  writer.join();
}

// Predicates compare the exact text: "Success", "FAILED" and "canceled" with one l match none of
// them. HasData holds for success and completed.
TEST(ResultTest, StatusTestsAreExactAndHasDataFollowsTheStatus) {
  struct Row {
    const char* status;
    bool success, failed, completed, cancelled, hasData;
  };
  const Row rows[] = {
      {"success", true, false, false, false, true},   {"failed", false, true, false, false, false},
      {"completed", false, false, true, false, true}, {"cancelled", false, false, false, true, false},
      {"pending", false, false, false, false, false}, {"Success", false, false, false, false, false},
      {"FAILED", false, false, false, false, false},  {"canceled", false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    Result<std::string> r{row.status, "", ""};
    EXPECT_EQ(r.IsSuccess(), row.success);
    EXPECT_EQ(r.IsFailed(), row.failed);
    EXPECT_EQ(r.IsCompleted(), row.completed);
    EXPECT_EQ(r.IsCancelled(), row.cancelled);
    EXPECT_EQ(r.HasData(), row.hasData);
  }
  // The status decides, not the content: a failed result with data reports none, and a completed
  // one with an empty vector reports some.
  Result<std::string> failedWithData{"failed", "data", "x"};
  EXPECT_FALSE(failedWithData.HasData());
  Result<std::vector<int>> completedEmpty{"completed", {}, "nothing to do"};
  EXPECT_TRUE(completedEmpty.HasData());
}

}  // namespace
}  // namespace orvane::flow
