#include "workflow/internal/progress.h"

#include <fmt/format.h>

#include "base/console.h"
#include "color/color.h"
#include "flow/flow.h"
#include "log/log.h"

namespace orvane::workflow::internal {

namespace {
const std::string kRuler(50, '-');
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
    base::Println(color::Green(fmt::format(" - {}: OK", ip)));
  }
}

void printAbort(std::string_view message) {
  base::Println(kRuler);
  base::Println(color::BoldRed(message));
}

}  // namespace orvane::workflow::internal
