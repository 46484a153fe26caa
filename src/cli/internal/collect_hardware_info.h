#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/internal/run_options.h"

namespace orvane::cli::internal {

// The options of collect-hardware-info, filled by the parser before the run
// action starts.
struct CollectHardwareInfoFlags {
  std::string inventoryCollectPath;        // -i/--config
  std::string outputCollectPath;           // -o/--output
  std::string filterModelNames;            // -m/--model
  int64_t pciSlotIndex = 0;                // -s/--pcie-slot
  bool selectAllGpu = false;               // -a/--all
  std::string preferredIDType = "serial";  // --id-field
  RunOptionFlags run;                      // --limit, --dry-run
};

// The run action: the required options, then onCollectHardwareInfo.
int runCollectHardwareInfo(const CLI::App& cmd, const CollectHardwareInfoFlags& flags);

// Everything after the required options; returns the exit code.
int onCollectHardwareInfo(const CLI::App& cmd, const CollectHardwareInfoFlags& flags);

// The combination and range of the PCIe-slot options: an exit code (2) after
// printing the error, or nothing when they are fine.
std::optional<int> precheckFlags(const CLI::App& cmd, const CollectHardwareInfoFlags& flags);

}  // namespace orvane::cli::internal
