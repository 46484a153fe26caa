/*
 * Holds the checks a fleet command makes before it contacts a host, and the saving of its report
 * afterwards. loadCheckedInventory parses the inventory, prints warnings and stops at the first
 * real problem; its neighbours check the output file, the records folders and the run lock. These
 * log a failure, print it through printError and hand back nothing or false, while saveReport only
 * warns and carries on. The folder check, the lock and the report path all use reports/, so the
 * folder must be in place before the lock is taken.
 */
#include "cli/internal/utils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "cli/internal/console.h"
#include "cli/internal/exit_codes.h"
#include "cli/internal/interrupt.h"
#include "color/color.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "ssh/ssh.h"
#include "workflow/workflow.h"

namespace orvane::cli::internal {
namespace {

// localtime_r fills the caller's own struct, where localtime would share a static one between
// threads.
std::tm localTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Full text of a clock reading: local date and time with nanoseconds, the
// numeric offset and the zone abbreviation.
std::string clockText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // One nanosecond count is split in two: 1700000000000000005 gives 1700000000 seconds and a
  // remainder of 5, printed as "000000005". The padding to nine digits keeps the fraction's place
  // value.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm = localTm(secs);
  char head[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:09d} {}", head, ns % 1'000'000'000, zone);
}

// An inventory that holds a password should be private to its owner, as
// OpenSSH asks of a key file; the run goes on either way.
void warnIfReadableByOthers(const std::string& path, const std::string& shown,
                            const config::Configuration& configs) {
  if (!configs.FileSetsPassword) return;
  struct stat st {};
  // A file that cannot be examined passes without a warning, since this check never stops the run.
  // Only the read bits of group and others count: 0640 warns, 0600 does not.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  // The mask drops the file type bits, so a regular file's 0100644 is shown as "0644", the form
  // chmod takes.
  std::string mode = fmt::format("{:04o}", st.st_mode & 07777);
  log::Instance().Warn("Inventory file with ssh_password is readable by others",
                       {{"path", shown}, {"mode", mode}});
  Println(color::Yellow(fmt::format(
      "Warning: {} contains ssh_password and is readable by group or others (mode {}); run: chmod 600 {}",
      shown, mode, shown)));
}

// OpenSSH refuses a private key that others can read; the run still uses
// it, but says so once for each such file.
void warnIfKeysReadableByOthers(const config::Configuration& configs) {
  // insert doubles as the test for a new path, so fifty hosts sharing one key file give one
  // warning. Paths are compared as text: two spellings of the same file are both checked.
  std::set<std::string> seen;
  for (const auto& [ip, host] : configs.Hosts) {
    // With an agent, ssh_key is a public key file.
    if (host.SSHKey.empty() || host.UsesAgent() || !seen.insert(host.SSHKey).second) continue;
    struct stat st {};
    if (::stat(host.SSHKey.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) continue;
    const std::string mode = fmt::format("{:04o}", st.st_mode & 07777);
    const std::string path = base::EscapeHostText(host.SSHKey);
    log::Instance().Warn("Private key file is readable by others", {{"path", path}, {"mode", mode}});
    Println(
        color::Yellow(fmt::format("Warning: private key {} is readable by group or others (mode {}), which "
                                  "OpenSSH refuses; run: chmod 600 {}",
                                  path, mode, path)));
  }
}

// Calls `each` for the first kMaxWarningsOfAKind items, then `rest` with the
// number of the others, if any: a generated file gets a screenful, then a
// count.
template <typename T, typename Each, typename Rest>
void warnCapped(const std::vector<T>& items, const Each& each, const Rest& rest) {
  const size_t shown = std::min(items.size(), config::kMaxWarningsOfAKind);
  for (size_t i = 0; i < shown; ++i) each(items[i]);
  // With three items over the cap, rest is called once with 3; at the cap or below it is not
  // called, so no "0 more" line appears.
  if (items.size() > shown) rest(static_cast<int64_t>(items.size() - shown));
}

// Lines of the known-hosts file that are not entries are skipped, as OpenSSH
// skips them; each is named once, so that a broken line is mended, and a
// generated file gets a screenful, then a count.
void warnSkippedKnownHosts(const config::Configuration& configs) {
  auto path = configs.KnownHostsPath();
  if (!path) return;
  // The file is loaded here only to learn which lines were skipped. If it cannot be loaded, this
  // function has nothing to list and leaves without a word.
  auto known = ssh::KnownHosts::Load(*path);
  if (!known) return;
  const std::string shown = base::EscapeHostText(*path, SIZE_MAX);
  warnCapped(
      known->Skipped(),
      [&](const ssh::KnownHosts::SkippedLine& skipped) {
        log::Instance().Warn(
            "Known hosts line skipped",
            {{"path", shown}, {"line", static_cast<int64_t>(skipped.line)}, {"why", skipped.why}});
        // A skipped line may still have an effect: a revocation that ssh ignores is applied here,
        // and the text must say so, or the operator would take the key for accepted.
        Println(color::Yellow(fmt::format("Warning: {} line {}: {}; {}", shown, skipped.line, skipped.why,
                                          skipped.revocationApplied
                                              ? "ssh skips this revocation, and it is applied all the same"
                                              : "the line is skipped")));
      },
      [&](int64_t more) {
        log::Instance().Warn("More known hosts lines skipped", {{"path", shown}, {"count", more}});
        Println(color::Yellow(fmt::format("Warning: {}: … and {} more lines are skipped", shown, more)));
      });
}

// Keys the inventory holds that nothing reads: one yellow line each, so a
// misspelt key is seen even when it is not close enough to be refused.
void warnUnknownKeys(const std::string& path, const config::Configuration& configs) {
  warnCapped(
      configs.UnknownKeys,
      [&](const config::UnknownKey& unknown) {
        // The path was already escaped by the caller, but the key comes straight from the
        // inventory and is escaped here, once for both the log and the console.
        const std::string key = base::EscapeHostText(unknown.Key);
        log::Instance().Warn("Unknown inventory key ignored",
                             {{"path", path}, {"line", static_cast<int64_t>(unknown.Line)}, {"key", key}});
        Println(color::Yellow(
            fmt::format("Warning: {} line {}: unknown key \"{}\" is ignored", path, unknown.Line, key)));
      },
      [&](int64_t more) {
        log::Instance().Warn("More unknown inventory keys ignored", {{"path", path}, {"count", more}});
        Println(
            color::Yellow(fmt::format("Warning: {}: … and {} more unknown keys are ignored", path, more)));
      });
}

// An address in two include entries takes the later entry whole, the
// earlier one's port and user included; say so for each pair of entries.
void warnOverlappingEntries(const std::string& path, const config::Configuration& configs) {
  warnCapped(
      configs.Overlaps,
      [&](const config::EntryOverlap& o) {
        log::Instance().Warn("Include entries overlap", {{"path", path},
                                                         {"line", static_cast<int64_t>(o.EarlierLine)},
                                                         {"later_line", static_cast<int64_t>(o.LaterLine)},
                                                         {"addresses", o.Addresses}});
        Println(color::Yellow(fmt::format(
            "Warning: {}: {} {} in both the include entries at lines {} and {}; {} the settings of line {} "
            "only, as the later entry wins whole",
            path, o.Addresses, o.Addresses == 1 ? "address is" : "addresses are", o.EarlierLine, o.LaterLine,
            o.Addresses == 1 ? "it takes" : "they take", o.LaterLine)));
      },
      [&](int64_t more) {
        log::Instance().Warn("More include entries overlap", {{"path", path}, {"count", more}});
        Println(color::Yellow(
            fmt::format("Warning: {}: … and {} more pairs of include entries overlap", path, more)));
      });
}

}  // namespace

void printError(std::string_view message) {
  // The whole message is escaped here, so callers pass raw text; escaping a part beforehand could
  // escape it twice.
  Println(color::Red(fmt::format("Error: {}", base::EscapeHostText(message, SIZE_MAX))));
}

std::vector<base::ProtectedFile> operatorFiles(const std::string& inventory, const std::string& limit,
                                               const config::Configuration& configs) {
  std::vector<base::ProtectedFile> files = {{inventory, "inventory"}};
  // Only the "@" form names a file: "@hosts.txt" protects "hosts.txt", while an inline list adds
  // nothing.
  if (limit.starts_with('@')) files.push_back({limit.substr(1), "--limit file"});
  std::set<std::string> seen;
  auto add = [&](const std::string& path, const char* key) {
    // Empty settings are passed over and a path is added once, under the key that named it first.
    // The set covers the files named in the inventory; the inventory itself and the limit file are
    // added outside it.
    if (!path.empty() && seen.insert(path).second) files.push_back({path, fmt::format("{} file", key)});
  };
  if (auto knownHosts = configs.KnownHostsPath()) add(*knownHosts, "ssh_known_hosts");
  auto addSettings = [&](const config::SSHConfig& ssh, const config::TLSConfig& tls) {
    add(ssh.SSHKey, "ssh_key");
    add(tls.TLSCa, "tls_ca");
    add(tls.TLSCrt, "tls_crt");
    add(tls.TLSKey, "tls_key");
  };
  // The configuration serves as both the SSH and the TLS settings, hence the same argument twice.
  // Global settings go first, then those of the hosts, which may name other files.
  addSettings(configs, configs);
  for (const auto& [ip, host] : configs.Hosts) addSettings(host, host);
  return files;
}

std::optional<base::OutputFile> openOutputFile(const std::string& path,
                                               const std::vector<base::ProtectedFile>& inputs) {
  auto output = base::OutputFile::Open(path, inputs);
  // Ownership moves to the caller, which must keep the object until the final write: it may hold a
  // pipe or device open.
  if (output) return std::move(output).value();
  log::Instance().Error("Output file cannot be written", {{"error", output.error()}, {"path", path}});
  printError(output.error().message());
  return std::nullopt;
}

bool checkRecordsFolders(bool create) {
  for (const char* dir : {kReportsDir, kLogsDir}) {
    // A base::Status works the other way round from a base::Result: here a value means failure,
    // and an empty one means the folder passed. The first bad folder ends the loop, so one problem
    // is reported at a time.
    auto err = base::CheckRecordsFolder(dir, create);
    if (!err) continue;
    log::Instance().Error("Run records cannot be written", {{"error", *err}});
    printError(fmt::format("cannot keep the run's records: {}", err->message()));
    return false;
  }
  return true;
}

std::optional<base::Fd> lockWorkingFolder() {
  // Passed to LockFile to receive the process that holds the lock. Zero after a failure means no
  // holder is known, and the general message is used instead of one naming a process.
  pid_t holder = 0;
  auto lock = base::LockFile(fmt::format("{}/.run.lock", kReportsDir), holder);
  // The descriptor is the lock, so the caller must keep it for the whole run; letting it go early
  // would admit a second run.
  if (lock) return std::move(lock).value();
  if (holder != 0) {
    log::Instance().Error("Another run is using this folder", {{"pid", static_cast<int64_t>(holder)}});
    printError(fmt::format(
        "another run (process {}) is working from this folder; two runs at once replace each other's "
        "host tokens, so wait for it to end",
        holder));
  } else {
    log::Instance().Error("Run lock cannot be taken", {{"error", lock.error()}});
    printError(fmt::format("cannot take the run lock: {}", lock.error().message()));
  }
  return std::nullopt;
}

base::Result<std::string> generateReportPath(std::string_view baseDir, std::string_view actName,
                                             const Clock& now) {
  // The folder is made before it is checked, so that a first run in a new place does not fail on a
  // missing folder.
  if (auto err = base::MkdirAll(std::string(baseDir)); err)
    return base::Wrap("failed to create reports directory", *err);
  if (auto err = base::CheckRecordsFolder(std::string(baseDir)); err) return *err;
  auto first = now();
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(first));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  // The clock is read a second time for the hash. Eight of the 64 hex digits keep the name short,
  // and they tell apart two reports whose stamps show the same second.
  std::string hash = crypto::SHA256Hex(clockText(now())).substr(0, 8);
  std::string name = fmt::format("{}_{}_{}.txt", stamp, actName, hash);
  // The path is tidied as text only, without touching the disk: "./reports/x.txt" becomes
  // "reports/x.txt".
  return (std::filesystem::path(baseDir) / name).lexically_normal().string();
}

