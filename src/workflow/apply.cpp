/*
 * Applies a licence key to the hosts of a run, taking a host through four stages in a fixed order.
 * The stages hand data on through the host's execution object: the GPU stage stores the API client
 * and the GPU identifiers, the match stage turns those identifiers into one key, and the apply
 * stage sends that key with the stored token. What was matched also goes into one mutex-guarded
 * object shared by the hosts. The entry point wires this up and reads the shared object only after
 * the run has returned.
 */
#include "workflow/internal/apply.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/api.h"
#include "base/host_text.h"
#include "base/text.h"
#include "reporter/run_record.h"
#include "workflow/internal/driver.h"
#include "workflow/internal/gpu_stage.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

namespace {

// One line of the multi-licence reason: the GPU by the identifier the list
// holds for it, or, for a GPU it holds none for, by the kind of identifier
// the list uses; eight asterisks stand for a key, never the key.
std::string multiLicenseLine(const applyLicenseHostHardwareInfo& gpu, bool serialListed, bool uuidListed,
                             bool listUsesUUIDs) {
  // A listed serial always wins here, because the caller passes uuidListed as false in that case.
  // For a GPU with serial S1 and UUID U1, neither listed, the line shows U1 if the list mostly
  // uses UUIDs and S1 otherwise. If the favoured identifier is empty, the other one is shown.
  const bool byUUID =
      uuidListed || (!serialListed && (listUsesUUIDs ? !gpu.UUID.empty() : gpu.Serial.empty()));
  const std::string_view key = serialListed || uuidListed ? "********" : "";
  if (byUUID) return fmt::format("UUID: {}, License: {}", base::EscapeHostText(gpu.UUID), key);
  return fmt::format("Serial: {}, License: {}", base::EscapeHostText(gpu.Serial), key);
}

}  // namespace

// Succeeds only when exactly one GPU of the host is listed. GPUs are counted, not distinct keys,
// so two listed GPUs fail the host even if both rows carry the same key.
LicenseMatch matchLicenses(const std::vector<applyLicenseHostHardwareInfo>& gpus,
                           const config::LicenseMap& licensesMap) {
  // An absent identifier is empty and names no GPU: a licence list row with
  // an empty identifier must not hand its key to every GPU lacking one.
  auto lookup = [&](const std::string& id) { return id.empty() ? licensesMap.end() : licensesMap.find(id); };
  auto listed = [&](const std::string& id) { return lookup(id) != licensesMap.end(); };
  LicenseMatch m;
  int bySerial = 0;
  int byUUID = 0;
  for (const auto& gpu : gpus) {
    // The serial is tried first and the UUID only if that fails, so a GPU listed under both counts
    // once and is recorded by its serial.
    if (auto it = lookup(gpu.Serial); it != licensesMap.end()) {
      m.license = it->second;
      m.identifiers.push_back(gpu.Serial);
      ++bySerial;
    } else if (auto jt = lookup(gpu.UUID); jt != licensesMap.end()) {
      m.license = jt->second;
      m.identifiers.push_back(gpu.UUID);
      ++byUUID;
    }
  }
  // With one GPU found by serial and one by UUID the sum is 2, which is a failure. The tie makes
  // byUUID > bySerial false, so unlisted GPUs in the message are then named by serial where they
  // have one.
  if (bySerial + byUUID == 0) {
    m.failure = "failed to match GPUs info with license";
  } else if (bySerial + byUUID > 1) {
    std::vector<std::string> lines;
    lines.reserve(gpus.size());
    for (const auto& gpu : gpus) {
      const bool serialListed = listed(gpu.Serial);
      lines.push_back(
          multiLicenseLine(gpu, serialListed, !serialListed && listed(gpu.UUID), byUUID > bySerial));
    }
    // By now this holds the key of the last match, so it is emptied to keep a failed result from
    // carrying one. The identifiers stay, since the caller records them for failed hosts too.
    m.license.clear();
    m.failure = "multi licenses detected, please check:\n" + base::JoinListed(lines, "\n");
  }
  return m;
}

// Call this once per host: a second call for the same address would replace its identifiers but
// still raise the host count. The listed set takes both identifiers of every GPU, matched or not.
void MatchedIdentifiers::Record(const std::string& ip, std::vector<std::string> ids,
                                const std::vector<applyLicenseHostHardwareInfo>& gpus) {
  std::lock_guard<std::mutex> lock(mu_);
  byHost_[ip] = std::move(ids);
  ++listed_.Hosts;
  for (const auto& gpu : gpus) {
    for (const std::string* id : {&gpu.Serial, &gpu.UUID}) {
      if (!id->empty()) listed_.IDs.insert(*id);
    }
  }
}

