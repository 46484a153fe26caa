// The service's response envelope and the GPU list in its "data".

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "api/internal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::api;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto envelope = decodeEnvelope(raw);
  if (!envelope) {
    FUZZ_CHECK(envelope.error().message().rfind("invalid JSON response", 0) == 0);
    return 0;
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
