// The host token from the management command's output, against a plain scan
// for the same rule: the letters after the leftmost "?code=" that is followed
// by a letter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "workflow/token_stage.h"

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> scan(std::string_view out) {
  constexpr std::string_view kMarker = "?code=";
  for (size_t at = out.find(kMarker); at != std::string_view::npos; at = out.find(kMarker, at + 1)) {
    size_t begin = at + kMarker.size();
    size_t end = begin;
    while (end < out.size() && isLetter(out[end])) ++end;
    if (end > begin) return std::string(out.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(orvane::workflow::extractToken(output) == scan(output));
  return 0;
}
