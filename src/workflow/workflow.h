#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "flow/flow.h"
#include "reporter/run_plan.h"
#include "reporter/run_record.h"

// The two fleet workflows as their commands call them: collect the GPU
// identifiers of every host, and apply each host the licence its GPUs match.
// Both print their console progress and give back the run's results and
// report text.
namespace orvane::workflow {

// What a workflow run gives back to its command.
template <typename Data>
struct WorkflowOutcome {
  std::vector<flow::Result<Data>> results;
  std::string report;
  // The run as scripts read it: times, counts and each host's end.
  reporter::RunRecord record;
  // The reasons of the failed and cancelled hosts, one per line; none when
  // every host succeeded or completed.
  base::Status err;
};

// One collected GPU. Only Serial (the chosen identifier) goes to the CSV.
struct HostHardwareInfo {
  std::string Serial;
  std::string ModelName;
  std::string IP;
  // "0x" and the PCI device ID in upper-case hexadecimal.
  std::string DeviceId;

  bool operator==(const HostHardwareInfo&) const = default;
};

// The supported GPU models' names, in name order.
std::vector<std::string> SupportedModelNames();

// When one dead host's series of connection attempts, or one hung host's
// SSH set-up, can outlast operation_timeout (so that the healthy hosts
// beside it are cancelled in the next stage): the warning, with the figures
// and what to change. None when the settings leave room, or set no limit.
std::optional<std::string> DeadlineRisk(const config::Configuration& configs);

// An ssh-agent that logins of the run use, as the dry run tells of it.
struct AgentUse {
  std::string Socket;
  // Who logs in with it, and with which keys: every group of logins that
  // offers the same keys.
  struct Logins {
    // "127.0.31.1-5", "the bastion dc1"
    std::vector<std::string> Who;
    size_t Count = 0;
    // "ED25519 SHA256:... (comment)", in the agent's order; the comment
    // only where the words fit in 72 columns.
    std::vector<std::string> Keys;
    // The public key file that pins the one key; empty: every key.
    std::string Pin;
    // True when a key offered is a security token's.
    bool SecurityKey = false;
  };
  std::vector<Logins> Groups;
};

// Opens every agent that the inventory's logins use (connects, and lists
// its keys), and works out what each login offers; the agents stay open
// for the run, whose logins share them. Fails as the pre-check does, before
// any host is contacted: "host 127.0.31.1: no agent answers at SOCKET: ...",
// "ssh_bastions: dc1: the key ... is not in the agent at SOCKET: ...".
// Ending `ctx` (Ctrl-C) stops the wait for an agent that does not answer.
base::Result<std::vector<AgentUse>> CheckAgents(const config::Configuration& configs,
                                                const base::Context& ctx = base::Context::Background());

// "invalid model name": returned unwrapped by ParseFilterModelNames; compare
// with base::Is.
extern const base::Error errInvalidModelName;

// The model filter: the names as typed (trimmed) and their device IDs,
// upper-cased, each once.
struct DeviceModelInfo {
  std::vector<std::string> ModelName;
  std::vector<std::string> DeviceIDs;
};

// Parses the operator's filter: comma-separated names, trimmed, empty items
// dropped. An empty filter is no filter. Any unknown name fails with
// errInvalidModelName itself and no record.
base::Result<DeviceModelInfo> ParseFilterModelNames(std::string_view filter);

// "serial" or "uuid"; anything but "uuid" is treated as "serial".
using PreferredIDType = std::string;

// Collects the GPU identifiers of every host of the inventory, printing the
// progress; fails fast at the first failed host. `plan` holds a collect
// part (its selection, the limit and the report's words); `allowedDeviceIDs`
// are the device IDs of its model filter.
WorkflowOutcome<std::vector<HostHardwareInfo>> CollectHardwareInfo(
    const base::Context& parent, const config::Configuration& configs, const reporter::RunPlan& plan,
    const std::vector<std::string>& allowedDeviceIDs);

// The GPUs an apply run saw: every serial number and UUID that the hosts
// reaching the matching stage listed, and how many hosts those were.
struct ListedGPUs {
  std::set<std::string> IDs;
  size_t Hosts = 0;
};

// Applies to every host of the inventory the one licence its GPUs match,
// printing the progress; hosts go on when others fail. `plan` holds an
// apply part. `listed`, when given, receives the GPUs the run saw.
WorkflowOutcome<std::string> ApplyLicense(const base::Context& parent, const config::Configuration& configs,
                                          const config::LicenseMap& licensesMap,
                                          const reporter::RunPlan& plan, ListedGPUs* listed = nullptr);

}  // namespace orvane::workflow
