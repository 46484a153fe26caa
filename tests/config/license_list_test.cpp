/*
 * Checks reading a license list from CSV into a map from GPU identifier to key, and writing a file
 * of identifiers. The table test goes through a file on disk because the function under test takes
 * a path, while the shared-key test feeds text straight to the decoder and looks at the row data
 * kept beside the map. The last test joins both directions: a freshly written file has identifiers
 * but no keys, and the reader must refuse it. Error messages are compared in full.
 */
#include "config/internal/ranges.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/files.h"

namespace orvane::config {
using namespace internal;
namespace {

using testsupport::TempDir;

// Some cases pin the order of the checks on a row: first whether the identifier is usable, then
// whether it is a duplicate, then whether the key is empty. So "=1" given twice is reported as
// unusable in row 1, and S1 followed by S1 without a key is a duplicate, not an empty key.
TEST(ParseApplyLicenseListFromPath, Cases) {
  struct Case {
    const char* name;
    // The full file content, with header, line endings and any byte order mark spelled out.
    std::string content;
    // Identifiers are compared exactly, so abc and ABC are two entries, and one empty identifier
    // is accepted as a key of the map.
    LicenseMap want;
    std::string err;
  };
  // A column missing from the header reads as empty in the rows, and the row check that trips over
  // it is reported with the header in brackets. Without a key column the first row fails as an
  // empty key. Without an identifier column the first row takes the empty identifier and the
  // second is its duplicate, which is why that case has two rows. With neither column, row 1
  // already fails on its key. Column names must match in case, though a trailing blank in a header
  // cell is accepted.
  const Case cases[] = {
      {"two rows", "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\n", {{"S1", "K1"}, {"S2", "K2"}}, ""},
      {"header only", "GPU Serial Number/UUID,License Key\n", {}, ""},
      {"BOM, CRLF, free column order, extra column",
       "\xEF\xBB\xBFLicense Key,Host,GPU Serial Number/UUID\r\nK1,h1,S1\r\n\r\nK2,h2,S2\r\n",
       {{"S1", "K1"}, {"S2", "K2"}},
       ""},
      {"header cell with trailing blank", "GPU Serial Number/UUID ,License Key\nS1,K1\n", {{"S1", "K1"}}, ""},
      {"case makes different ids",
       "GPU Serial Number/UUID,License Key\nabc,K1\nABC,K2\n",
       {{"abc", "K1"}, {"ABC", "K2"}},
       ""},
      // No real identifier holds a blank: a leading one is refused now.
      {"a blank is unusable",
       "GPU Serial Number/UUID,License Key\nabc,K1\n abc,K3\n",
       {},
       "license list row 2 holds an unusable GPU identifier:  abc"},
      {"a formula after a semicolon",
       "GPU Serial Number/UUID,License Key\n\"S;=cmd|' /C calc'!A0\",K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: S;=cmd|' /C calc'!A0"},
      {"longer than 128 bytes",
       "GPU Serial Number/UUID,License Key\n" + std::string(129, '7') + ",K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: " + std::string(129, '7')},
      {"empty id is a key", "GPU Serial Number/UUID,License Key\n,K1\n", {{"", "K1"}}, ""},
      {"zero-byte file", "", {}, "empty csv file given"},
      {"only empty lines", "\n\r\n\n", {}, "empty csv file given"},
      {"lone CR before the end is no part of the last key",
       "GPU Serial Number/UUID,License Key\r\nS1,K1\r\nS2,K2\r",
       {{"S1", "K1"}, {"S2", "K2"}},
       ""},
      {"duplicate with the same key",
       "GPU Serial Number/UUID,License Key\nS1,K1\nS1,K1\n",
       {},
       "duplicate serial number found in license list: S1"},
      {"duplicate before empty key",
       "GPU Serial Number/UUID,License Key\nS1,K1\nS1,\n",
       {},
       "duplicate serial number found in license list: S1"},
      {"empty key",
       "GPU Serial Number/UUID,License Key\nS1,K1\nS2,\n",
       {},
       "empty license key for serial number: S2"},
      // The message's usual text stays first; the header is named as the
      // cause.
      {"no key column",
       "GPU Serial Number/UUID\nS1\n",
       {},
       "empty license key for serial number: S1 (the header has no \"License Key\" column; it reads: GPU "
       "Serial "
       "Number/UUID)"},
      {"a semicolon file",
       "GPU Serial Number/UUID;License Key\n1654001008631;K1\n1654001008632;K2\n",
       {},
       "empty license key for serial number:  (the header has neither a \"GPU Serial Number/UUID\" nor a "
       "\"License Key\" column; it reads: GPU Serial Number/UUID;License Key)"},
      {"a header in lower case",
       "gpu serial number/uuid,license key\n1654001008631,K1\n",
       {},
       "empty license key for serial number:  (the header has neither a \"GPU Serial Number/UUID\" nor a "
       "\"License Key\" column; it reads: gpu serial number/uuid,license key)"},
      {"another identifier name",
       "Serial,License Key\n1654001008631,K1\n1654001008632,K2\n",
       {},
       "duplicate serial number found in license list:  (the header has no \"GPU Serial Number/UUID\" "
       "column; "
       "it reads: Serial,License Key)"},
      {"a key of only blanks",
       "GPU Serial Number/UUID,License Key\nS1,K1\n1654001008631, \n",
       {},
       "empty license key for serial number: 1654001008631"},
      {"a key of a tab",
       "GPU Serial Number/UUID,License Key\n1654001008631,\"\t\"\n",
       {},
       "empty license key for serial number: 1654001008631"},
      {"formula identifier",
       "GPU Serial Number/UUID,License Key\nS1,K1\n\"=HYPERLINK(\"\"x\"\")\",K2\n",
       {},
       "license list row 2 holds an unusable GPU identifier: =HYPERLINK(\"x\")"},
      {"identifiers starting with + - @ or a tab",
       "GPU Serial Number/UUID,License Key\n+1,K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: +1"},
      {"minus",
       "GPU Serial Number/UUID,License Key\nS1,K1\n-2,K2\n",
       {},
       "license list row 2 holds an unusable GPU identifier: -2"},
      {"at",
       "GPU Serial Number/UUID,License Key\n@SUM(A1),K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: @SUM(A1)"},
      {"quoted tab",
       "GPU Serial Number/UUID,License Key\n\"\tS1\",K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: \\tS1"},
      {"quoted line break inside, escaped in the message",
       "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\n\"S3\n - 10.0.0.7: OK\",K3\n",
       {},
       "license list row 3 holds an unusable GPU identifier: S3\\n - 10.0.0.7: OK"},
      {"identifier checked before the duplicate",
       "GPU Serial Number/UUID,License Key\n=1,K1\n=1,K1\n",
       {},
       "license list row 1 holds an unusable GPU identifier: =1"},
      {"wrong field count",
       "GPU Serial Number/UUID,License Key\nS1,K1\nS2\n",
       {},
       "record on line 3: wrong number of fields (got 1, header has 2)"},
  };
  // One directory serves the whole table. Each row is written under the same file name, so the
  // results rely on Write replacing what the previous row left there.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("list.csv", c.content);
    auto got = ParseApplyLicenseListFromPath(path);
    if (c.err.empty()) {
      // Must hold before *got is read. A failure ends the whole test, not just this row.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// What the command warns of before any host: keys in several rows, and the
// rows an unused-rows count is made from.
TEST(DecodeLicenseList, SharedKeysAndRows) {
  // K1 stands in rows 1 and 4 and K2 in rows 2, 5 and 6, while K3 and K7 occur once. Row 3 has a
  // key but no identifier.
  auto list = DecodeLicenseList(
      "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\n,K3\nS4,K1\nS5,K2\nS6,K2\nS7,K7\n");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Each group lists the rows that share one key, numbered from 1 without the header. A key that
  // occurs once forms no group, and the groups hold row numbers only, not the key itself.
  EXPECT_EQ(list->SharedKeys, (std::vector<std::vector<int>>{{1, 4}, {2, 5, 6}}));
  // Guards the index below. The vector counts from 0 but the number stored in a row counts from 1,
  // so Rows[2] is row 3.
  ASSERT_EQ(list->Rows.size(), 7u);
  EXPECT_EQ(list->Rows[2], (LicenseRow{3, ""}));
  // A row with an empty identifier matches nothing, so it is always unused.
  EXPECT_EQ(UnusedRows(*list, {"S1", "S2", "S4", "S5", "GPU-x", ""}),
            (std::vector<LicenseRow>{{3, ""}, {6, "S6"}, {7, "S7"}}));

  // A header without rows is a valid, empty list, unlike a file without any content, which the
  // table above expects to be an error.
  auto empty = DecodeLicenseList("GPU Serial Number/UUID,License Key\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Map.empty());
  EXPECT_TRUE(empty->SharedKeys.empty());
}

TEST(ParseApplyLicenseListFromPath, MissingFile) {
  TempDir dir;
  // Nothing has been written at this path, so the open fails; the message must carry the full path
  // and the reason.
  auto got = ParseApplyLicenseListFromPath(dir.File("none.csv"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open " + dir.File("none.csv") + ": no such file or directory");
}

TEST(WriteGPUIdentifierFile, WritesAndFeedsBack) {
  TempDir dir;
  const std::string path = dir.File("ids.csv");
  // The writer returns an error or nothing, so here a missing value means success, the reverse of
  // the parse results above.
  ASSERT_FALSE(WriteGPUIdentifierFile({"S1", "a,b", " lead", "q\"x"}, path).has_value());
  auto content = base::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  // Fields are quoted only where needed: for a comma, a leading blank or a quote, which is also
  // doubled. S1 stays bare.
  EXPECT_EQ(*content, "GPU Serial Number/UUID\nS1\n\"a,b\"\n\" lead\"\n\"q\"\"x\"\n");
  // The struct keyword is required, because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides, so they do not affect the
  // result. What remains must be 0644: a mode of 0664 would pass, 0600 would not.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The unedited file has no key column, so it is refused as a licence list.
  auto list = ParseApplyLicenseListFromPath(path);
  // S1 comes first and is a usable identifier, so the empty key is what gets reported. The later "
  // lead" would be refused for its blank, but reading stops before it.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(
      list.error().message(),
      "empty license key for serial number: S1 (the header has no \"License Key\" column; it reads: GPU "
      "Serial Number/UUID)");

  // Writing no identifiers to the same path still succeeds and leaves the header alone; the exact
  // comparison below shows that the earlier rows were replaced, not appended to.
  ASSERT_FALSE(WriteGPUIdentifierFile({}, path).has_value());
  EXPECT_EQ(*base::ReadFile(path), "GPU Serial Number/UUID\n");
}

}  // namespace
}  // namespace orvane::config
