#pragma once

// Every key of the executions' store, with the type of its value. The store
// and its key texts are the flows' contract; a read or a write through one of
// these keys with another type does not compile.

#include <string>
#include <vector>

#include "api/api.h"
#include "flow/flow.h"
#include "workflow/workflow.h"

namespace orvane::workflow::internal {

// One GPU of the host, as the service lists it; absent identifiers are empty.
struct applyLicenseHostHardwareInfo {
  std::string Serial;
  std::string UUID;
};

// The host token, written by the token stage of both flows. A later stage
// that finds none uses an empty token.
inline constexpr flow::StoreKey<std::string> kTokenStoreKey{"token"};

// The GPUs that the collect flow's selection took, for its final function.
inline constexpr flow::StoreKey<std::vector<HostHardwareInfo>> kCollectHardwareInfoKey{"hardwareInfo"};

// The apply flow: the host's API client and every GPU it listed, written by
// its GPU stage; the matched key, written by its matching stage.
inline constexpr flow::StoreKey<api::APIHandler> kAPIHandlerKey{"apiHandler"};
inline constexpr flow::StoreKey<std::vector<applyLicenseHostHardwareInfo>> kApplyHardwareInfoKey{
    "hardwareInfo"};
inline constexpr flow::StoreKey<std::string> kLicenseKey{"license"};

}  // namespace orvane::workflow::internal
