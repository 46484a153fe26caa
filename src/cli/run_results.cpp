/*
 * Writes the files that go beside a run's report and prints the closing advice. saveResults
 * derives both paths from the report's path and returns a hint, which printRetryHint turns into
 * the command line for another run. Write failures are logged and shown as warnings, and the run's
 * outcome is not changed here.
 */
#include "cli/internal/run_results.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/host_text.h"
#include "cli/internal/console.h"
#include "color/color.h"
#include "log/log.h"
#include "ssh/ssh.h"

namespace orvane::cli::internal {
namespace {

// "reports/x.txt" -> "reports/x" + extension.
std::string besideReport(const std::string& reportPath, std::string_view extension) {
  std::string stem = reportPath;
  // The length test comes first because size() - 4 would wrap round on a shorter path. A path
  // without ".txt" is kept whole: "out" gives "out.json".
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".txt") == 0) stem.resize(stem.size() - 4);
  return stem + std::string(extension);
}

bool writeOrWarn(const std::string& path, std::string_view data, std::string_view what) {
  if (auto err = base::WriteFileAtomic(path, data); err) {
    log::Instance().Error("Failed to write run results", {{"error", *err}, {"path", path}});
    Println(color::Yellow(fmt::format("Warning: Failed to write {} to {}: {}", what, path, err->message())));
    return false;
  }
  return true;
}

}  // namespace

std::string resultsPathFor(const std::string& reportPath) { return besideReport(reportPath, ".json"); }

std::optional<RetryHint> saveResults(const std::string& reportPath, const reporter::ResultsDocument& doc) {
  const std::string jsonPath = resultsPathFor(reportPath);
  // The result is ignored on purpose: the retry list is still worth writing when the JSON could
  // not be saved.
  writeOrWarn(jsonPath, reporter::ResultsJSON(doc), "results");
  const auto unfinished = doc.Record.Unfinished();
  if (unfinished.empty()) return std::nullopt;
  const std::string retryPath = besideReport(reportPath, ".retry");
  // No hint is given for a list that was not written, or the operator would be sent to a file that
  // is absent or stale.
  if (!writeOrWarn(retryPath, reporter::RetryFileText(doc.Record), "the retry list")) return std::nullopt;
  return RetryHint{retryPath, unfinished.size()};
}

void printHostKeyAdvice(const reporter::RunRecord& record, const config::Configuration& configs) {
  size_t changed = 0;
  for (const reporter::HostRecord& host : record.Hosts) {
    // Hosts are judged by their recorded reason, so the advice covers the whole run in one line
    // with a count.
    if (ssh::IsChangedHostKeyReason(host.Reason)) ++changed;
  }
  if (changed == 0) return;
  auto file = configs.KnownHostsPath();
  if (!file) return;
  Println(color::Yellow(
      fmt::format("Warning: {}", ssh::ChangedHostKeyAdvice(changed, base::EscapeHostText(*file, SIZE_MAX)))));
}

void printRetryHint(const std::optional<RetryHint>& hint) {
  if (!hint) return;
  Println(color::Yellow(fmt::format("To run again on the {} {} that did not finish: --limit @{}", hint->hosts,
                                    hint->hosts == 1 ? "host" : "hosts", hint->path)));
}

}  // namespace orvane::cli::internal