// Returns a copy made under the lock, so the caller can walk it while other hosts are still
// recording.
std::map<std::string, std::vector<std::string>> MatchedIdentifiers::ByHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return byHost_;
}

ListedGPUs MatchedIdentifiers::Listed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listed_;
}

namespace {

using Exec = flow::Execution<ApplyLicenseReq>;

// The client is stored before the GPUs are fetched, so the apply stage can send through the same
// one. A single GPU with no identifier or an unusable one fails the whole host, even if another
// GPU would have matched.
void gpuStage(const FleetSSHSettings& fleet, const base::Context& ctx, Exec* exec) {
  auto handler = apiHandlerFor(*exec->Request.Host, fleet);
  exec->Set(kAPIHandlerKey, handler);
  auto gpus = fetchGPUs(RouteContext(ctx, *exec->Request.Host, fleet), exec, handler);
  if (!gpus) return;
  std::vector<applyLicenseHostHardwareInfo> list;
  list.reserve(gpus->size());
  for (const auto& gpu : *gpus) {
    applyLicenseHostHardwareInfo info{gpu.Serial.value_or(""), gpu.Uuid.value_or("")};
    if (info.Serial.empty() && info.UUID.empty()) {
      exec->MarkFailed("failed to get GPUs info: both serial and UUID are empty");
      return;
    }
    // Both identifiers are matched against the licence list.
    for (const std::string* id : {&info.Serial, &info.UUID}) {
      if (!base::IsUsableIdentifier(*id)) {
        exec->MarkFailed(unusableIdentifierReason(gpu.PciBus, *id));
        return;
      }
    }
    list.push_back(std::move(info));
  }
  exec->Set(kApplyHardwareInfoKey, std::move(list));
}

void matchStage(const config::LicenseMap& licensesMap, MatchedIdentifiers* matched, Exec* exec) {
  // The GPU stage stores the list or fails the host.
  const auto& gpus = exec->Require(kApplyHardwareInfoKey);
  auto m = matchLicenses(gpus, licensesMap);
  // Recording comes before the failure check, so hosts with no match or several still show up in
  // the run's record; one without a match gets an empty list.
  if (matched) matched->Record(exec->Request.IP, m.identifiers, gpus);
  if (!m.failure.empty()) {
    exec->MarkFailed(std::move(m.failure));
    return;
  }
  exec->Set(kLicenseKey, std::move(m.license));
}

void applyStage(const FleetSSHSettings& fleet, const base::Context& runCtx, Exec* exec) {
  const RouteContext route(runCtx, *exec->Request.Host, fleet);
  const base::Context& ctx = route.ctx();
  std::string token = storedText(exec, kTokenStoreKey);
  std::string key = storedText(exec, kLicenseKey);
  // The GPU stage stores the client before any host reaches this stage.
  const api::APIHandler& handler = exec->Require(kAPIHandlerKey);
  // Both are filled in by the call below through their addresses and are read only when it returns
  // an error.
  int sent = 0;
  bool unanswered = false;
  if (auto err = handler.ApplyLicenses(
          ctx, token, key, {api::WithRequestsSent(&sent), api::WithDeliveredUnanswered(&unanswered)})) {
    auto reason = fmt::format("failed to apply license to Kelmora™ service: {}",
                              base::EscapeHostText(route.Explain(*err).message()));
    // With sent at 0 and the context done, the failure stays plain because no request went out.
    // With sent at 2 and the context done, the caveat is added and is given that count. An error
    // that leaves unanswered false while the context is still live gets no caveat.
    if (unanswered || (sent > 0 && ctx.Done())) {
      // The key went out whole and no answer says what became of it, or the
      // deadline or an interrupt ended the call after it went out: the
      // operator must check this host before applying again, and knows how
      // many times the service may have taken it.
      const std::string caveat = reporter::LicenceMayBeAppliedCaveat(sent);
      exec->SetCancelCaveat(caveat);
      reason = flow::WithCaveat(std::move(reason), caveat);
    }
    exec->MarkFailed(std::move(reason));
  }
}

}  // namespace

