/*
 * Prints a run's console lines and, while hosts are slow to finish, draws a status line naming
 * those in flight. Stage and host events record progress in WaitingLine under mu_; its own thread
 * wakes about once a second, reads the same fields under that lock and draws once no host has
 * ended for idle_. StageStarted has to precede the host events of its stage, because it empties
 * the list they fill. The print functions keep no state between calls.
 */
#include "workflow/internal/progress.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/console.h"
#include "color/color.h"
#include "flow/flow.h"
#include "log/log.h"

namespace orvane::workflow::internal {

namespace {

const std::string kRuler(50, '-');

// The status line's width on the terminal, and the mark of a cut.
constexpr size_t kStatusColumns = 80;
constexpr size_t kMinStatusColumns = 20;
constexpr std::string_view kCut = "\u2026";

// Columns of UTF-8 text: one per character (the line holds addresses and
// ASCII words only).
size_t columns(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have 10 as their top two bits and are skipped, so the three bytes of
  // the cut mark count as one column.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string waitingText(size_t waiting, int32_t total, int64_t seconds, const std::vector<std::string>& hosts,
                        size_t width) {
  // The width is forced into 20 to 80 columns: 120 gives 80, 5 gives 20. At 80, a longer text
  // becomes 79 bytes and the mark, exactly 80 columns.
  const size_t fit = std::clamp(width, kMinStatusColumns, kStatusColumns);
  std::string text =
      fmt::format("  waiting for {} of {} hosts ({} s): {}", waiting, total, seconds, fmt::join(hosts, ", "));
  if (columns(text) <= fit) return text;
  // ASCII up to the cut: keep fit - 1 bytes and the mark.
  text.resize(fit - 1);
  return text.append(kCut);
}

std::shared_ptr<WaitingLine> WaitingLine::Start() {
  // Null means no thread and no line, so callers must test the pointer.
  if (!base::StatusLineWanted()) return nullptr;
  return std::make_shared<WaitingLine>();
}

// The thread may enter loop() before the constructor returns. Members are initialised in
// declaration order, so whatever loop() reads has to be declared before thread_.
WaitingLine::WaitingLine(std::chrono::milliseconds idle) : idle_(idle), thread_([this] { loop(); }) {}

WaitingLine::~WaitingLine() {
  {
    // Set under the lock so that the loop cannot test the flag, miss the change and sleep through
    // the notification. The lock is released before join(), because the loop needs it to leave its
    // wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  base::ClearStatus();
}

void WaitingLine::StageStarted(int32_t active) {
  std::lock_guard lock(mu_);
  inStage_ = true;
  total_ = active;
  ended_ = 0;
  inFlight_.clear();
  stageStart_ = lastLine_ = Clock::now();
}

void WaitingLine::HostStarted(const std::string& ip) {
  std::lock_guard lock(mu_);
  inFlight_.push_back({ip, Clock::now()});
}

void WaitingLine::HostEnded(const std::string& ip) {
  std::lock_guard lock(mu_);
  ++ended_;
  lastLine_ = Clock::now();
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const Flight& f) { return f.ip == ip; });
  if (it != inFlight_.end()) inFlight_.erase(it);
}

void WaitingLine::StageEnded() {
  std::lock_guard lock(mu_);
  inStage_ = false;
  inFlight_.clear();
  // Cleared with the lock held: the loop draws under the same lock, so it cannot put the line back
  // afterwards.
  base::ClearStatus();
}

void WaitingLine::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Redrawn at most once a second; a host line or the stage's end erases it.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_ || !inStage_ || inFlight_.empty()) continue;
    const auto now = Clock::now();
    if (now - lastLine_ < idle_) continue;
    std::vector<std::string> hosts;
    hosts.reserve(inFlight_.size());
    // In start order: the first ones have waited longest.
    for (const Flight& f : inFlight_) hosts.push_back(f.ip);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - stageStart_).count();
    // Hosts not yet started count as waiting too, though only those in flight are named: 10 hosts
    // with 3 ended give 7. The comparison keeps the unsigned subtraction from wrapping.
    const size_t waiting = static_cast<size_t>(total_) > ended_ ? static_cast<size_t>(total_) - ended_ : 0;
    // One column short of the width: a line that fills the last column
    // wraps on some terminals, and each redraw would leave a row behind.
    const size_t width = base::TerminalColumns();
    base::ShowStatus(waitingText(waiting, total_, waited, hosts, width > 1 ? width - 1 : width));
  }
}

void printTaskLine(std::string_view stage, int32_t active, int32_t excluded) {
  base::Println("");
  base::Println(kRuler);
  base::Println(fmt::format("TASK [{}]: {} hosts ({} excluded)", stage, active, excluded));
}

void printCountLine(int32_t success, int32_t failed, int32_t completed, int32_t cancelled) {
  base::Println(fmt::format("{} {} {} {}", color::Green(fmt::format("success={}", success)),
                            color::Red(fmt::format("failed={}", failed)),
                            color::Cyan(fmt::format("completed={}", completed)),
                            color::Yellow(fmt::format("cancelled={}", cancelled))));
}

void printHostLine(std::string_view ip, std::string_view stage, std::string_view status,
                   std::string_view reason) {
  auto withReason = [&](std::string_view word) {
    return reason.empty() ? fmt::format(" - {}: {}", ip, word)
                          : fmt::format(" - {}: {} - {}", ip, word, reason);
  };
  if (status == flow::StatusFailed) {
    log::Instance().Error("Execution failed", {{"ip", ip}, {"stage", stage}, {"reason", reason}});
    base::Println(color::Red(withReason("FAILED")));
  } else if (status == flow::StatusCancelled) {
    log::Instance().Warn("Execution cancelled", {{"ip", ip}, {"stage", stage}, {"reason", reason}});
    base::Println(color::Red(withReason("CANCELLED")));
  } else if (status == flow::StatusCompleted) {
    base::Println(color::Cyan(withReason("COMPLETED")));
  } else {
    // Any other status prints as OK, without its reason.
    base::Println(color::Green(fmt::format(" - {}: OK", ip)));
  }
}

void printAbort(std::string_view message) {
  base::Println(kRuler);
  base::Println(color::BoldRed(message));
}

}  // namespace orvane::workflow::internal
