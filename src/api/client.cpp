#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/internal/http.h"
#include "api/internal/relay.h"
#include "base/file.h"
#include "base/secret.h"
#include "crypto/crypto.h"

namespace orvane::api {

using namespace internal;
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Keeps an easy handle attached to a multi handle for its own lifetime.
class MultiAttachment {
 public:
  MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;
  ~MultiAttachment() { curl_multi_remove_handle(multi_, easy_); }

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Marks a failure that another attempt would meet again: a certificate that
// does not verify stays so, whichever try it is.
const base::Error& finalMark() {
  static const base::Error mark("final");
  return mark;
}

// The peer's certificate or the local TLS files were refused. A handshake
// that broke off (CURLE_SSL_CONNECT_ERROR) may be a passing fault, and is
// not among them.
bool verificationFailed(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The usable certificates, worked out once per distinct file contents: every
// request of a run reads the same CA file, and parsing it is far dearer than
// reading it. The file is still read each time, so a changed file counts.
crypto::Certificates cachedUsableCertificates(const std::string& pem) {
  // A run names one CA file, or one per host at most; the bound keeps a
  // long-lived process from holding every file it ever saw.
  constexpr size_t kMaxCachedFiles = 16;
  static std::mutex mu;
  static std::map<std::string, crypto::Certificates> cache;
  // Parsed under the lock: the pool's first requests all start together and
  // would otherwise each parse the same file.
  std::lock_guard lock(mu);
  if (auto it = cache.find(pem); it != cache.end()) return it->second;
  auto result = crypto::UsableCertificates(pem);
  if (cache.size() >= kMaxCachedFiles) cache.clear();
  cache.emplace(pem, result);
  return result;
}

// The most of a response body that is read. An honest envelope listing 256
// GPUs is about 100 KiB; a host that sends five times that is broken or
// hostile, and hosts answering at once each hold their body (and the tree
// decoded from it) in memory.
constexpr size_t kMaxBodyBytes = 512 << 10;

struct BodyWriter {
  std::string body;
  bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* w = static_cast<BodyWriter*>(userdata);
  // curl passes a size of 1 and at most CURL_MAX_WRITE_SIZE bytes at a time.
  const size_t len = size * n;
  if (len > kMaxBodyBytes - w->body.size()) {
    // Anything but the full count makes curl end the transfer.
    w->tooLarge = true;
    return 0;
  }
  // Grown by doubling, but never past the limit: a string left to grow on
  // its own would hold up to twice the limit for a body just under it.
  if (const size_t needed = w->body.size() + len; needed > w->body.capacity()) {
    w->body.reserve(std::min(kMaxBodyBytes, std::max(needed, 2 * w->body.capacity())));
  }
  w->body.append(data, len);
  return len;
}

struct BodyReader {
  std::string_view data;
  size_t offset = 0;
  // Set once curl has taken the last byte of the body.
  bool* sent = nullptr;
};

size_t readBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<BodyReader*>(userdata);
  size_t len = std::min(size * n, r->data.size() - r->offset);
  std::memcpy(buf, r->data.data() + r->offset, len);
  r->offset += len;
  if (len == 0 && r->sent) *r->sent = true;
  return len;
}

struct RawReply {
  int status = 0;
  std::string body;
};

// An HTTPS client for one operation call: the trust store and client
// certificate are loaded once, every attempt gets a fresh connection.
class HTTPClient {
 public:
  HTTPClient(TLSVerify settings, std::optional<std::string> caPem, std::optional<std::string> crtPem,
             std::optional<std::string> keyPem)
      : settings_(std::move(settings)),
        caPem_(std::move(caPem)),
        crtPem_(std::move(crtPem)),
        keyPem_(std::move(keyPem)) {}
  HTTPClient(const HTTPClient&) = default;
  HTTPClient(HTTPClient&&) = default;
  HTTPClient& operator=(const HTTPClient&) = default;
  HTTPClient& operator=(HTTPClient&&) = default;
  ~HTTPClient() {
    if (keyPem_) base::Wipe(*keyPem_);
  }

  // One request; a failure is a transport failure. Ending `ctx` aborts it.
  // `bodySent` is set once the whole body has gone out.
  base::Result<RawReply> Do(const base::Context& ctx, const std::string& url, const std::string& method,
                            std::optional<std::string_view> body, bool& bodySent) const;

 private:
  struct transfer;
  CURLcode setOptions(CURL* h, transfer& t, const std::string& url, const std::string& method,
                      bool hasBody) const;

