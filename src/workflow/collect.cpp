/*
 * Reads the GPUs of the hosts through their API and picks the ones whose identifiers go into the
 * results. A host first gets its token, then one stage fetches the list and passes it to a
 * selection function that touches no shared state and returns either the chosen GPUs or a reason
 * for failure. The entry point runs this flow over the hosts, then reshapes the results into plain
 * hardware lists and copies the identifiers into the run's record.
 */
#include "workflow/internal/collect.h"

#include <algorithm>
#include <map>
#include <typeinfo>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"
#include "log/log.h"
#include "workflow/internal/device_mapping.h"
#include "workflow/internal/driver.h"
#include "workflow/internal/gpu_stage.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

// Upper-case digits without padding: 171 becomes "0xAB". An allowed ID written as "0x00AB"
// therefore does not match it.
std::string deviceIDText(uint32_t pciDeviceId) { return fmt::format("0x{:X}", pciDeviceId); }

namespace {

// The most of one GPU name shown in a list of them, so that a full list of
// names stays within a line's bound.
constexpr size_t kMaxListedNameBytes = 128;

}  // namespace

// The checks run in a fixed order: supported model, usable identifier, allowed device IDs, slot.
// As identifiers are checked before the two filters, a supported GPU that the filters would have
// skipped can still fail the host. When only one GPU is wanted the loop stops at it, so later GPUs
// are neither checked nor reported as unsupported.
GPUSelection selectGPUs(std::vector<api::gpuInfo> gpus, const GPUSelectionParams& params,
                        const std::string& hostIP) {
  // GPUs on one bus keep the order the service listed them in.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const api::gpuInfo& a, const api::gpuInfo& b) { return a.PciBus < b.PciBus; });
  // Both sides are upper-cased before they are compared, so " 0xab " and "0xAB" both end up as
  // "0XAB".
  std::vector<std::string> allowed;
  allowed.reserve(params.allowedDeviceIDs.size());
  for (const auto& id : params.allowedDeviceIDs) allowed.push_back(base::ToUpper(base::TrimSpace(id)));

  GPUSelection sel;
  for (const auto& gpu : gpus) {
    std::string deviceID = deviceIDText(gpu.PciDeviceId);
    if (!isDeviceIDSupported(deviceID)) {
      sel.unsupported.push_back(fmt::format(
          "{} (Device ID: {}, Bus: {})", base::CapText(base::EscapeHostText(gpu.Name), kMaxListedNameBytes),
          deviceID, gpu.PciBus));
      continue;
    }
    std::string uuid = gpu.Uuid.value_or("");
    std::string serial = gpu.Serial.value_or("");
    // Any preference other than "uuid" means the serial. Either way the other identifier is the
    // fallback, so the result is empty only if both are.
    std::string id =
        params.preferredIDType == "uuid" ? (uuid.empty() ? serial : uuid) : (serial.empty() ? uuid : serial);
    if (id.empty()) {
      // Selection is all or nothing: GPUs taken earlier are dropped. Clearing reportUnsupported
      // also keeps the stage from logging its warning for this host.
      sel.taken.clear();
      sel.failure = "failed to get GPUs info: both serial and UUID are empty";
      sel.reportUnsupported = false;
      return sel;
    }
    if (!base::IsUsableIdentifier(id)) {
      sel.taken.clear();
      sel.failure = unusableIdentifierReason(gpu.PciBus, id);
      sel.reportUnsupported = false;
      return sel;
    }
    if (!allowed.empty()) {
      std::string upper = base::ToUpper(deviceID);
      if (std::find(allowed.begin(), allowed.end(), upper) == allowed.end()) continue;
    }
    // Values below 1 mean no slot filter, so a GPU on bus 0 cannot be picked by slot.
    if (params.slotIndex >= 1 && static_cast<int64_t>(gpu.PciBus) != params.slotIndex) continue;
    sel.taken.push_back(HostHardwareInfo{id, gpu.Name, hostIP, deviceID});
    // A slot filter ends the search at its first hit even when all GPUs are selected. With GPUs on
    // buses 3, 1 and 1 and slot 1, sorting puts the two on bus 1 first, and only the one the
    // service listed earlier is taken.
    if (params.slotIndex >= 1 || !params.selectAllGpus) break;
  }

  // The most specific filter names the reason. With slot 5 and a list of allowed IDs both set, the
  // message speaks of the slot; unsupported GPUs are mentioned only when neither filter was given.
  if (sel.taken.empty()) {
    if (params.slotIndex >= 1) {
      sel.failure = fmt::format("no GPU found at PCIe Bus ID {} (after filtering)", params.slotIndex);
    } else if (!params.allowedDeviceIDs.empty()) {
      sel.failure = "no GPU matching the specified model name(s) found on this host";
    } else if (!sel.unsupported.empty()) {
      sel.failure = fmt::format("no supported GPU found on this host. Found {} unsupported GPU(s): {}",
                                sel.unsupported.size(), base::JoinListed(sel.unsupported, ", "));
    } else {
      sel.failure = "no GPU found on this host";
    }
  }
  return sel;
}

