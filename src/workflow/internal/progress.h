#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "flow/flow.h"

namespace orvane::workflow::internal {

// The console progress of a run: a task line when a stage starts, a line per
// host as it ends a stage, and a count line when the stage ends.
void printTaskLine(std::string_view stage, int32_t active, int32_t excluded);
void printCountLine(int32_t success, int32_t failed, int32_t completed, int32_t cancelled);
// Logs failed and cancelled hosts, then writes the host's line whole.
void printHostLine(std::string_view ip, std::string_view stage, std::string_view status,
                   std::string_view reason);
// The dash line and the bold red message that close an aborted run.
void printAbort(std::string_view message);

template <typename Req>
flow::StageHooks<Req> ConsoleStageHooks() {
  flow::StageHooks<Req> h;
  h.OnStart = [](const std::string& stage, int32_t active, int32_t excluded) {
    printTaskLine(stage, active, excluded);
  };
  h.OnEnd = [](const std::string&, int32_t success, int32_t failed, int32_t completed, int32_t cancelled,
               int32_t) { printCountLine(success, failed, completed, cancelled); };
  return h;
}

template <typename Req>
flow::ExecutionHooks<Req> ConsoleExecutionHooks() {
  flow::ExecutionHooks<Req> h;
  h.OnExecutionEnd = [](const std::string& stage, const flow::ExecutionSnapshot<Req>* snap) {
    printHostLine(snap->Request.IP, stage, snap->Status, snap->Reason);
  };
  return h;
}

// Prints the abort message, unless `interrupt` has ended: an interrupted
// run says so with its own line, and its failures are not why it stopped.
template <typename Req>
flow::FailFastHook<Req> ConsoleFailFastHook(std::string message, base::Context interrupt) {
  return [message = std::move(message), interrupt = std::move(interrupt)](
             const std::string&, const std::vector<flow::Execution<Req>*>&) {
    if (!interrupt.Done()) printAbort(message);
  };
}

}  // namespace orvane::workflow::internal
