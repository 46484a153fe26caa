#include "base/host_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::base {

namespace {

constexpr std::string_view kEllipsis = "…";
// Quotes, separators a spreadsheet may split on, and the characters that
// begin or hold a formula: "=", "+", "@", and "|" of a DDE link.
constexpr std::string_view kIdentifierRefused = "\"',;|\\=+@`";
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

// Characters that a terminal does not show as themselves: the format
// characters (Unicode category Cf: the marks and overrides that reorder the
// text around them, so a GPU name with U+202E shows the rest of the line
// reversed, zero-width and invisible characters such as U+200B and U+FEFF,
// the tag characters U+E0000 to U+E007F that can hide text), and the line
// and paragraph separators. Ranges from the Unicode 15 character database,
// in order.
bool hiddenOrReordering(uint32_t cp) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
  };
  for (const Range& r : kFormat) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// "\u" and four lower-case hex digits, or "\U" and eight beyond U+FFFF.
void appendCodePointEscape(std::string& out, uint32_t cp) {
  const int digits = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string EscapeHostText(std::string_view text, size_t max) {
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
    } else if ((cp >= 0x80 && cp <= 0x9F) || hiddenOrReordering(cp)) {
      appendCodePointEscape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
    if (out.size() > max) {
      out.resize(cut);
      out += kEllipsis;
      return out;
    }
    if (out.size() + kEllipsis.size() <= max) cut = out.size();
  }
  return out;
}

std::string CapText(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t keep = max > kEllipsis.size() ? max - kEllipsis.size() : 0;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += kEllipsis;
  return text;
}

std::string CapForJSON(std::string text, size_t max) {
  // What the character at `i` takes once the JSON writer has escaped it, and
  // how many bytes it is; a byte of invalid UTF-8 becomes U+FFFD.
  auto next = [&text](size_t i, size_t& bytes) -> size_t {
    const auto c = static_cast<unsigned char>(text[i]);
    bytes = 1;
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    if (c < 0x20) return 6;
    if (c < 0x80) return 1;
    uint32_t cp = 0;
    const size_t len = sequenceLength(std::string_view(text).substr(i), cp);
    if (len == 0) return 3;
    bytes = len;
    return len;
  };
  size_t total = 0;
  for (size_t i = 0, bytes = 0; i < text.size(); i += bytes) total += next(i, bytes);
  if (total <= max) return text;
  const size_t room = max > kEllipsis.size() ? max - kEllipsis.size() : 0;
  size_t used = 0, keep = 0;
  for (size_t i = 0, bytes = 0; i < text.size(); i += bytes) {
    const size_t cost = next(i, bytes);
    if (used + cost > room) break;
    used += cost;
    keep = i + bytes;
  }
  text.resize(keep);
  text += kEllipsis;
  return text;
}

std::vector<std::string> ListedEntries(const std::vector<std::string>& entries) {
  if (entries.size() <= kMaxListedEntries) return entries;
  std::vector<std::string> shown(entries.begin(), entries.begin() + kMaxListedEntries);
  shown.push_back(std::string(kEllipsis) + " and " + std::to_string(entries.size() - kMaxListedEntries) +
                  " more");
  return shown;
}

std::string JoinListed(const std::vector<std::string>& entries, std::string_view sep) {
  std::string out;
  for (const std::string& entry : ListedEntries(entries)) {
    if (!out.empty()) out += sep;
    out += entry;
  }
  return out;
}

bool IsUsableIdentifier(std::string_view id) {
  if (id.size() > kMaxIdentifierBytes) return false;
  if (!id.empty() && id.front() == '-') return false;
  for (char c : id) {
    // Printable ASCII without blanks: real serials are digits and real UUIDs
    // "GPU-" and hex groups.
    if (c <= ' ' || c > '~') return false;
    if (kIdentifierRefused.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace orvane::base
