#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "config/config.h"

namespace orvane::cli::internal {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The path of a run report: "<baseDir>/YYYYMMDD_HHMMSS_<actName>_<8 hex>.txt",
// creating baseDir (mode 0755, with parents). The hex digits are the start of
// the SHA-256 of a second, nanosecond clock reading, so two names taken within
// one second differ.
base::Result<std::string> generateReportPath(std::string_view baseDir, std::string_view actName,
                                             const Clock& now = std::chrono::system_clock::now);

// Prints the red line "Error: <message>" with every control and hidden
// character of the message escaped: a message quotes paths and arguments,
// which must not drive the operator's terminal.
void printError(std::string_view message);

// True when the option with this long name was given on the command line
// (whatever its value); false when it was not or the command has no such option.
bool isFlagProvided(const CLI::App& cmd, std::string_view longName);

// The fleet commands' reaction to a flag that can't be parsed: the red line
// "Error: <parser message>" on standard output; returns the exit code 2.
int flagErrorHandler(const CLI::App& cmd, const CLI::Error& err);

// Loads, expands (keeping only the hosts of `limit`, when given) and
// pre-checks the inventory. On failure it logs, prints the red error line
// and gives nothing: the command then exits with 2.
std::optional<config::Configuration> loadCheckedInventory(const std::string& path,
                                                          const config::HostLimit* limit = nullptr);

// Checks that the output file can be written before any host is contacted,
// keeping a named pipe or device open for the write at the end (see
// base::OutputFile). On failure it logs, prints the red error line and gives
// nothing: the command then exits with 2.
std::optional<base::OutputFile> openOutputFile(const std::string& path,
                                               const std::vector<base::ProtectedFile>& inputs);

// The files an output must never replace: the inventory, the --limit file
// (`limit` as given, when it begins with "@") and every file the inventory
// names, globally or for a host (ssh_key, ssh_known_hosts, tls_ca, tls_crt,
// tls_key).
std::vector<base::ProtectedFile> operatorFiles(const std::string& inventory, const std::string& limit,
                                               const config::Configuration& configs);

// The folders a run keeps its records in, relative to the working folder.
inline constexpr const char* kReportsDir = "reports";
inline constexpr const char* kLogsDir = "logs";

// Checks, before any host is contacted, that the run can keep its records:
// reports/ and logs/ are folders (not symbolic links) this user can write.
// A dry run (`create` false) creates neither. On failure it logs, prints the
// red error line and returns false: the command then exits with 2.
bool checkRecordsFolders(bool create);

// Takes the working folder's run lock (reports/.run.lock), held by the
// returned descriptor until the process ends, so that two fleet commands in
// one folder never replace each other's host tokens. When another run holds
// it, prints the red error line naming that run's process and gives nothing:
// the command then exits with 2.
std::optional<base::Fd> lockWorkingFolder();

// Saves a run's report under reports/ (falling back to report.txt) and says
// where on the console; failures are warnings only. `logWriteFailure` also
// logs a failed write. Returns the path it wrote to, or tried to.
std::string saveReport(std::string_view actName, std::string_view report, bool logWriteFailure);

}  // namespace orvane::cli::internal
