/*
 * Builds the reason texts for executions the runner cancels or fails, and implements the counter
 * that holds a stage back until its tasks are done.
 */
#include "flow/flow.h"

namespace orvane::flow {

const char* const ReasonCancelledByOtherFailure = "canceled due to another execution failure";
const char* const ReasonCancelledByFailFast = "cancelled due to fail-fast";
const char* const ReasonCancelledByTimeout = "canceled: operation timeout reached";
const char* const ReasonCancelledByInterrupt = "canceled: interrupted";

std::string CancellationReason(const base::Context& stage, const base::Context& caller) {
  if (PastDeadline(stage)) return ReasonCancelledByTimeout;
  auto err = caller.Err();
  // A fail-fast cancel ends the stage context but not the caller's, so the caller's error is what
  // tells an interrupt apart.
  if (err && base::Is(*err, base::ErrCanceled)) return ReasonCancelledByInterrupt;
  return ReasonCancelledByOtherFailure;
}

bool PastDeadline(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && base::Is(*err, base::ErrDeadlineExceeded);
}

std::string WithCaveat(std::string reason, std::string_view caveat) {
  if (caveat.empty()) return reason;
  return reason + "; " + std::string(caveat);
}

std::string UnexpectedFailureReason(std::string_view what) {
  return "unexpected failure: " + std::string(what);
}

void internal::WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void internal::WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  // Notifying under the lock keeps a waiter from returning and destroying the group, a local of
  // the stage, before notify_all finishes.
  if (--count_ == 0) cv_.notify_all();
}

void internal::WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // A stage with no active executions leaves the count at 0, so this returns at once.
  cv_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace orvane::flow
