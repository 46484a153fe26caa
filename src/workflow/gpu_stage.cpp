/*
 * Words the reasons a host's GPU stage fails with and builds the API handler that stage calls.
 * Text reported by the host or service is escaped before it enters a message, while numbers are
 * formatted directly.
 */
#include "workflow/internal/gpu_stage.h"

#include <fmt/format.h>

#include "base/host_text.h"

namespace orvane::workflow::internal {

std::string unusableIdentifierReason(uint32_t pciBus, std::string_view id) {
  return fmt::format("GPU {} reported an unusable identifier: {}", pciBus, base::EscapeHostText(id));
}

std::string gpuRequestFailure(const base::Error& err) {
  return fmt::format("failed to get Kelmora™ service GPUs info: {}", base::EscapeHostText(err.message()));
}

std::string tooManyGPUsReason(size_t count) {
  return fmt::format("failed to get Kelmora™ service GPUs info: the service lists {} GPUs, more than {}",
                     count, kMaxGPUsPerHost);
}

api::APIHandler apiHandlerFor(const config::InventoryHost& host, const FleetSSHSettings& fleet) {
  api::APIHandler handler(host.IP, host.APIPort, host.TLSCa, host.TLSCrt, host.TLSKey);
  // Set before the handler is returned, so its first request already takes the host's route.
  handler.dial = apiDialerFor(host, fleet);
  return handler;
}

}  // namespace orvane::workflow::internal
