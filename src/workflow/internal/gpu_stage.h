#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "flow/flow.h"
#include "workflow/internal/token_stage.h"

namespace orvane::workflow::internal {

// The stage both flows run after the token stage.
inline constexpr const char* kGPUStageName = "get Kelmora™ service GPUs info";
// The text stored under `key`, or empty when there is none, as a missing
// token or licence key counts.
template <typename Req>
std::string storedText(flow::Execution<Req>* exec, const flow::StoreKey<std::string>& key) {
  const auto* text = exec->Get(key);
  return text ? *text : std::string();
}

// Why a host fails its GPU stage when a GPU reports an identifier that
// base::IsUsableIdentifier refuses; the identifier is shown escaped.
std::string unusableIdentifierReason(uint32_t pciBus, std::string_view id);

// The reason a GPU list request failed with, the service's text escaped.
std::string gpuRequestFailure(const base::Error& err);

// The most GPUs one host may list. A host has a few, a large one sixteen; a
// longer list is broken or hostile, and each entry costs the run memory and
// text.
inline constexpr size_t kMaxGPUsPerHost = 256;
// Why a host that lists more GPUs fails, with the count it gave.
std::string tooManyGPUsReason(size_t count);

// The service's GPU list for the host, asked with the token the token stage
// stored; on failure the execution is marked failed and nothing is returned.
// `handler` is the API handler of the host, kept by a flow that calls the
// service again.
// Behind a jump host, `route` ends the call when the jump host goes down.
template <typename Req>
std::optional<std::vector<api::gpuInfo>> fetchGPUs(const RouteContext& route, flow::Execution<Req>* exec,
                                                   const api::APIHandler& handler) {
  auto gpus = handler.GetGPUs(route.ctx(), storedText(exec, kTokenStoreKey));
  if (!gpus) {
    exec->MarkFailed(gpuRequestFailure(route.Explain(gpus.error())));
    return std::nullopt;
  }
  if (gpus->size() > kMaxGPUsPerHost) {
    exec->MarkFailed(tooManyGPUsReason(gpus->size()));
    return std::nullopt;
  }
  return std::move(gpus).value();
}

// The API handler of the host a request names, through its jump host when
// it has one.
api::APIHandler apiHandlerFor(const config::InventoryHost& host, const FleetSSHSettings& fleet = {});

}  // namespace orvane::workflow::internal
