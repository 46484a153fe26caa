#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/internal/http.h"
#include "base/host_text.h"
#include "base/text.h"
#include "log/log.h"

namespace orvane::api {

using namespace internal;

const base::Error errHTTPAppendCaFile("failed to parse CA file");
const base::Error errInternalServer("Kelmora™ service is currently unavailable");
const base::Error errInvalidArguments("invalid arguments provided to Kelmora™ service");
const base::Error errPermissionDenied("Kelmora™ service permission denied");
const base::Error errUnauthorized("Kelmora™ service unauthirized");
const base::Error errLicApplyReachedLimit("license apply reached limit");
const base::Error errLicApplyNotAllowed("license cannot be applied");
const base::Error errLicApplyFormatInvalid("license format is invalid");
const base::Error errunexpectFail("Kelmora™ service unexpect error");
const base::Error errNoValidResponse("failed to get valid response from server");

RequestOption WithRetry(int maxRetries, std::chrono::nanoseconds retryDelay) {
  return [maxRetries, retryDelay](requestOptions& o) {
    o.maxRetries = maxRetries;
    o.retryDelay = retryDelay;
  };
}

RequestOption WithRequestsSent(int* sent) {
  return [sent](requestOptions& o) { o.requestsSent = sent; };
}

RequestOption WithDeliveredUnanswered(bool* unanswered) {
  return [unanswered](requestOptions& o) { o.deliveredUnanswered = unanswered; };
}

namespace internal {

base::Status checkRespond(int status, const responseBody& body) {
  if (status != 200) {
    log::Instance().Debug("Failed to get respond, server status code", {{"http status code", status}});
    return errunexpectFail;
  }
  if (body.Code == 0) return std::nullopt;
  log::Instance().Debug("Failed to get respond, MGR status code",
                        {{"status code", static_cast<StatusCode>(body.Code)}});
  switch (body.Code) {
    case 200:
      return errInternalServer;
    case 201:
      return errInvalidArguments;
    case 202:
    case 203:
      return errPermissionDenied;
    case 401:
      return errUnauthorized;
    case 2004:
      return errLicApplyReachedLimit;
    case 2005:
      return errLicApplyNotAllowed;
    case 2011:
      return errLicApplyFormatInvalid;
    default:
      return errunexpectFail;
  }
}

namespace {

// The library's messages start with "[json.exception.parse_error.101] ",
// which says nothing to a reader of ours.
std::string jsonMessage(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The value of `name` in `obj`: the exact key when present, otherwise the
// last key that matches without regard to letter case.
template <typename Json>
Json* findKey(Json& obj, std::string_view name) {
  Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (base::EqualFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

// A number or a literal is shown as it is, which is short; a string, list
// or object only by its type: it may be long, or echo what we sent (a token,
// a key).
base::Error fieldError(std::string_view field, std::string_view want, const json& got) {
  const bool shown = got.is_number() || got.is_boolean() || got.is_null();
  return base::Error(
      fmt::format("field \"{}\": expected {}, got {}", field, want, shown ? got.dump() : got.type_name()));
}

// Deeper nesting than any envelope needs; the bound keeps every later walk
// over the tree (copy, dump, destruction) far from the stack's limit.
constexpr int kMaxJSONDepth = 64;
// The most values (scalars, objects and arrays) one body may hold. 256 GPU
// records of a dozen fields are some 3,300 values; the bound leaves room for
// metadata and keeps one body's tree small, where a body of empty records
// would take a hundred times its size.
constexpr size_t kMaxJSONValues = 16384;
// The most bytes of keys and strings one body's tree may hold. 256 GPU
// records carry some 60 KiB of them; a tree of wide keys or long strings
// costs a few times their bytes, and ten hosts answering at once must not
// take the run's memory.
constexpr size_t kMaxJSONTextBytes = 256 << 10;
// How often the decoder looks at the context, in tokens read.
constexpr size_t kContextCheckTokens = 4096;
// The most of the parser's "last read" token kept in an error text.
constexpr size_t kMaxTokenInError = 32;

// Builds the tree of the first JSON value, in time linear in the body
// whatever its shape: each open object keeps an index of its keys, where
// the library's own builder scans the earlier members for every new one.
// It stops at the first value nested deeper than kMaxJSONDepth, past
// kMaxJSONValues values or kMaxJSONTextBytes of keys and strings, and when
// the context ends. Of two members with the
// same key the later value stays, in the place of the first.
class BoundedReader {
 public:
  BoundedReader(json& result, const base::Context& ctx) : root_(result), ctx_(ctx) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return text(v.size()) && scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    if (!counted(false) || !text(k.size())) return false;
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& e) {
    error_ = shortened(jsonMessage(e), lastToken);
    return false;
  }

  // Why reading stopped; empty when it did not, or when the context ended.
  const std::string& error() const { return error_; }
  // The context's error, when that is what stopped the reading.
  const base::Status& stopped() const { return stopped_; }

 private:
  struct Frame {
    json* container;
    // The places of the object's members by the hash of their keys; the
    // keys themselves are only in the members, never copied a second time.
    std::unordered_multimap<size_t, size_t> index;
    std::string key;
  };

  // Counts the bytes of a key or a string; false past the bound.
  bool text(size_t bytes) {
    textBytes_ += bytes;
    if (textBytes_ <= kMaxJSONTextBytes) return true;
    error_ = fmt::format("more than {} KiB of text", kMaxJSONTextBytes >> 10);
    return false;
  }

  // Counts a token; false when the reading must stop.
  bool counted(bool isValue) {
    if (++tokens_ % kContextCheckTokens == 0) {
      if (auto err = ctx_.Err(); err) {
        stopped_ = err;
        return false;
      }
    }
    if (isValue && ++values_ > kMaxJSONValues) {
      error_ = fmt::format("more than {} values", kMaxJSONValues);
      return false;
    }
    return true;
  }

  // Puts `v` where the open container wants its next value.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      auto& items = f.container->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The ordered map's own insert would look for the key among all the
    // members; its vector takes the new member as it is.
    auto& members = static_cast<json::object_t::Container&>(f.container->get_ref<json::object_t&>());
    const size_t hash = std::hash<std::string>{}(f.key);
    for (auto [it, end] = f.index.equal_range(hash); it != end; ++it) {
      if (members[it->second].first == f.key) {
        json& slot = members[it->second].second;
        slot = std::move(v);
        return &slot;
      }
    }
    f.index.emplace(hash, members.size());
    members.emplace_back(std::move(f.key), std::move(v));
    return &members.back().second;
  }

  bool scalar(json&& v) {
    if (!counted(true)) return false;
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    if (!counted(true)) return false;
    if (stack_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJSONDepth);
      return false;
    }
    json* at = place(std::move(container));
    stack_.push_back(Frame{at, {}, {}});
    return true;
  }

  // The message with a long "last read" token cut short: a host decides
  // what that token is, and it can be a megabyte.
  static std::string shortened(std::string message, const std::string& token) {
    if (token.size() <= kMaxTokenInError) return message;
    const std::string quoted = "last read: '" + token + "'";
    const size_t at = message.find(quoted);
    if (at == std::string::npos) return message;
    size_t keep = kMaxTokenInError;
    // Never split a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(token[keep]) & 0xC0) == 0x80) --keep;
    message.replace(at, quoted.size(), "last read: '" + token.substr(0, keep) + "…'");
    return message;
  }

  json& root_;
  const base::Context& ctx_;
  std::vector<Frame> stack_;
  size_t tokens_ = 0;
  size_t values_ = 0;
  size_t textBytes_ = 0;
  std::string error_;
  base::Status stopped_;
};

// Missing and null leave `out` untouched.
base::Status readUint32(const json& obj, std::string_view field, uint32_t& out) {
  const json* v = findKey(obj, field);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return fieldError(field, "an unsigned 32-bit integer", *v);
  }
  out = static_cast<uint32_t>(v->get<uint64_t>());
  return std::nullopt;
}

base::Status readString(const json& obj, std::string_view field, std::string& out) {
  const json* v = findKey(obj, field);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fieldError(field, "a string", *v);
  out = v->get<std::string>();
  return std::nullopt;
}

base::Status readOptionalString(const json& obj, std::string_view field, std::optional<std::string>& out) {
  const json* v = findKey(obj, field);
  if (!v || v->is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v->is_string()) return fieldError(field, "a string or null", *v);
  out = v->get<std::string>();
  return std::nullopt;
}

base::Result<gpuInfo> decodeGPU(const json& v) {
  if (!v.is_object()) {
    return base::Error(fmt::format("expected a JSON object, got {}", v.type_name()));
  }
  gpuInfo g;
  for (auto status : {readString(v, "name", g.Name), readString(v, "series", g.Brand),
                      readOptionalString(v, "uuid", g.Uuid), readOptionalString(v, "serial_number", g.Serial),
                      readUint32(v, "pci_device_id", g.PciDeviceId), readUint32(v, "pci_bus", g.PciBus),
                      readUint32(v, "architecture", g.Architecture)}) {
    if (status) return *status;
  }
  return g;
}

}  // namespace

namespace {

std::string_view reasonPhrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {495, "SSL Certificate Error"},
      {496, "SSL Certificate Required"},
      {497, "HTTP Request Sent to HTTPS Port"},
  };
  for (auto [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "";
}

// The text of an HTML page's <title>, its blanks folded; a plain scan, as
// the page comes from whatever answers on the port.
std::string pageTitle(std::string_view body) {
  // A title is near the top; the rest of a page is not looked at.
  constexpr size_t kMaxTitleScanBytes = size_t{64} << 10;
  const std::string lower = base::ToLower(body.substr(0, std::min(body.size(), kMaxTitleScanBytes)));
  const size_t open = lower.find("<title");
  if (open == std::string::npos) return "";
  const size_t start = lower.find('>', open);
  if (start == std::string::npos) return "";
  const size_t end = lower.find("</title", start);
  if (end == std::string::npos) return "";
  std::string title;
  for (char c : body.substr(start + 1, end - start - 1)) {
    const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    if (blank) {
      if (!title.empty() && title.back() != ' ') title += ' ';
    } else {
      title += c;
    }
  }
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// The most bytes of a page title a reason shows.
constexpr size_t kMaxTitleBytes = 120;

}  // namespace

base::Error statusError(int status, std::string_view body, bool noClientCertificate) {
  const std::string_view phrase = reasonPhrase(status);
  std::string text =
      phrase.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, phrase);
  std::string title = pageTitle(body);
  // Servers title their pages "400 No required SSL certificate was sent".
  if (const std::string code = std::to_string(status) + " "; title.rfind(code, 0) == 0) {
    title.erase(0, code.size());
  }
  if (!title.empty() && title != phrase) {
    text += ": " + base::CapText(base::EscapeHostText(title), kMaxTitleBytes);
  }
  if (noClientCertificate && (status == 400 || status == 403)) {
    text += " (the service may require a client certificate: tls_crt, tls_key)";
  }
  return base::Error(text);
}

base::Result<responseBody> decodeEnvelope(std::string_view raw, const base::Context& ctx) {
  json v;
  try {
    // Not strict: reading stops after the first value, and what follows it
    // is never looked at.
    BoundedReader reader(v, ctx);
    if (!json::sax_parse(raw.begin(), raw.end(), &reader, nlohmann::json::input_format_t::json, false)) {
      if (const base::Status& stopped = reader.stopped(); stopped) return *stopped;
      return base::Error("invalid JSON response: " + reader.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Error("invalid JSON response: " + jsonMessage(e));
  }
  responseBody body;
  if (v.is_null()) return body;
  if (!v.is_object()) {
    return base::Error(fmt::format("invalid JSON response: expected an object, got {}", v.type_name()));
  }
  if (auto err = readUint32(v, "code", body.Code); err) return base::Wrap("invalid JSON response", *err);
  if (json* data = findKey(v, "data")) body.Data = std::move(*data);
  if (json* meta = findKey(v, "metadata")) body.Metadata = std::move(*meta);
  return body;
}

template <>
base::Result<std::vector<gpuInfo>> unmarshalApiResponse(const std::optional<json>& raw) {
  if (!raw) return base::Error("invalid GPU list: the response has no \"data\"");
  std::vector<gpuInfo> gpus;
  if (raw->is_null()) return gpus;
  if (!raw->is_array()) {
    return base::Error(fmt::format("invalid GPU list: expected an array, got {}", raw->type_name()));
  }
  gpus.reserve(raw->size());
  for (size_t i = 0; i < raw->size(); ++i) {
    auto gpu = decodeGPU((*raw)[i]);
    if (!gpu) return base::Wrap(fmt::format("invalid GPU record {}", i), gpu.error());
    gpus.push_back(std::move(*gpu));
  }
  return gpus;
}

base::Result<std::string> marshalJSON(const json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's text quotes the offending byte; a token or key must not
    // reach a log record, not even in part.
    return base::Error("json: string is not valid UTF-8");
  }
  std::string out;
  out.reserve(text.size());
  // Outside strings JSON has no <, > or &, so every one found is inside a
  // string and can be escaped in place.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace internal

}  // namespace orvane::api
