// The service's response envelope and the GPU list in its "data".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/internal/http.h"
#include "fuzz_check.h"

namespace {

// Levels of nesting, counted without recursion: 1 for a scalar or an empty
// list. Also checks that no object holds a key twice, and counts the values
// and the bytes of keys and strings.
size_t depth(const orvane::api::internal::json& root, size_t& values, size_t& textBytes) {
  size_t deepest = 0;
  std::vector<std::pair<const orvane::api::internal::json*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    ++values;
    if (v->is_object()) {
      std::set<std::string> keys;
      for (auto it = v->begin(); it != v->end(); ++it) {
        FUZZ_CHECK(keys.insert(it.key()).second);
        textBytes += it.key().size();
      }
    }
    if (v->is_string()) textBytes += v->get_ref<const std::string&>().size();
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back({&child, d + 1});
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::api;
  using namespace orvane::api::internal;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto envelope = decodeEnvelope(raw);
  if (!envelope) {
    FUZZ_CHECK(envelope.error().message().rfind("invalid JSON response", 0) == 0);
    // The parser's "last read" token is cut short: a long body never makes
    // a long reason.
    FUZZ_CHECK(envelope.error().message().size() <= 512);
    return 0;
  }
  // Nothing deeper than 64 levels is kept (the envelope is the first), so
  // the walks below stay shallow.
  // And no more values, nor bytes of keys and strings, than the decoder's
  // bounds.
  if (envelope->Data) {
    size_t values = 0, textBytes = 0;
    FUZZ_CHECK(depth(*envelope->Data, values, textBytes) <= 63);
    FUZZ_CHECK(values <= 16384);
    FUZZ_CHECK(textBytes <= (256u << 10));
  }
  auto gpus = unmarshalApiResponse<std::vector<gpuInfo>>(envelope->Data);
  if (gpus) {
    FUZZ_CHECK(envelope->Data.has_value());
    FUZZ_CHECK(gpus->size() == (envelope->Data->is_null() ? 0 : envelope->Data->size()));
  } else {
    FUZZ_CHECK(gpus.error().message().rfind("invalid GPU", 0) == 0);
  }
  // A decoded value is valid JSON again, and the request encoder escapes it.
  if (envelope->Data) {
    auto encoded = marshalJSON(*envelope->Data);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(encoded->find_first_of("<>&") == std::string::npos);
  }
  return 0;
}
