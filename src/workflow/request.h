#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/config.h"

namespace orvane::workflow {

// One host of a run: its address (the key of the expanded inventory) and its
// merged settings. Tag keeps the two workflows' request types apart.
template <typename Tag>
struct HostRequest {
  std::string IP;
  config::InventoryHost Host;

  // How the host is shown in console lines and reports.
  std::string String() const { return IP; }

  bool operator==(const HostRequest& o) const {
    const auto& a = Host;
    const auto& b = o.Host;
    return IP == o.IP && a.IP == b.IP && a.APIPort == b.APIPort && a.SSHUser == b.SSHUser &&
           a.SSHPassword == b.SSHPassword && a.SSHPort == b.SSHPort && a.SSHKey == b.SSHKey &&
           a.TLSCa == b.TLSCa && a.TLSCrt == b.TLSCrt && a.TLSKey == b.TLSKey;
  }
};

}  // namespace orvane::workflow

template <typename Tag>
struct std::hash<orvane::workflow::HostRequest<Tag>> {
  // Equal requests share the IP, so hashing it alone agrees with ==.
  size_t operator()(const orvane::workflow::HostRequest<Tag>& r) const noexcept {
    return std::hash<std::string>()(r.IP);
  }
};
