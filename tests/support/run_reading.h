#pragma once

// What the end-to-end tests read from a run: console host lines, reports,
// logs, and the processes of the machine.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvane::testsupport {

class Fleet;

struct HostLine {
  std::string status;  // "OK", "FAILED", "CANCELLED", "COMPLETED"
  std::string reason;  // empty for the short forms
};
// stage name -> host -> its line in that stage.
using HostLines = std::map<std::string, std::map<std::string, HostLine>>;

// Reads " - <ip>: STATUS[ - reason]" lines under each "TASK [<stage>]" line.
HostLines ParseHostLines(const std::string& stdoutText);
std::optional<HostLine> FindHostLine(const HostLines& lines, const std::string& stage,
                                     const std::string& host);

// One host's expected end: its line in `stage` has `status` and exactly
// `reason`.
struct HostExpect {
  int host;
  const char* fault;
  const char* stage;
  const char* status;
  std::string reason;
};

// Adds a test failure for each row whose host line (host n of the fleet's
// address prefix) is missing or differs.
void ExpectHostLines(const Fleet* fleet, const HostLines& lines, const std::vector<HostExpect>& rows);

// A fleet command run in `work`, with the texts of the report and of the
// results file it saved (empty when it saved none).
struct CommandRun {
  RunOutput out;
  std::string report;
  std::string results;
};
CommandRun RunSavingReport(const std::vector<std::string>& args, const std::string& work,
                           std::chrono::seconds timeout = std::chrono::seconds(120));

// Lines that begin with the prefix.
int CountLines(const std::string& text, const std::string& prefix);
// Places where `part` stands in the text, not overlapping.
size_t CountOf(const std::string& text, const std::string& part);

// Paths of the reports (.txt) in <work>/reports whose name holds the command.
std::vector<std::string> ReportsWith(const std::string& work, const std::string& command);

// The report's "Duration:" line ("7.199s", "1m2.5s", "850ms") to the nearest
// millisecond; nothing when the report has none.
std::optional<std::chrono::milliseconds> ReportedDuration(const std::string& report);

// A file's text, inflated when it is gzip-compressed (rotated logs).
std::string ReadMaybeGzipped(const std::string& path);

// Pids of the running (not zombie) processes whose executable is `exe`.
std::vector<int> ProcessesRunning(const std::string& exe);

// Pids of the running processes whose real user id is `uid`.
std::vector<int> ProcessesOfUser(uid_t uid);

// A process the fleet recorded in <state>/run/pids ("<kind> <pid> <start>").
struct RecordedProcess {
  pid_t pid;
  std::string startTime;
};
std::optional<RecordedProcess> RecordedPid(const std::string& stateDir, const std::string& kind);
// SIGKILLs it when it is still the recorded process, and waits until it is gone.
void StopRecordedProcess(const RecordedProcess& p);

// Open descriptors and threads of a process, or none when it is gone.
struct ProcUsage {
  int fds = 0;
  int threads = 0;
};
std::optional<ProcUsage> ReadProcUsage(pid_t pid);

}  // namespace orvane::testsupport