bool isFlagProvided(const CLI::App& cmd, std::string_view longName) {
  const CLI::Option* opt = cmd.get_option_no_throw("--" + std::string(longName));
  // The count is of values given, so an option passed with an empty value is still seen. An
  // unknown name gives a null pointer rather than an exception, and so false.
  return opt != nullptr && opt->count() > 0;
}

int flagErrorHandler(const CLI::App&, const CLI::Error& err) {
  printError(err.what());
  return ExitInvalidInput;
}

namespace {

void warnUnusedBastions(const std::string& shown, const config::Configuration& configs) {
  for (const std::string& name : configs.UnusedBastions) {
    Println(color::Yellow(fmt::format(
        "Warning: {}: the bastion {} is defined in ssh_bastions, and neither ssh_bastion nor any include "
        "entry names it",
        shown, name)));
  }
}

// Descriptors a run may hold at once: a few of its own, and for each host a
// connection, or two behind a bastion (the forwarded channel's socket pair,
// and for an HTTPS call the relay's); the soft limit is raised to fit when
// the hard one allows.
base::Status checkDescriptorBudget(const config::Configuration& configs) {
  constexpr rlim_t kOwn = 64;
  // One bastion in use makes the budget count three descriptors for every host, even those reached
  // directly, so the estimate errs on the high side.
  const rlim_t perHost = configs.UsedBastions().empty() ? 1 : 3;
  // For 200 hosts this is 64 + 200 = 264 without a bastion, and 64 + 600 = 664 with one.
  const rlim_t need = kOwn + perHost * static_cast<rlim_t>(configs.Hosts.size());
  rlimit limit{};
  // If the limit cannot be read, the run goes ahead: this check refuses only on a limit it knows
  // to be too low.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= need) return std::nullopt;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= need) {
    // Only the soft limit changes, and only up to the hard one, which an ordinary user may do. It
    // holds for the whole process from here on.
    limit.rlim_cur = need;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return std::nullopt;
  }
  return base::Error(fmt::format(
      "the run needs {} file descriptors for its {} hosts, and the limit is {} (ulimit -n); raise it", need,
      configs.Hosts.size(), limit.rlim_cur));
}

}  // namespace

