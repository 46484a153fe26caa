#include <fmt/format.h>

#include "api/internal/http.h"
#include "base/host_text.h"
#include "log/log.h"

namespace orvane::api {

using namespace internal;
namespace {

using namespace std::chrono_literals;

// Bounds one request from connect to the last byte of the answer, so a
// silent host can't hold a worker for the whole run.
constexpr auto kHTTPTimeout = 30s;
// Three retries two seconds apart ride out a service that is restarting
// without stretching a run with dead hosts much.
constexpr int kDefaultRetries = 3;
constexpr auto kDefaultRetryDelay = 2s;

TLSVerify settingsOf(const APIHandler& h) {
  return TLSVerify{h.tlsCa, h.tlsCrt, h.tlsKey, h.host, kTLS12, kHTTPTimeout, h.port, h.dial};
}

// The default retries come first, so that a WithRetry among the options
// replaces them and other options leave them in place.
std::vector<RequestOption> withDefaults(const std::vector<RequestOption>& options) {
  std::vector<RequestOption> all = {WithRetry(kDefaultRetries, kDefaultRetryDelay)};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

std::string urlOf(const APIHandler& h, std::string_view path) {
  return fmt::format("https://{}:{}{}", h.host, h.port, path);
}

// Posts `request` and checks the answer; the envelope on success.
base::Result<responseBody> post(const APIHandler& h, const base::Context& ctx, std::string_view path,
                                const json& request, const std::vector<RequestOption>& options) {
  auto body = marshalJSON(request);
  if (!body) {
    log::Instance().Error("Failed to marshal json", {{"reason", body.error()}});
    return body.error();
  }
  auto reply = newRequest(ctx, settingsOf(h), urlOf(h, path), "POST", *body, withDefaults(options));
  if (!reply) {
    log::Instance().Error("Failed to send request after retry attempts",
                          {{"error", base::EscapeHostText(reply.error().message())}});
    return reply.error();
  }
  if (auto err = checkRespond(reply->status, reply->body); err) return *err;
  return std::move(reply->body);
}

}  // namespace

base::Result<std::vector<gpuInfo>> APIHandler::GetGPUs(const base::Context& ctx, const std::string& hostToken,
                                                       const std::vector<RequestOption>& options) const {
  json request = {{"host_token", hostToken}};
  auto envelope = post(*this, ctx, "/api/v1/deploytool/gpus", request, options);
  if (!envelope) return envelope.error();
  auto gpus = unmarshalApiResponse<std::vector<gpuInfo>>(envelope->Data);
  if (!gpus) {
    log::Instance().Error("Failed to unmarshal response",
                          {{"error", base::EscapeHostText(gpus.error().message())}});
    return gpus.error();
  }
  return gpus;
}

base::Status APIHandler::ApplyLicenses(const base::Context& ctx, const std::string& hostToken,
                                       const std::string& license,
                                       const std::vector<RequestOption>& options) const {
  json request = json::object();
  request["host_token"] = hostToken;
  request["payload"] = {{"key", license}};
  auto envelope = post(*this, ctx, "/api/v1/deploytool/licenses/apply", request, options);
  if (!envelope) return envelope.error();
  return std::nullopt;
}

}  // namespace orvane::api
