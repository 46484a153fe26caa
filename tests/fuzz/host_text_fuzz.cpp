// The escaping of host text: whatever a host sends, what is shown holds no
// control character, is well-formed UTF-8, fits the limit, and escaping it
// again changes nothing. The identifier check refuses every control byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/host_text.h"
#include "fuzz_check.h"

namespace {

// True when `s` is well-formed UTF-8 without C0, DEL or C1 controls.
bool shownSafely(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = EscapeHostText(text);
  FUZZ_CHECK(shownSafely(shown));
  FUZZ_CHECK(shown.size() <= kMaxHostTextBytes);
  FUZZ_CHECK(EscapeHostText(shown) == shown);
  // Text that is already safe and short is shown as it is.
  if (text.size() <= kMaxHostTextBytes && shownSafely(text)) FUZZ_CHECK(shown == text);
  if (IsUsableIdentifier(text)) {
    for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    FUZZ_CHECK(text.empty() || (text[0] != '=' && text[0] != '+' && text[0] != '-' && text[0] != '@'));
  }
  return 0;
}
