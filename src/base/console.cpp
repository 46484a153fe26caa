/*
 * Writes whole lines and one transient status line to standard output without mixing them. The
 * flag statusShown links the two: ShowStatus sets it, and whoever swaps it back to false writes
 * the erase sequence, so one status line is erased once. A mutex orders the normal writers, while
 * the exit path takes no lock and relies on the atomic flag.
 */
#include "base/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvane::base {
namespace {

// Carriage return and erase to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

// Set while a status line is on the terminal; read by the signal handler.
std::atomic<bool> statusShown{false};

// Set by SIGWINCH: the width is read again on the next call.
std::atomic<bool> resized{true};

// Only stores a flag; the ioctl waits for the next TerminalColumns call.
void onResize(int) { resized.store(true); }

size_t readColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void writeLocked(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void Println(std::string_view line) {
  std::string whole;
  whole.reserve(kErase.size() + line.size() + 1);
  std::lock_guard<std::mutex> lock(consoleMutex());
  if (statusShown.exchange(false)) whole.append(kErase);
  whole.append(line).push_back('\n');
  writeLocked(whole);
}

bool StatusLineWanted() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

size_t TerminalColumns() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = onResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
  static std::atomic<size_t> columns{80};
  // The flag is cleared before the read, so a resize during the read sets it again and the next
  // call reads anew.
  if (resized.exchange(false)) columns.store(readColumns());
  return columns.load();
}

void ShowStatus(std::string_view text) {
  std::string whole(kErase);
  whole.append(text);
  std::lock_guard<std::mutex> lock(consoleMutex());
  // Set before the write, so that a signal arriving halfway through still erases the line.
  statusShown = true;
  writeLocked(whole);
}

void ClearStatus() {
  std::lock_guard<std::mutex> lock(consoleMutex());
  if (statusShown.exchange(false)) writeLocked(kErase);
}

void EraseStatusForExit() noexcept {
  if (statusShown.exchange(false)) {
    // Neither stdio nor the mutex will do here: the interrupted thread may hold their locks.
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kErase.data(), kErase.size());
  }
}

}  // namespace orvane::base
