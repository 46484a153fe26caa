#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// The status line of a stage that waits: "  waiting for 3 of 200 hosts
// (12 s): 10.0.0.17, 10.0.0.18, 10.0.0.40", with the hosts in the order
// given, cut with "…" to `width` columns (at most 80, at least 20), so that it
// never wraps on a narrow terminal.
std::string waitingText(size_t waiting, int32_t total, int64_t seconds, const std::vector<std::string>& hosts,
                        size_t width = 80);

// While a stage has printed no host line for 2 s, keeps a status line on the
// terminal naming the hosts in flight longest, redrawn once a second. Every
// console line erases it first (see base::ShowStatus).
class WaitingLine {
 public:
  // A running line when standard output is a terminal that can take it,
  // else nothing.
  static std::shared_ptr<WaitingLine> Start();
  explicit WaitingLine(std::chrono::milliseconds idle = std::chrono::seconds(2));
  ~WaitingLine();
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;

  void StageStarted(int32_t active);
  void HostStarted(const std::string& ip);
  // Before the host's line is printed.
  void HostEnded(const std::string& ip);
  void StageEnded();

 private:
  using Clock = std::chrono::steady_clock;
  struct Flight {
    std::string ip;
    Clock::time_point started;
  };
  void loop();

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool inStage_ = false;
  int32_t total_ = 0;
  size_t ended_ = 0;
  Clock::time_point stageStart_{};
  Clock::time_point lastLine_{};
  std::vector<Flight> inFlight_;  // in start order
  std::thread thread_;
};

// `waiting` may be null: no status line.
template <typename Req>
flow::StageHooks<Req> ConsoleStageHooks(const std::shared_ptr<WaitingLine>& waiting = nullptr) {
  flow::StageHooks<Req> h;
  h.OnStart = [waiting](const std::string& stage, int32_t active, int32_t excluded) {
    printTaskLine(stage, active, excluded);
    if (waiting) waiting->StageStarted(active);
  };
  h.OnEnd = [waiting](const std::string&, int32_t success, int32_t failed, int32_t completed,
                      int32_t cancelled, int32_t) {
    if (waiting) waiting->StageEnded();
    printCountLine(success, failed, completed, cancelled);
  };
  return h;
}

template <typename Req>
flow::ExecutionHooks<Req> ConsoleExecutionHooks(const std::shared_ptr<WaitingLine>& waiting = nullptr) {
  flow::ExecutionHooks<Req> h;
  if (waiting) {
    h.OnExecutionStart = [waiting](const std::string&, Req request) { waiting->HostStarted(request.IP); };
  }
  h.OnExecutionEnd = [waiting](const std::string& stage, const flow::ExecutionSnapshot<Req>* snap) {
    if (waiting) waiting->HostEnded(snap->Request.IP);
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
