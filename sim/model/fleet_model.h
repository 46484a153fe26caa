#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvane::sim {

// One GPU as the service reports it.
struct Gpu {
  std::string name;
  std::string series;
  std::optional<std::string> uuid;
  std::optional<std::string> serial_number;
  uint32_t pci_device_id = 0;
  uint32_t pci_bus = 0;
  uint32_t architecture = 0;
};

// A fault attached to one host: a kind ("http500", "slow", ...) and, for the
// kinds that take one, a number (seconds or an envelope code).
struct Fault {
  std::string kind;
  std::optional<int64_t> value;
};

struct Host {
  std::string ip;
  std::vector<Gpu> gpus;
  std::vector<Fault> faults;

  const Fault* FindFault(std::string_view kind) const;
  bool HasFault(std::string_view kind) const { return FindFault(kind) != nullptr; }
};

struct Fleet {
  std::string prefix;
  std::vector<Host> hosts;

  const Host* FindHost(std::string_view ip) const;
};

inline constexpr int kMaxHosts = 200;

// Parses one fault text ("slow:5", "apply-code:2004", "refuse").
base::Result<Fault> ParseFault(std::string_view text);
std::string FaultText(const Fault& fault);

// Builds the fleet of `host_count` hosts (0: as many as the input lists)
// from a fleet file's JSON, generating GPUs for every host that lists none.
base::Result<Fleet> BuildFleet(const nlohmann::json& input, int host_count, const std::string& prefix);

nlohmann::json GpuToJson(const Gpu& gpu);
nlohmann::json FleetToJson(const Fleet& fleet);
base::Result<Fleet> FleetFromJson(const nlohmann::json& doc);
base::Result<Fleet> LoadFleetFile(const std::string& path);

// True when `text` is a dotted-decimal IPv4 address in canonical form.
bool IsCanonicalIPv4(std::string_view text);

}  // namespace orvane::sim
