/*
 * Pins three string functions. EscapeHostText turns control, format and malformed characters into
 * visible escapes and cuts long text, IsUsableIdentifier refuses ids by character and length, and
 * CapForJSON cuts by written length. The tables put the row's name into the trace of a failure.
 * Strings are compared byte for byte, so the ellipsis counts as its three bytes of UTF-8.
 */
#include "base/host_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

TEST(EscapeHostText, Table) {
  struct Row {
    const char* name;
    // A std::string and not a C string, so that the "nul" row can carry a zero byte; its length is
    // given as 3 for the same reason.
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", "NVIDIA A100-SXM4-40GB", "NVIDIA A100-SXM4-40GB"},
      {"empty", "", ""},
      {"forged report line and terminal title", "NVIDIA GT 710\n     - 10.0.0.7: OK\x1b]0;owned\x07\x1b[2J",
       "NVIDIA GT 710\\n     - 10.0.0.7: OK\\x1b]0;owned\\x07\\x1b[2J"},
      {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
      {"nul", std::string("a\0b", 3), "a\\x00b"},
      {"del",
       "a\x7f"
       "b",
       "a\\x7fb"},
      {"c1 control sequence introducer",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"c1 next line",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"first char after c1 kept", "\xc2\xa0", "\xc2\xa0"},
      {"other scripts kept", "Kelmora™ ГПУ 显卡 😀", "Kelmora™ ГПУ 显卡 😀"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a\\x80b"},
      {"latin-1 byte", "caf\xe9", "caf\\xe9"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut sequence at the end", "ab\xe2\x84", "ab\\xe2\\x84"},
      {"backslash kept", "C:\\x1b", "C:\\x1b"},
      {"right-to-left override", "A100\u202eDCBA", "A100\\u202eDCBA"},
      {"every reordering mark and separator",
       "\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u2028\u2029",
       "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u2028\\u2029"},
      {"neighbours kept", "\u200a\u2027x\u202f\u2070\u0600", "\u200a\u2027x\u202f\u2070\\u0600"},
      {"every kind of format character",
       "\u00ad\u061c\u200b\u200d\u2060\u206a\ufeff\U000110bd\U000e0001\U000e0041\U000e007f",
       "\\u00ad\\u061c\\u200b\\u200d\\u2060\\u206a\\ufeff\\U000110bd\\U000e0001\\U000e0041\\U000e007f"},
      {"beside the format characters", "\u061b\u061d\U000e0080", "\u061b\u061d\U000e0080"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EscapeHostText(row.in), row.want);
    // Escaped text is left as it is.
    EXPECT_EQ(EscapeHostText(row.want), row.want);
  }
}

TEST(EscapeHostText, CutsAtTheLimitWithAnEllipsis) {
  // A text of just 512 bytes is left whole. One byte more, and 509 of text and 3 of the ellipsis
  // make up the 512.
  EXPECT_EQ(EscapeHostText(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(EscapeHostText(std::string(513, 'a')), std::string(509, 'a') + "…");
  EXPECT_EQ(EscapeHostText(std::string(1 << 20, 'a')), std::string(509, 'a') + "…");

  // Escapes count by what is shown, and an escape or a character is never
  // split: 127 escapes of 4 bytes fill 508 bytes, the next one would pass
  // 509.
  std::string controls(200, '\x1b');
  std::string got = EscapeHostText(controls);
  EXPECT_EQ(got.size(), 127 * 4 + std::string("…").size());
  // The last 7 bytes are one whole escape of 4 and the ellipsis of 3, so the cut fell between two
  // escapes.
  EXPECT_EQ(got.substr(got.size() - 7),
            "\\x1b"
            "…");

  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "显";  // 3 bytes each
  got = EscapeHostText(wide);
  EXPECT_LE(got.size(), kMaxHostTextBytes);
  // 169 characters fill 507 bytes; a 170th would reach 510 and leave no room for the ellipsis
  // within 512.
  EXPECT_EQ(got, std::string(wide.substr(0, 169 * 3)) + "…");
}

TEST(EscapeHostText, AppliedTwiceChangesNothingMore) {
  const std::string inputs[] = {
      "x\n\x1b]0;t\x07",     std::string(2000, '\n'),   "caf\xe9\xc2\x9b",
      std::string(600, 'z'), "A100\u202e\u2066x\u2029",
  };
  for (const auto& in : inputs) {
    // The 2000 line feeds and the 600 letters are cut in the first pass, so this also shows that a
    // cut result is not cut again.
    std::string once = EscapeHostText(in);
    EXPECT_EQ(EscapeHostText(once), once);
    for (char c : once) {
      // Without the cast a byte of 0x80 or more would be negative where char is signed, and kept
      // UTF-8 would fail the comparison with 0x20.
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << static_cast<int>(b);
    }
  }
}

TEST(IsUsableIdentifier, Table) {
  struct Row {
    const char* name;
    std::string id;
    bool want;
  };
  const Row rows[] = {
      {"serial", "1324021045781", true},
      {"uuid", "GPU-0b0e5f3a-7c2d-4e51-9a1b-2c3d4e5f6a7b", true},
      {"empty", "", true},
      {"formula", "=HYPERLINK(\"x\")", false},
      {"plus", "+1", false},
      {"minus", "-1", false},
      {"at", "@SUM(A1)", false},
      {"leading tab", "\t1", false},
      {"leading cr", "\r1", false},
      {"newline inside", "12\n34", false},
      {"escape inside", "12\x1b[2J", false},
      {"nul inside", std::string("12\0", 3), false},
      {"del inside", "12\x7f", false},
      {"c1 inside", "12\xc2\x9b", false},
      // Formulas may stand after a separator: "=" anywhere is refused now.
      {"equals later", "A=1", false},
      // Real identifiers are ASCII: no name is refused for it.
      {"non-ascii letter", "GPU-Ä1", false},
      {"a formula after a semicolon", "S;=cmd|' /C calc'!A0", false},
      {"blank inside", "12 34", false},
      {"128 bytes", std::string(128, '7'), true},
      {"129 bytes", std::string(129, '7'), false},
      {"hyphens inside", "GPU-12-34", true},
      {"dots, colons and braces", "A.b:C_{1}#2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsUsableIdentifier(row.id), row.want);
  }
  // Each character stands between digits, so it must be refused inside an id and not just in
  // front.
  for (char c : std::string_view("\"',;|\\=+@`")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_FALSE(IsUsableIdentifier(std::string("12") + c + "34"));
  }
}

// As long as it is written: the JSON writer doubles quotes and backslashes.
TEST(CapForJSON, CutsByTheWrittenLength) {
  auto written = [](const std::string& t) {
    size_t n = 0;
    for (unsigned char c : t) n += (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
    return n;
  };
  struct Row {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // With 3 for the ellipsis, 50 backslashes make 100 + 3 = 103, 3 quotes 6 + 3 = 9 and 2 controls
  // 12 + 3 = 15. In the last row "ab™…" takes 8 bytes, and one more "™" would make 11, past the
  // 10.
  const Row rows[] = {
      {"fits", "A100 \"x\"", 20, "A100 \"x\""},
      {"backslashes count twice", std::string(300, '\\'), 103, std::string(50, '\\') + "…"},
      {"quotes count twice", std::string(10, '"'), 9, std::string(3, '"') + "…"},
      {"controls count six", std::string(4, '\x01'), 15, std::string(2, '\x01') + "…"},
      {"a character is never split", "ab™™™", 10, "ab™…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = CapForJSON(row.in, row.max);
    EXPECT_EQ(got, row.want);
    EXPECT_LE(written(got), row.max);
  }
}

}  // namespace
}  // namespace orvane::base
