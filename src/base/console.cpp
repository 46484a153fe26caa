#include "base/console.h"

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

void ShowStatus(std::string_view text) {
  std::string whole(kErase);
  whole.append(text);
  std::lock_guard<std::mutex> lock(consoleMutex());
  statusShown = true;
  writeLocked(whole);
}

void ClearStatus() {
  std::lock_guard<std::mutex> lock(consoleMutex());
  if (statusShown.exchange(false)) writeLocked(kErase);
}

void EraseStatusForExit() noexcept {
  if (statusShown.exchange(false)) {
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kErase.data(), kErase.size());
  }
}

}  // namespace orvane::base
