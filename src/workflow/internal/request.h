#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"

namespace orvane::workflow::internal {

// A host's merged settings, shared by every copy: a request is copied into
// its execution, each snapshot and each report record, and the password and
// key paths it carries must not be copied with it.
class SharedHost {
 public:
  // The settings of no host (every field empty).
  SharedHost() : host_(empty()) {}
  SharedHost(config::InventoryHost host)
      : host_(std::make_shared<const config::InventoryHost>(std::move(host))) {}

  const config::InventoryHost& get() const { return *host_; }
  const config::InventoryHost& operator*() const { return *host_; }
  const config::InventoryHost* operator->() const { return host_.get(); }
  operator const config::InventoryHost&() const { return *host_; }

 private:
  static const std::shared_ptr<const config::InventoryHost>& empty() {
    static const auto none = std::make_shared<const config::InventoryHost>();
    return none;
  }
  std::shared_ptr<const config::InventoryHost> host_;
};

// One host of a run: its address (the key of the expanded inventory) and its
// merged settings. Tag keeps the two workflows' request types apart.
template <typename Tag>
struct HostRequest {
  std::string IP;
  SharedHost Host;

  // How the host is shown in console lines and reports.
  std::string String() const { return IP; }

  bool operator==(const HostRequest& o) const { return IP == o.IP && *Host == *o.Host; }
};

}  // namespace orvane::workflow::internal

template <typename Tag>
struct std::hash<orvane::workflow::internal::HostRequest<Tag>> {
  // Equal requests share the IP, so hashing it alone agrees with ==.
  size_t operator()(const orvane::workflow::internal::HostRequest<Tag>& r) const noexcept {
    return std::hash<std::string>()(r.IP);
  }
};
