/*
 * Turns a finished run's record and plan into the text of the results file. ResultsJSON builds the
 * whole document in memory, taking parameters from the plan and one object per host from the
 * record, then dumps it once. The small helpers above it each produce one value, so times,
 * durations and parameters are written the same way wherever they occur. The JSON type keeps
 * insertion order, so the order of the code is the order of the keys.
 */
#include "reporter/internal/report_text.h"
#include "reporter/run_record.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/host_text.h"
#include "settings/settings.h"

namespace orvane::reporter {
namespace {

using Json = nlohmann::ordered_json;

int64_t millis(std::chrono::nanoseconds d) {
  // Rounds to the nearest millisecond, with ties going to the even one: 1.5 ms gives 2 and 2.5 ms
  // also gives 2.
  return std::chrono::round<std::chrono::milliseconds>(d).count();
}

Json timeValue(const std::optional<WallClock::time_point>& t) {
  if (!t) return nullptr;
  return internal::formatRFC3339(*t);
}

Json parameterValue(const ParameterValue& v) {
  // The alternative held picks the JSON type, so an option not given becomes null and a list
  // becomes an array, even when empty.
  return std::visit([](const auto& x) -> Json { return Json(x); }, v);
}

Json summary(const RunRecord& r) {
  return Json{{"total", r.Total},
              {"success", r.Counts.Success},
              {"failed", r.Counts.Failed},
              {"completed", r.Counts.Completed},
              {"cancelled", r.Counts.Cancelled}};
}

// A collect run names each host's IDs "ids"; an apply run, "matched_ids".
Json hostValue(const HostRecord& h, bool collects) {
  // An empty stage becomes null, which sets a host that reached no stage apart from one with a
  // stage name.
  Json host{{"ip", h.IP},
            {"status", h.Status},
            {"reason", base::CapForJSON(h.Reason)},
            {"stage", h.Stage.empty() ? Json(nullptr) : Json(h.Stage)},
            {"duration_ms", millis(h.Duration)}};
  host[collects ? "ids" : "matched_ids"] = h.IDs;
  // Named only where the host went through a jump host.
  if (!h.Bastion.empty()) host["bastion"] = h.Bastion;
  // Apply runs only: where a key may have reached the host unconfirmed.
  if (!collects) host["licence_may_be_applied"] = h.LicenceMayBeApplied;
  return host;
}

}  // namespace

std::string ResultsJSON(const ResultsDocument& doc) {
  const RunRecord& r = doc.Record;
  Json params = Json::object();
  for (const auto& [key, value] : PlanParameters(doc.Plan)) params[key] = parameterValue(value);
  const bool collects = std::holds_alternative<CollectPlan>(doc.Plan.Part);
  Json hosts = Json::array();
  for (const auto& h : r.Hosts) hosts.push_back(hostValue(h, collects));
  Json out{{"schema", kResultsSchema},
           {"version", settings::Version},
           {"command", CommandName(doc.Plan)},
           {"operation", r.Operation},
           {"start_time", timeValue(r.Start)},
           {"end_time", timeValue(r.End)},
           {"duration_ms", millis(r.Duration)},
           {"parameters", std::move(params)},
           {"summary", summary(r)},
           {"hosts", std::move(hosts)}};
  // Without a list the key is left out; an empty list still writes [], meaning that no row was
  // left over.
  if (doc.UnusedLicenseRows) {
    Json unused = Json::array();
    for (const UnusedLicenseRow& row : *doc.UnusedLicenseRows)
      unused.push_back(Json{{"row", row.Row}, {"id", base::CapForJSON(row.ID)}});
    out["unused_license_rows"] = std::move(unused);
  }
  // With the default error handler, dump would throw on invalid UTF-8 and the whole document would
  // be lost.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace internal {

std::string formatRFC3339(WallClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so a time before the epoch needs a borrow: -1 ms gives 0 s and
  // -1, which becomes -1 s and 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  // Minutes east of UTC. The sign is taken off first so that both parts print as positive numbers:
  // -12600 s gives -210, then "-03:30".
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}.{:03d}{}{:02d}:{:02d}", head, frac, sign, offset / 60, offset % 60);
}

}  // namespace internal

}  // namespace orvane::reporter
