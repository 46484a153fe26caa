#include "cli/internal/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "color/color.h"

namespace orvane::cli::internal {
namespace {

std::atomic<int> signalCount{0};
int wakePipe[2] = {-1, -1};

// Only async-signal-safe calls here: the watcher thread does the rest.
void onSignal(int) {
  if (signalCount.fetch_add(1) >= 1) {
    // Leave the terminal clean: no half status line before the prompt.
    base::EraseStatusForExit();
    _exit(1);
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(wakePipe[1], &byte, 1);
}

}  // namespace

base::Context InterruptContext() {
  static std::once_flag once;
  // Never destroyed: the detached watcher may still cancel it while static
  // objects are being torn down at exit.
  static base::ContextWithCancel* const interrupt =
      new base::ContextWithCancel(base::Context::WithCancel(base::Context::Background()));
  std::call_once(once, [] {
    if (pipe2(wakePipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      char byte;
      while (read(wakePipe[0], &byte, 1) < 0) {
      }
      base::Println(color::Yellow("Interrupted: cancelling the run (interrupt again to quit at once)"));
      interrupt->cancel();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal cancels the run like Ctrl-C, so the report is still written.
    sigaction(SIGHUP, &sa, nullptr);
  });
  return interrupt->ctx;
}

bool Interrupted() { return signalCount.load() > 0; }

}  // namespace orvane::cli::internal
