#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::e2e {

struct RunOutput {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  std::string cwd;
  // Sends SIGINT this long after the start.
  std::optional<std::chrono::milliseconds> interruptAfter;
  // Sends SIGINT `interruptDelay` after standard output first holds this text.
  std::string interruptOnOutput;
  std::chrono::milliseconds interruptDelay{0};
  std::chrono::seconds timeout{120};
  // Called with the child's pid right after it started (from the calling
  // thread, before the output is read).
  std::function<void(int pid)> onStarted;
};

// Runs the program under test with the arguments, stdout and stderr captured
// (so colour is off), and waits for it. After a fleet run that saved a
// report, checks that report against the console (CheckRunRecord).
RunOutput RunBinary(const std::vector<std::string>& args, const RunOptions& options);

// A fleet run must tell one story: every stage's counts add up to the hosts
// it was offered, the console's host and count lines match the report's
// stage lines, and the summary counts the final status of every host.
// Adds a test failure for each mismatch.
void CheckRunRecord(const std::string& consoleText, const std::string& reportText, int exitCode);

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
// The file names directly inside a folder.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace orvane::e2e
