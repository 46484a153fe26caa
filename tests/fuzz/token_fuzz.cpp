// The host token from the management command's output, against the pattern
// that states the rule: the letters after the leftmost "?code=" that is
// followed by a letter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "workflow/internal/token_stage.h"

namespace {

// The library's matcher recurses once per letter; past this size the
// reference itself would overflow the stack.
constexpr size_t kMaxReferenced = 4096;

std::optional<std::string> reference(std::string_view out) {
  static const std::regex kPattern(R"(\?code=([a-zA-Z]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(out.begin(), out.end(), m, kPattern)) return std::nullopt;
  return m[1].str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto token = orvane::workflow::internal::extractToken(output);
  if (size <= kMaxReferenced) FUZZ_CHECK(token == reference(output));
  if (token) FUZZ_CHECK(!token->empty() && output.find("?code=" + *token) != std::string_view::npos);
  return 0;
}
