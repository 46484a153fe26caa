#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/dialer.h"
#include "base/error.h"
#include "base/options.h"
#include "base/result.h"

// Client of the Kelmora™ service's HTTPS JSON API on one host.
namespace orvane::api {

// Fixed failures; callers compare with base::Is(). The texts are matched by
// peers and scripts, so they stay exactly as they are.
extern const base::Error errHTTPAppendCaFile;       // "failed to parse CA file"
extern const base::Error errInternalServer;         // "Kelmora™ service is currently unavailable"
extern const base::Error errInvalidArguments;       // "invalid arguments provided to Kelmora™ service"
extern const base::Error errPermissionDenied;       // "Kelmora™ service permission denied"
extern const base::Error errUnauthorized;           // "Kelmora™ service unauthirized"
extern const base::Error errLicApplyReachedLimit;   // "license apply reached limit"
extern const base::Error errLicApplyNotAllowed;     // "license cannot be applied"
extern const base::Error errLicApplyFormatInvalid;  // "license format is invalid"
extern const base::Error errunexpectFail;           // "Kelmora™ service unexpect error"
// An HTTP 500 or 401 answer: "failed to get valid response from server".
extern const base::Error errNoValidResponse;

// The type of an envelope code when it is logged.
using StatusCode = int64_t;

// One GPU as the service reports it.
struct gpuInfo {
  std::string Name;                   // "name"
  std::string Brand;                  // "series"
  std::optional<std::string> Uuid;    // "uuid"; absent for a missing key or null
  std::optional<std::string> Serial;  // "serial_number"; absent for a missing key or null
  uint32_t PciDeviceId = 0;           // "pci_device_id"
  uint32_t PciBus = 0;                // "pci_bus"
  uint32_t Architecture = 0;          // "architecture"

  bool operator==(const gpuInfo&) const = default;
};

struct requestOptions {
  int maxRetries = 0;
  std::chrono::nanoseconds retryDelay{0};
  int* requestsSent = nullptr;
  bool* deliveredUnanswered = nullptr;
};
using RequestOption = base::Option<requestOptions>;

// Up to `maxRetries` further attempts after the first, `retryDelay` apart.
// An operation called without options behaves as WithRetry(3, 2s).
RequestOption WithRetry(int maxRetries, std::chrono::nanoseconds retryDelay);
// Counts in `*sent` the attempts whose whole request body went out: from
// the first on the service may have acted on the call, however it ends.
RequestOption WithRequestsSent(int* sent);
// Sets `*unanswered` when an attempt's whole body went out and no envelope
// came back: the transfer failed after sending, the body was not an
// envelope, or the status was 5xx. The service may then have acted on the
// call although the call fails, or is tried again.
RequestOption WithDeliveredUnanswered(bool* unanswered);

// The client for one host, built from the host's effective settings. Empty
// TLS paths mean: system trust roots (no tlsCa), no client certificate
// (unless both tlsCrt and tlsKey are set). Holds no state between calls.
struct APIHandler {
  APIHandler() = default;
  APIHandler(std::string host, uint16_t port, std::string tlsCa = {}, std::string tlsCrt = {},
             std::string tlsKey = {})
      : host(std::move(host)),
        port(port),
        tlsCa(std::move(tlsCa)),
        tlsCrt(std::move(tlsCrt)),
        tlsKey(std::move(tlsKey)) {}

  std::string host;  // IP address text; the server certificate must be valid for it
  uint16_t port = 0;
  std::string tlsCa;   // PEM CA file; when set, only its certificates are trusted
  std::string tlsCrt;  // PEM client certificate
  std::string tlsKey;  // PEM private key of the client certificate
  // How the connection to the host is made: empty for a direct TCP
  // connect, else a route of its own (a jump host). TLS and its checks are
  // end to end either way.
  base::Dialer dial{};

  // The host's GPUs in the order the service lists them.
  base::Result<std::vector<gpuInfo>> GetGPUs(const base::Context& ctx, const std::string& hostToken,
                                             const std::vector<RequestOption>& options = {}) const;
  // Applies one licence key on the host.
  base::Status ApplyLicenses(const base::Context& ctx, const std::string& hostToken,
                             const std::string& license,
                             const std::vector<RequestOption>& options = {}) const;
};

}  // namespace orvane::api
