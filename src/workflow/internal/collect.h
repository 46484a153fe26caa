#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/api.h"
#include "flow/flow.h"
#include "reporter/run_plan.h"
#include "reporter/run_reporter.h"
#include "workflow/internal/request.h"
#include "workflow/internal/token_stage.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

using CollectHardwareInfoReq = HostRequest<struct CollectTag>;

struct CollectHardwareInfoData {
  std::string IP;
  // The chosen GPUs of the host, in PCIe bus order.
  std::vector<HostHardwareInfo> HWInfoList;
};

inline constexpr const char* kAbortMessage =
    "⚠️ Encountered an error while collecting hardware information, aborting the task. Please check the "
    "report and log.";

// The operator's choice of GPUs, fixed for a run.
struct GPUSelectionParams {
  bool selectAllGpus = false;
  std::vector<std::string> allowedDeviceIDs;
  int64_t slotIndex = 0;
  PreferredIDType preferredIDType = "serial";
};

// The outcome of walking one host's GPU list.
struct GPUSelection {
  std::vector<HostHardwareInfo> taken;
  // "name (Device ID: 0x..., Bus: n)" for each unsupported GPU met.
  std::vector<std::string> unsupported;
  // Empty when the host passes; otherwise the reason to fail it with.
  std::string failure;
  // False when the walk stopped before the unsupported GPUs could be reported.
  bool reportUnsupported = true;
};

// "0x" and the 32-bit PCI device ID in upper-case hex.
std::string deviceIDText(uint32_t pciDeviceId);

// Chooses the GPUs to record from the service's list.
GPUSelection selectGPUs(std::vector<api::gpuInfo> gpus, const GPUSelectionParams& params,
                        const std::string& hostIP);

flow::StageFlow<CollectHardwareInfoReq, CollectHardwareInfoData> newCollectHardwareInfoFlow(
    bool selectAllGpus, std::vector<std::string> allowedDeviceIDs, int64_t slotIndex,
    PreferredIDType preferredIDType, const FleetSSHSettings& fleet = {});

// The run's description in the report.
struct CollectHardwareMetadata : reporter::OperationMetadata {
  bool SelectAllGpus = false;
  std::vector<std::string> ModelNames;
  int64_t SlotIndex = 0;
  std::chrono::nanoseconds Timeout{0};
  int64_t TotalHosts = 0;
  std::string PreferredIDType;  // "serial" or "uuid"
  // The host limit as given; empty for none.
  std::string Limit;
  // "NAME (ADDR:PORT): HOSTS" for each jump host the hosts go through.
  std::vector<std::string> Bastions{};

  std::string Format() const override;
};

// The report's block for a run of `plan` (which holds this command's part)
// over `totalHosts` hosts: the one place the plan's facts become the
// record's fields.
CollectHardwareMetadata collectHardwareMetadata(const reporter::RunPlan& plan, int64_t totalHosts);

}  // namespace orvane::workflow::internal
