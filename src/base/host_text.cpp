#include "base/host_text.h"

#include <cstdint>

namespace orvane::base {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4),
// or 0 when its first byte does not begin one. Overlong forms, surrogates and
// code points beyond U+10FFFF are not well-formed.
size_t sequenceLength(std::string_view s, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string EscapeHostText(std::string_view text) {
  std::string out;
  // The end of the last piece that still leaves room for the ellipsis.
  size_t cut = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = sequenceLength(text.substr(i), cp);
    if (len == 0) {
      appendByteEscape(out, static_cast<unsigned char>(text[i]));
      i += 1;
    } else if (cp == '\n') {
      out += "\\n";
      i += 1;
    } else if (cp == '\r') {
      out += "\\r";
      i += 1;
    } else if (cp == '\t') {
      out += "\\t";
      i += 1;
    } else if (cp < 0x20 || cp == 0x7F) {
      appendByteEscape(out, static_cast<unsigned char>(cp));
      i += 1;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
    if (out.size() > kMaxHostTextBytes) {
      out.resize(cut);
      out += kEllipsis;
      return out;
    }
    if (out.size() + kEllipsis.size() <= kMaxHostTextBytes) cut = out.size();
  }
  return out;
}

bool IsUsableIdentifier(std::string_view id) {
  if (!id.empty()) {
    switch (id.front()) {
      case '=':
      case '+':
      case '-':
      case '@':
      case '\t':
      case '\r':
        return false;
      default:
        break;
    }
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace orvane::base