namespace {

using Exec = flow::Execution<CollectHardwareInfoReq>;

void selectGPUsStage(const GPUSelectionParams& params, const FleetSSHSettings& fleet,
                     const base::Context& ctx, Exec* exec) {
  const config::InventoryHost& host = *exec->Request.Host;
  auto gpus = fetchGPUs(RouteContext(ctx, host, fleet), exec, apiHandlerFor(host, fleet));
  if (!gpus) return;
  auto sel = selectGPUs(std::move(*gpus), params, host.IP);
  // The warning does not depend on failure: a host that yields a supported GPU still logs the
  // unsupported ones seen on the way.
  if (sel.reportUnsupported && !sel.unsupported.empty()) {
    log::Instance().Warn("Found unsupported GPU(s) on host",
                         {{"ip", host.IP},
                          {"unsupported_gpus", base::ListedEntries(sel.unsupported)},
                          {"supported_models", SupportedModelNames()}});
  }
  if (!sel.failure.empty()) {
    exec->MarkFailed(std::move(sel.failure));
    return;
  }
  exec->Set(kCollectHardwareInfoKey, std::move(sel.taken));
}

}  // namespace

// The selection settings are gathered once and copied into the stage, so the flow does not depend
// on the caller's arguments staying alive.
flow::StageFlow<CollectHardwareInfoReq, CollectHardwareInfoData> newCollectHardwareInfoFlow(
    bool selectAllGpus, std::vector<std::string> allowedDeviceIDs, int64_t slotIndex,
    PreferredIDType preferredIDType, const FleetSSHSettings& fleet) {
  GPUSelectionParams params{selectAllGpus, std::move(allowedDeviceIDs), slotIndex,
                            std::move(preferredIDType)};
  auto stageFlow = flow::NewStageFlow<CollectHardwareInfoReq, CollectHardwareInfoData>();
  stageFlow.AddStage(NewHostTokenStage<CollectHardwareInfoReq>(fleet))
      .AddStage(flow::Stage<CollectHardwareInfoReq>{kGPUStageName,
                                                    [params, fleet](const base::Context& ctx, Exec* exec) {
                                                      selectGPUsStage(params, fleet, ctx, exec);
                                                    }})
      .WithFinal([](const base::Context&, Exec* exec) {
        CollectHardwareInfoData data;
        // A failed host may have no stored list, and requiring it would break the rule that the
        // key exists. It returns empty data instead, with no address.
        if (!exec->IsSuccess() && !exec->IsCompleted()) return data;
        data.IP = exec->Request.IP;
        data.HWInfoList = exec->Require(kCollectHardwareInfoKey);
        return data;
      });
  return stageFlow;
}

