#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "config/address_order.h"
#include "config/config.h"
#include "flow/flow.h"
#include "reporter/run_plan.h"
#include "reporter/run_record.h"
#include "workflow/internal/progress.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

struct RunSettings {
  std::string operationName;
  std::shared_ptr<const reporter::OperationMetadata> metadata;
  // Stop at the first failed host and close with this message.
  bool failFast = false;
  std::string abortMessage;
  // Whole seconds for the run; 0 or less means no limit.
  int64_t operationTimeout = 0;
  // Hosts worked on at once.
  int poolSize = flow::kDefaultPoolSize;
};

// The pool size a plan asks for: its concurrency, or the build's default.
inline int poolSizeOf(const reporter::RunPlan& plan) {
  return plan.Concurrency > 0 ? static_cast<int>(plan.Concurrency) : flow::kDefaultPoolSize;
}

// The run's time limit: none for 0 or less, and at most about a century, so
// that a huge operation_timeout can't overflow the clock into a deadline in
// the past (which would fail every host at once).
inline std::chrono::seconds runTimeout(int64_t operationTimeout) {
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(operationTimeout, 0, kMaxSeconds));
}

// Sorts the requests by address so that results, host lines started
// together, error lines and the CSV come in a fixed order.
template <typename Req>
void sortRequests(std::vector<Req>& requests) {
  config::sortByIP(requests, [](const Req& r) { return r.IP; });
}

// The requests of a run, one per inventory host, in address order.
template <typename Req>
std::vector<Req> hostRequests(const config::Configuration& configs) {
  std::vector<Req> requests;
  requests.reserve(configs.Hosts.size());
  for (const auto& [ip, host] : configs.Hosts) requests.push_back(Req{ip, host});
  sortRequests(requests);
  return requests;
}

// Runs one flow over the requests with the reporter and the console progress
// hooks, under one deadline for the whole run. `parent` lets the caller end
// the run early (an interrupt).
template <typename Req, typename Data>
WorkflowOutcome<Data> runWorkflow(const base::Context& parent, flow::StageFlow<Req, Data> stageFlow,
                                  const std::vector<Req>& requests, const RunSettings& settings) {
  auto reporter = reporter::NewDefaultReporter<Req>();
  reporter->WithOperationName(settings.operationName).WithStages(stageFlow.GetStageNames());
  if (settings.failFast) reporter->WithFailFastMode(true);
  reporter->WithMetadata(settings.metadata).WithTotalCount(static_cast<int32_t>(requests.size()));

  flow::Runner<Req, Data> runner(std::move(stageFlow), settings.poolSize);
  // On a terminal, a stage that waits says on which hosts.
  std::shared_ptr<WaitingLine> waiting = WaitingLine::Start();
  runner.WithStageHooks(reporter->StageHooks())
      .WithExecutionHooks(reporter->ExecutionHooks())
      .WithStageHooks(ConsoleStageHooks<Req>(waiting))
      .WithExecutionHooks(ConsoleExecutionHooks<Req>(waiting));
  if (settings.failFast) runner.WithFailFast({ConsoleFailFastHook<Req>(settings.abortMessage, parent)});

  std::optional<base::ContextWithCancel> deadline;
  if (settings.operationTimeout > 0) {
    deadline = base::Context::WithTimeout(parent, runTimeout(settings.operationTimeout));
  } else {
    deadline = base::Context::WithCancel(parent);
  }
  WorkflowOutcome<Data> out;
  out.results = runner.Execute(deadline->ctx, requests);
  deadline->cancel();
  // Fail-fast can still turn passed hosts into cancelled ones after the last
  // hooks ran; the report must end with the statuses the run returns.
  std::vector<reporter::Outcome> outcomes;
  outcomes.reserve(out.results.size());
  for (size_t i = 0; i < requests.size() && i < out.results.size(); ++i) {
    outcomes.push_back({requests[i].String(), out.results[i].Status, out.results[i].Reason});
  }
  reporter->SettleOutcomes(outcomes);

  std::vector<std::string> reasons;
  for (const auto& r : out.results) {
    if (r.IsFailed() || r.IsCancelled()) reasons.push_back(r.Reason);
  }
  reporter->Finish();
  out.report = reporter->GenerateReport();
  out.record = reporter::MakeRunRecord(*reporter, settings.operationName, outcomes);
  if (!reasons.empty()) out.err = base::Error(base::Join(reasons, "\n"));
  return out;
}

}  // namespace orvane::workflow::internal