  TLSVerify settings_;
  std::optional<std::string> caPem_;
  std::optional<std::string> crtPem_;
  std::optional<std::string> keyPem_;
};

base::Result<HTTPClient> newHTTPClient(const TLSVerify& settings) {
  curlGlobalInit();
  std::optional<std::string> caPem;
  if (!settings.tlsCa.empty()) {
    auto file = base::ReadFile(settings.tlsCa);
    if (!file) return file.error();
    auto certificates = cachedUsableCertificates(*file);
    if (certificates.count == 0) return errHTTPAppendCaFile;
    caPem = std::move(certificates.pem);
  }
  std::optional<std::string> crtPem, keyPem;
  if (!settings.tlsCrt.empty() && !settings.tlsKey.empty()) {
    auto crt = base::ReadFile(settings.tlsCrt);
    if (!crt) return crt.error();
    auto key = base::ReadFile(settings.tlsKey);
    if (!key) return key.error();
    base::WipeOnExit wipeKey(*key);
    if (auto err = crypto::CheckKeyPair(settings.tlsCrt, *crt, settings.tlsKey, *key); err) return *err;
    crtPem = std::move(*crt);
    keyPem = std::move(*key);
  }
  return HTTPClient(settings, std::move(caPem), std::move(crtPem), std::move(keyPem));
}

// What curl reads and writes while it works on one request; it stays in
// place until the transfer is over.
struct HTTPClient::transfer {
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodyWriter written;
  BodyReader reader;
  CurlSlist headers;
  curl_blob caBlob{}, crtBlob{}, keyBlob{};
  // The relay of a call through the settings' dialer.
  Relay* relay = nullptr;
  std::string connectTo;
  CurlSlist connectToList;
};

// Sets options one after another until one fails; rc is the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}
  template <typename T>
  void operator()(CURLoption opt, T value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h_, opt, value);
  }
  CURLcode rc = CURLE_OK;

 private:
  CURL* h_;
};

// The request's header lines; false when the list could not be built.
bool addHeaders(CurlSlist& headers, bool hasBody) {
  auto add = [&headers](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool ok = add("Accept: application/json");
  // curl would otherwise ask for "100 Continue" before sending a body of
  // unknown length and wait for it.
  ok = ok && add("Expect:");
  if (hasBody) ok = ok && add("Content-Type: application/json") && add("Transfer-Encoding: chunked");
  return ok;
}

CURLcode HTTPClient::setOptions(CURL* h, transfer& t, const std::string& url, const std::string& method,
                                bool hasBody) const {
  long sslVersion = CURL_SSLVERSION_TLSv1_2;
  if (settings_.minVersion == kTLS13) sslVersion = CURL_SSLVERSION_TLSv1_3;
  long timeoutMs =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.httpTimeout).count());
  OptionSetter set(h);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  // Proxy settings of the environment must not divert the request.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_SSLVERSION, sslVersion);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (caPem_) {
    t.caBlob = curl_blob{const_cast<char*>(caPem_->data()), caPem_->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &t.caBlob);
    // The CA file replaces the system roots entirely.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (crtPem_ && keyPem_) {
    t.crtBlob = curl_blob{const_cast<char*>(crtPem_->data()), crtPem_->size(), CURL_BLOB_NOCOPY};
    t.keyBlob = curl_blob{const_cast<char*>(keyPem_->data()), keyPem_->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_SSLCERT_BLOB, &t.crtBlob);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &t.keyBlob);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (hasBody) {
    // No declared length: the body goes out in chunked transfer coding.
    set(CURLOPT_READFUNCTION, readBody);
    set(CURLOPT_READDATA, &t.reader);
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE, 0L);
  }
  set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_WRITEFUNCTION, writeBody);
  set(CURLOPT_WRITEDATA, &t.written);
  // Refuses a declared length over the limit before any of the body comes.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  if (t.relay != nullptr) {
    t.connectTo = t.relay->ConnectTo(settings_.host, settings_.port);
    t.connectToList.reset(curl_slist_append(nullptr, t.connectTo.c_str()));
    set(CURLOPT_CONNECT_TO, t.connectToList.get());
    set(CURLOPT_OPENSOCKETFUNCTION, Relay::OpenCurlSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.relay));
  }
  return set.rc;
}

// Runs the transfer of `h` to its end, or until `ctx` ends; gives the
// transfer's own result.
base::Result<CURLcode> perform(const base::Context& ctx, CURL* h, const std::string& method,
                               const std::string& url, Relay* relay) {
  CurlMulti multi(curl_multi_init());
  if (!multi) return base::Error("failed to create an HTTP request");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return base::Error("failed to create an HTTP request");
  MultiAttachment attached(multi.get(), h);
  // Wakes the poll below the moment the context ends. Declared last so that
  // it is unregistered before the handles go.
  auto wake = ctx.OnDone([m = multi.get()] { curl_multi_wakeup(m); });
  auto multiError = [&](CURLMcode mc) {
    return base::Error(fmt::format("{} \"{}\": {}", method, url, curl_multi_strerror(mc)));
  };
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return multiError(mc);
    if (running == 0) break;
    if (auto err = ctx.Err(); err) return *err;
    std::vector<curl_waitfd> extra;
    if (relay != nullptr) extra = relay->WaitFds();
    // The wake-up ends the wait early; the bound is only a safety net.
    mc = curl_multi_poll(multi.get(), extra.data(), static_cast<unsigned>(extra.size()), 100, nullptr);
    if (mc != CURLM_OK) return multiError(mc);
    if (relay != nullptr) relay->Step();
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  return result;
}