// The four selection lines are always printed, defaults included, while the timeout, host count,
// limit and bastions appear only when set.
std::string CollectHardwareMetadata::Format() const {
  std::string out = "Operation Parameters:\n";
  // The same words as a dry run's plan (reporter::PlanFacts).
  out += fmt::format("  GPU Selection: {}\n", reporter::GPUSelectionText(SelectAllGpus));
  out += fmt::format("  Slot Filter: {}\n", reporter::SlotFilterText(SlotIndex));
  out += fmt::format("  Model Filter: {}\n", reporter::ModelFilterText(ModelNames));
  out += PreferredIDType.empty() ? "  Preferred ID: serial (default)\n"
                                 : fmt::format("  Preferred ID: {}\n", PreferredIDType);
  if (Timeout.count() > 0) out += fmt::format("  Timeout: {}\n", base::FormatDuration(Timeout));
  if (TotalHosts > 0) out += fmt::format("  Total Hosts: {}\n", TotalHosts);
  if (!Limit.empty()) out += fmt::format("  Limit: {}\n", Limit);
  for (const std::string& bastion : Bastions) out += fmt::format("  Bastion: {}\n", bastion);
  return out;
}

// The plan must hold a CollectPlan, or std::get throws. Bastions are left for the caller to fill
// in.
CollectHardwareMetadata collectHardwareMetadata(const reporter::RunPlan& plan, int64_t totalHosts) {
  const auto& collect = std::get<reporter::CollectPlan>(plan.Part);
  CollectHardwareMetadata m;
  m.SelectAllGpus = collect.SelectAllGpus;
  m.ModelNames = collect.ModelNames;
  m.SlotIndex = collect.SlotIndex;
  m.PreferredIDType = collect.PreferredIDType;
  m.Timeout = runTimeout(plan.OperationTimeout);
  m.TotalHosts = totalHosts;
  m.Limit = plan.Limit.value_or("");
  return m;
}

}  // namespace orvane::workflow::internal

namespace orvane::workflow {

using namespace internal;

WorkflowOutcome<std::vector<HostHardwareInfo>> CollectHardwareInfo(
    const base::Context& parent, const config::Configuration& configs, const reporter::RunPlan& plan,
    const std::vector<std::string>& allowedDeviceIDs) {
  const auto& collect = std::get<reporter::CollectPlan>(plan.Part);
  auto requests = hostRequests<CollectHardwareInfoReq>(configs);
  // The filter works on the device IDs passed in by the caller; the plan's model names serve only
  // for display in the metadata.
  auto stageFlow = newCollectHardwareInfoFlow(collect.SelectAllGpus, allowedDeviceIDs, collect.SlotIndex,
                                              collect.PreferredIDType, fleetSSHSettings(configs));
  auto metadata = std::make_shared<CollectHardwareMetadata>(
      collectHardwareMetadata(plan, static_cast<int64_t>(requests.size())));
  metadata->Bastions = BastionLines(configs);

  RunSettings settings;
  settings.operationName = "Collect Hardware Information";
  settings.metadata = metadata;
  settings.failFast = true;
  settings.abortMessage = kAbortMessage;
  settings.operationTimeout = configs.OperationTimeout;
  settings.poolSize = poolSizeOf(plan);
  auto run = runWorkflow(parent, std::move(stageFlow), requests, settings);

  WorkflowOutcome<std::vector<HostHardwareInfo>> out;
  out.report = std::move(run.report);
  out.record = std::move(run.record);
  out.err = std::move(run.err);
  out.results.reserve(run.results.size());
  std::map<std::string, std::vector<std::string>> ids;
  for (auto& r : run.results) {
    // The identifiers are copied out before the list is moved into the converted result below; the
    // other way round, the record would get none. Failed hosts have an empty list and so add no
    // entry.
    for (const auto& info : r.Data.HWInfoList) ids[r.Data.IP].push_back(info.Serial);
    flow::Result<std::vector<HostHardwareInfo>> converted;
    converted.Status = r.Status;
    converted.Reason = r.Reason;
    converted.Data = std::move(r.Data.HWInfoList);
    out.results.push_back(std::move(converted));
  }
  out.record.SetIDs(ids);
  out.record.SetBastions(BastionsByHost(configs));
  return out;
}

}  // namespace orvane::workflow
