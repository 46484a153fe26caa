/*
 * Wraps text in terminal colour codes when colour is on, and otherwise returns it unchanged. Init
 * takes the decision from the environment and standard output and stores it in one shared flag,
 * which the colour functions read through wrap. Call it before printing: the flag starts as off.
 */
#include "color/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orvane::color {
namespace {

// Set once at start-up, read by every worker afterwards.
std::atomic<bool> enabled{false};

std::string wrap(std::string_view open, std::string_view close, std::string_view text) {
  // Relaxed order is enough because the flag stands alone and no other data is published through
  // it.
  if (!enabled.load(std::memory_order_relaxed)) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

}  // namespace

bool Decide(const char* noColor, const char* term, bool stdoutIsTerminal) {
  // An empty NO_COLOR counts as not set; any other value, even "0", turns colour off.
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdoutIsTerminal;
}

void Init() { SetEnabled(Decide(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1)); }

void SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

bool Enabled() { return enabled.load(std::memory_order_relaxed); }

// The closing code resets all attributes, so text that follows a coloured piece nested inside
// another loses the outer colour.
std::string Red(std::string_view t) { return wrap("\x1b[31m", "\x1b[0m", t); }
std::string Green(std::string_view t) { return wrap("\x1b[32m", "\x1b[0m", t); }
std::string Yellow(std::string_view t) { return wrap("\x1b[33m", "\x1b[0m", t); }
std::string Blue(std::string_view t) { return wrap("\x1b[34m", "\x1b[0m", t); }
std::string Magenta(std::string_view t) { return wrap("\x1b[35m", "\x1b[0m", t); }
std::string Cyan(std::string_view t) { return wrap("\x1b[36m", "\x1b[0m", t); }
std::string White(std::string_view t) { return wrap("\x1b[37m", "\x1b[0m", t); }
std::string BoldRed(std::string_view t) { return wrap("\x1b[31;1m", "\x1b[0;22m", t); }
std::string BoldGreen(std::string_view t) { return wrap("\x1b[32;1m", "\x1b[0;22m", t); }
std::string BoldWhite(std::string_view t) { return wrap("\x1b[37;1m", "\x1b[0;22m", t); }

}  // namespace orvane::color