base::Result<RawReply> HTTPClient::Do(const base::Context& ctx, const std::string& url,
                                      const std::string& method, std::optional<std::string_view> body,
                                      bool& bodySent) const {
  std::optional<Relay> relay;
  if (settings_.dial) {
    auto route =
        settings_.dial(ctx, settings_.host, settings_.port, base::Clock::now() + settings_.httpTimeout);
    if (!route) {
      // The route's own words; a route that is closed is so for every try.
      std::string message = fmt::format("{} \"{}\": {}", method, url, route.error().message());
      if (base::Is(route.error(), base::ErrDialFinal)) return base::Error(std::move(message), finalMark());
      return base::Error(std::move(message), route.error());
    }
    auto listening = Relay::Listen(std::move(*route));
    if (!listening) return listening.error();
    relay.emplace(std::move(*listening));
  }
  CurlEasy easy(curl_easy_init());
  if (!easy) return base::Error("failed to create an HTTP request");
  CURL* h = easy.get();
  transfer t;
  if (relay) t.relay = &*relay;
  t.reader = BodyReader{body.value_or(std::string_view{}), 0, &bodySent};
  if (!addHeaders(t.headers, body.has_value())) return base::Error("failed to create an HTTP request");
  if (CURLcode rc = setOptions(h, t, url, method, body.has_value()); rc != CURLE_OK) {
    return base::Error(fmt::format("failed to set up the HTTP request: {}", curl_easy_strerror(rc)));
  }
  auto result = perform(ctx, h, method, url, t.relay);
  if (!result) return result.error();
  if (t.written.tooLarge || *result == CURLE_FILESIZE_EXCEEDED) {
    return base::Error(fmt::format("{} \"{}\": response body exceeds 512 KiB", method, url));
  }
  if (*result != CURLE_OK) {
    std::string_view detail = t.errbuf[0] ? std::string_view(t.errbuf) : curl_easy_strerror(*result);
    std::string message = fmt::format("{} \"{}\": {}", method, url, detail);
    if (verificationFailed(*result)) return base::Error(std::move(message), finalMark());
    return base::Error(std::move(message));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return RawReply{static_cast<int>(status), std::move(t.written.body)};
}

}  // namespace

namespace internal {

base::Result<HTTPReply> newRequest(const base::Context& ctx, const TLSVerify& settings,
                                   const std::string& url, const std::string& method,
                                   std::optional<std::string_view> body,
                                   const std::vector<RequestOption>& options) {
  const requestOptions opts = base::ApplyOptions(options);
  // A negative count still makes the one attempt.
  int maxRetries = std::max(opts.maxRetries, 0);

  auto client = newHTTPClient(settings);
  if (!client) return client.error();

  int unwatchedSent = 0;
  bool unwatchedUnanswered = false;
  int& sent = opts.requestsSent ? *opts.requestsSent : unwatchedSent;
  bool& unanswered = opts.deliveredUnanswered ? *opts.deliveredUnanswered : unwatchedUnanswered;
  std::optional<base::Error> last;
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) {
      if (auto err = ctx.Err(); err) return *err;
      // Cut short when the context ends: an interrupt or the deadline does
      // not wait for the pause.
      if (ctx.Wait(opts.retryDelay)) return ctx.Err().value_or(base::ErrCanceled);
    }
    bool delivered = false;
    auto reply = client->Do(ctx, url, method, body, delivered);
    if (delivered) ++sent;
    if (!reply) {
      unanswered = unanswered || delivered;
      if (auto err = ctx.Err(); err) return *err;
      if (base::Is(reply.error(), finalMark())) return reply.error();
      last = reply.error();
      continue;
    }
    if (reply->status >= 500) unanswered = unanswered || delivered;
    // The service answers these without an envelope worth retrying for.
    if (reply->status == 500 || reply->status == 401) return errNoValidResponse;
    auto envelope = decodeEnvelope(reply->body, ctx);
    if (!envelope && reply->status >= 300 && reply->status < 500) {
      // A redirect or a refusal by whatever answers on the port (a TLS
      // front end, another web server): asking again gets the same page.
      if (auto err = ctx.Err(); err) return *err;
      return statusError(reply->status, reply->body, settings.tlsCrt.empty());
    }
    if (!envelope) {
      unanswered = unanswered || delivered;
      if (auto err = ctx.Err(); err) return *err;
      last = envelope.error();
      continue;
    }
    return HTTPReply{reply->status, std::move(*envelope)};
  }
  if (last) return *last;
  return base::Error("no request attempt was made");
}

}  // namespace internal

}  // namespace orvane::api
