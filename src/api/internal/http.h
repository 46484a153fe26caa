#pragma once

// Shared by the api sources only; callers include api/api.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "base/context.h"
#include "base/dialer.h"
#include "base/result.h"

namespace orvane::api::internal {

// Keeps object keys in document order, which the case-insensitive key
// matching relies on.
using json = nlohmann::ordered_json;

// TLS protocol numbers as they appear on the wire.
inline constexpr uint16_t kTLS12 = 771;
inline constexpr uint16_t kTLS13 = 772;

// Connection settings handed from an operation to the request procedure.
struct TLSVerify {
  std::string tlsCa;
  std::string tlsCrt;
  std::string tlsKey;
  std::string host;
  uint16_t minVersion = kTLS12;
  std::chrono::nanoseconds httpTimeout{0};
  // The connection through a route of its own to host:port, when set.
  uint16_t port = 0;
  base::Dialer dial{};
};

// The response envelope of every operation. "data" and "metadata" stay
// undecoded; absent when the key is missing.
struct responseBody {
  uint32_t Code = 0;
  std::optional<json> Data;
  std::optional<json> Metadata;
};

struct HTTPReply {
  int status = 0;
  responseBody body;
};

// Sends one request with the retry loop: only transport failures and bodies
// that are not an envelope are retried. HTTP 500 and 401 fail at once, so do
// a certificate that does not verify and a 3xx or 4xx answer without an
// envelope.
base::Result<HTTPReply> newRequest(const base::Context& ctx, const TLSVerify& settings,
                                   const std::string& url, const std::string& method,
                                   std::optional<std::string_view> body,
                                   const std::vector<RequestOption>& options);

// Why a 3xx or 4xx answer without an envelope is final: "HTTP 400 Bad
// Request: <the page's title>", and where no client certificate is set and
// the status is 400 or 403, that the service may require one.
base::Error statusError(int status, std::string_view body, bool noClientCertificate);

// Maps the HTTP status and the envelope code to the fixed errors.
base::Status checkRespond(int status, const responseBody& body);

// Reads the first JSON value of `raw` as the envelope, in time linear in its
// size. Ends with the context's error when the context ends meanwhile.
base::Result<responseBody> decodeEnvelope(std::string_view raw,
                                          const base::Context& ctx = base::Context::Background());

// Decodes an envelope's "data" (absent when the key was missing).
template <typename T>
base::Result<T> unmarshalApiResponse(const std::optional<json>& raw);
template <>
base::Result<std::vector<gpuInfo>> unmarshalApiResponse(const std::optional<json>& raw);

// Compact JSON with <, > and & written as \u003c, \u003e and \u0026, so the
// body is safe to embed in HTML wherever a peer echoes it.
base::Result<std::string> marshalJSON(const json& value);

}  // namespace orvane::api::internal
