#pragma once

// Runs a program as a child process and collects what it printed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testsupport {

struct RunOutput {
  int exitCode = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  std::string cwd{};
  // Standard output on a pseudo-terminal and TERM=xterm; otherwise a pipe
  // and TERM=dumb. NO_COLOR is never passed on.
  bool terminal = false;
  // Sends SIGINT this long after the start.
  std::optional<std::chrono::milliseconds> interruptAfter{};
  // Sends SIGINT `interruptDelay` after standard output first holds this text.
  std::string interruptOnOutput{};
  std::chrono::milliseconds interruptDelay{0};
  // SIGKILL after this long: a hung child ends the test, not the suite.
  std::chrono::seconds timeout{120};
  // Called with the child's pid right after it started (from the calling
  // thread, before the output is read).
  std::function<void(int pid)> onStarted{};
};

// Runs argv (argv[0] looked up in PATH unless it holds a slash) and waits for
// it. Throws when no child could be started.
RunOutput RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Terminal output as its lines end up on the screen: each line from its
// last carriage return on (a status line erased and written over leaves
// nothing), without colour and other escape sequences.
std::string AsShown(const std::string& terminalText);

// The built orvane-provision program.
const std::string& ProgramPath();

// Runs the built program with the arguments. After a fleet run that saved a
// report, checks that report against the console (CheckRunRecord).
RunOutput RunBinary(const std::vector<std::string>& args, const RunOptions& options = {});

// A fleet run must tell one story: every stage's counts add up to the hosts
// it was offered, the console's host and count lines match the report's
// stage lines, and the summary counts the final status of every host.
// Adds a test failure for each mismatch.
void CheckRunRecord(const std::string& consoleText, const std::string& reportText, int exitCode);

}  // namespace orvane::testsupport