// The order of the stages is a dependency: matching requires the stored GPU list, and applying
// requires the token, the client and the key. The lambdas own their shared pointers, so the
// licence map lives as long as the flow.
flow::StageFlow<ApplyLicenseReq, std::string> newApplyLicenseFlow(
    std::shared_ptr<const config::LicenseMap> licensesMap, const FleetSSHSettings& fleet,
    std::shared_ptr<MatchedIdentifiers> matched) {
  auto stageFlow = flow::NewStageFlow<ApplyLicenseReq, std::string>();
  stageFlow.AddStage(NewHostTokenStage<ApplyLicenseReq>(fleet))
      .AddStage(flow::Stage<ApplyLicenseReq>{
          kGPUStageName, [fleet](const base::Context& ctx, Exec* exec) { gpuStage(fleet, ctx, exec); }})
      .AddStage(flow::Stage<ApplyLicenseReq>{
          kMatchStageName,
          [licensesMap = std::move(licensesMap), matched = std::move(matched)](
              const base::Context&, Exec* exec) { matchStage(*licensesMap, matched.get(), exec); }})
      .AddStage(flow::Stage<ApplyLicenseReq>{
          kApplyStageName, [fleet](const base::Context& ctx, Exec* exec) { applyStage(fleet, ctx, exec); }})
      .WithFinal([](const base::Context&, Exec* exec) -> std::string {
        if (exec->IsSuccess()) return "ok";
        if (exec->IsCompleted()) return "completed";
        return {};
      });
  return stageFlow;
}

std::string ApplyLicenseMetadata::Format() const {
  std::string out = "Operation Parameters:\n";
  if (!LicenseFilePath.empty()) out += fmt::format("  License File: {}\n", LicenseFilePath);
  if (!HardwareInfoPath.empty()) out += fmt::format("  Hardware Info File: {}\n", HardwareInfoPath);
  if (TotalLicenses > 0) out += fmt::format("  Total Licenses: {}\n", TotalLicenses);
  if (TotalHosts > 0) out += fmt::format("  Total Hosts: {}\n", TotalHosts);
  if (Timeout.count() > 0) out += fmt::format("  Timeout: {}\n", base::FormatDuration(Timeout));
  if (!Limit.empty()) out += fmt::format("  Limit: {}\n", Limit);
  for (const std::string& bastion : Bastions) out += fmt::format("  Bastion: {}\n", bastion);
  return out;
}

// The plan must hold an ApplyPlan, or std::get throws. The bastion lines are not set here; the
// entry point adds them.
ApplyLicenseMetadata applyLicenseMetadata(const reporter::RunPlan& plan, int64_t totalHosts) {
  const auto& apply = std::get<reporter::ApplyPlan>(plan.Part);
  ApplyLicenseMetadata m;
  m.LicenseFilePath = apply.LicenseFilePath;
  m.TotalLicenses = apply.TotalLicenses;
  m.TotalHosts = totalHosts;
  m.Timeout = runTimeout(plan.OperationTimeout);
  m.Limit = plan.Limit.value_or("");
  return m;
}

}  // namespace orvane::workflow::internal

namespace orvane::workflow {

using namespace internal;

WorkflowOutcome<std::string> ApplyLicense(const base::Context& parent, const config::Configuration& configs,
                                          const config::LicenseMap& licensesMap,
                                          const reporter::RunPlan& plan, ListedGPUs* listed) {
  auto requests = hostRequests<ApplyLicenseReq>(configs);
  auto metadata = std::make_shared<ApplyLicenseMetadata>(
      applyLicenseMetadata(plan, static_cast<int64_t>(requests.size())));
  metadata->Bastions = BastionLines(configs);

  RunSettings settings;
  settings.operationName = "Apply License";
  settings.metadata = metadata;
  settings.operationTimeout = configs.OperationTimeout;
  settings.poolSize = poolSizeOf(plan);
  // The flow is moved into the run, so this second pointer is what lets the matches be read back
  // afterwards.
  auto matched = std::make_shared<MatchedIdentifiers>();
  auto stageFlow = newApplyLicenseFlow(std::make_shared<const config::LicenseMap>(licensesMap),
                                       fleetSSHSettings(configs), matched);
  auto run = runWorkflow(parent, std::move(stageFlow), requests, settings);
  run.record.SetIDs(matched->ByHost());
  run.record.SetBastions(BastionsByHost(configs));
  if (listed) *listed = matched->Listed();
  return run;
}

}  // namespace orvane::workflow