std::optional<config::Configuration> loadCheckedInventory(const std::string& path,
                                                          const config::HostLimit* limit) {
  auto configs = config::ParseConfigureFromPath(path, limit);
  if (!configs) {
    // A limit that matches no host is the fault of the option, not of the file, so it is logged
    // with the list. limit is dereferenced without a test: the parser must give this error only
    // when a limit was passed.
    if (base::Is(configs.error(), config::errLimitMatchesNothing)) {
      log::Instance().Error("Invalid host limit",
                            {{"error", configs.error()}, {"limit", base::EscapeHostText(limit->Given)}});
    } else {
      log::Instance().Error("Failed to read config yaml file", {{"path", path}});
    }
    printError(configs.error().message());
    return std::nullopt;
  }
  // The path is the operator's argument; it is shown escaped.
  const std::string shown = base::EscapeHostText(path, SIZE_MAX);
  // The warnings come before the pre-check, so the operator sees them even when the inventory is
  // then refused; a misspelt key may be the very cause.
  warnUnknownKeys(shown, *configs);
  warnOverlappingEntries(shown, *configs);
  // Takes both forms of the path: the raw one to examine the file, the escaped one to show.
  warnIfReadableByOthers(path, shown, *configs);
  warnIfKeysReadableByOthers(*configs);
  warnUnusedBastions(shown, *configs);
  base::Status problem = configs->PreCheck();
  // Each later check runs only while no problem is found, so the first one is the one reported.
  // The agents come last, after the checks of the settings and of the descriptor limit, as they
  // have to be contacted.
  if (!problem) problem = checkDescriptorBudget(*configs);
  if (!problem) {
    // The agents, asked for their keys once, stay open for the run.
    if (auto agents = workflow::CheckAgents(*configs, InterruptContext()); !agents) problem = agents.error();
  }
  if (problem) {
    log::Instance().Error("Configuration pre-check failed", {{"error", *problem}});
    printError(fmt::format("Configuration pre-check failed: {}", problem->message()));
    return std::nullopt;
  }
  // Left until the checks have passed, so a refused inventory is not followed by a list of
  // known-hosts lines.
  warnSkippedKnownHosts(*configs);
  // A value here is the text of the warning. The run is still allowed, as the deadline may never
  // be reached.
  if (auto risk = workflow::DeadlineRisk(*configs)) {
    log::Instance().Warn("One host can outlast the run's deadline", {{"warning", *risk}});
    Println(color::Yellow(fmt::format("Warning: {}", *risk)));
  }
  return std::move(configs).value();
}

std::string saveReport(std::string_view actName, std::string_view report, bool logWriteFailure) {
  std::string path;
  if (auto generated = generateReportPath(kReportsDir, actName)) {
    path = generated.value();
  } else {
    log::Instance().Error("Failed to generate report path", {{"error", generated.error()}});
    Println(color::Yellow(fmt::format("Warning: Failed to generate report path, using default: {}",
                                      generated.error().message())));
    // A plain file in the working folder, so that a finished run still gets its report when no
    // name can be made under reports/. A later run that falls back too replaces it.
    path = "report.txt";
  }
  if (auto err = base::WriteFileAtomic(path, report); err) {
    // The flag governs the log entry only; the console warning is printed either way.
    if (logWriteFailure)
      log::Instance().Error("Failed to write report file", {{"error", *err}, {"path", path}});
    Println(color::Yellow(fmt::format("Warning: Failed to write report to {}: {}", path, err->message())));
    // The path is returned even though the write failed, so the caller still has a name from which
    // to derive the results file.
    return path;
  }
  Println("");
  Println(fmt::format("Report saved to: {}", path));
  return path;
}

}  // namespace orvane::cli::internal
