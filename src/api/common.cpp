#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "api/internal.h"
#include "base/text.h"
#include "log/log.h"

namespace orvane::api {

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

RequestOption WithRequestSent(bool* sent) {
  return [sent](requestOptions& o) { o.requestSent = sent; };
}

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
const json* findKey(const json& obj, std::string_view name) {
  const json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (base::EqualFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

base::Error fieldError(std::string_view field, std::string_view want, const json& got) {
  return base::Error(fmt::format("field \"{}\": expected {}, got {}", field, want, got.dump()));
}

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

base::Result<responseBody> decodeEnvelope(std::string_view raw) {
  json v;
  try {
    // Reading from a stream stops after the first value; what follows it is
    // never looked at.
    std::istringstream in{std::string(raw)};
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return base::Error("invalid JSON response: " + jsonMessage(e));
  }
  responseBody body;
  if (v.is_null()) return body;
  if (!v.is_object()) {
    return base::Error(fmt::format("invalid JSON response: expected an object, got {}", v.type_name()));
  }
  if (auto err = readUint32(v, "code", body.Code)) return base::Wrap("invalid JSON response", *err);
  if (const json* data = findKey(v, "data")) body.Data = *data;
  if (const json* meta = findKey(v, "metadata")) body.Metadata = *meta;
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

}  // namespace orvane::api
