/*
 * Checks the CSV layer from its lowest functions up to its typed ones. ParseRecords and
 * EncodeRecords are tested on raw records, MapHeader on how header cells are matched to wanted
 * names, and then UnmarshalBytes, MarshalBytes and WriteFile on the TwoCols struct. TwoCols
 * reaches the typed functions through its RowTraits specialization, which pairs header names with
 * member pointers. The tests share no state; most loop over a table of cases and name the failing
 * one with SCOPED_TRACE.
 */
#include "csv/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::csv {

struct TwoCols {
  std::string A;
  std::string Skipped;  // no column
  std::string B;
};

// The order of the list is the column order that MarshalBytes writes. Skipped is left out, so it
// is neither filled on reading nor written. The specialization has to stand before the first typed
// call on TwoCols.
template <>
struct RowTraits<TwoCols> {
  static std::vector<Column<TwoCols>> Columns() { return {{"Alpha", &TwoCols::A}, {"Beta", &TwoCols::B}}; }
};

namespace {

using Records = std::vector<Record>;

TEST(ParseRecords, RFC4180) {
  struct Case {
    const char* name;
    std::string data;
    Records want;
    std::string err;
  };
  const Case cases[] = {
      {"simple", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, ""},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"empty lines skipped", "\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"blanks kept", " a , b\n", {{" a ", " b"}}, ""},
      {"empty fields", ",\n,\n", {{"", ""}, {"", ""}}, ""},
      {"quoted comma, quote, line end", "x\n\"a,\"\"b\"\"\nc\"\n", {{"x"}, {"a,\"b\"\nc"}}, ""},
      {"quoted CRLF kept", "\"a\r\nb\"\r\n", {{"a\r\nb"}}, ""},
      {"quoted empty", "\"\",x\n", {{"", "x"}}, ""},
      {"lone CR is data", "a\rb\n", {{"a\rb"}}, ""},
      {"lone CR ends the data", "a,b\r\n1,2\r", {{"a", "b"}, {"1", "2"}}, ""},
      {"lone CR after a quoted field ends the data", "a\r\n\"x\"\r", {{"a"}, {"x"}}, ""},
      {"lone CR after an empty last field", "a,b\n1,\r", {{"a", "b"}, {"1", ""}}, ""},
      {"lone CR alone at the end", "a\n\r", {{"a"}}, ""},
      {"nothing", "", {}, ""},
      {"bare quote", "a,b\n1,x\"y\n", {}, "parse error on line 2, column 4: bare \" in non-quoted field"},
      {"text after closing quote",
       "a\n\"x\"y\n",
       {},
       "parse error on line 2, column 4: extraneous \" after a quoted field"},
      {"unterminated", "a\n\"xy\nz\n", {}, "parse error on line 2, column 1: quoted field is not terminated"},
      {"wrong field count names its line",
       "a,b\n\n1,2\n\"multi\nline\",2\n3\n",
       {},
       "record on line 6: wrong number of fields (got 1, header has 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRecords(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(EncodeRecords, QuotesOnlyWhatNeedsIt) {
  // A comma, a quote, a line end, a CR or a leading blank or tab forces quotes, while "trail "
  // with its trailing blank goes bare.
  const Records records = {
      {"plain", "has,comma", "has\"quote"}, {" lead", "trail ", "line\nend"}, {"cr\r", "", "\ttab"}};
  const std::string want =
      "plain,\"has,comma\",\"has\"\"quote\"\n"
      "\" lead\",trail ,\"line\nend\"\n"
      "\"cr\r\",,\"\ttab\"\n";
  EXPECT_EQ(EncodeRecords(records), want);
  auto back = ParseRecords(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, records);
}

TEST(MapHeader, MatchingRules) {
  struct Case {
    const char* name;
    Record header;
    std::vector<int> want;
  };
  // Each want holds, for Alpha and then Beta, the index of its header cell, or -1 if there is
  // none: {"Other", "Beta", "Alpha"} gives {2, 1}. The byte order mark literals are split before
  // Alpha because a hex escape would otherwise take in the A as one more digit.
  const Case cases[] = {
      {"exact", {"Alpha", "Beta"}, {0, 1}},
      {"free order and extra columns", {"Other", "Beta", "Alpha"}, {2, 1}},
      {"trimmed", {" Alpha\t", "Beta "}, {0, 1}},
      {"BOM",
       {"\xEF\xBB\xBF"
        "Alpha",
        "Beta"},
       {0, 1}},
      {"zero-width characters",
       {"Al\xE2\x80\x8Bpha",
        "\xE2\x80\x8C"
        "Be\xE2\x80\x8Dta"},
       {0, 1}},
      {"BOM and blank",
       {"\xEF\xBB\xBF"
        "Alpha ",
        "Beta"},
       {0, 1}},
      {"case matters", {"alpha", "BETA"}, {-1, -1}},
      {"rightmost duplicate wins", {"Alpha", "Beta", " Alpha"}, {2, 1}},
      {"absent", {"Gamma"}, {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapHeader(c.header, {"Alpha", "Beta"}), c.want);
  }
}

TEST(UnmarshalBytes, MapsColumnsToFields) {
  // Beta stands at columns 0 and 2, so the first row's B is "b2" and not "b1". The blank CRLF line
  // yields no row, which leaves two.
  auto rows =
      UnmarshalBytes<TwoCols>("\xEF\xBB\xBF\"Beta\",Alpha,Beta,Extra\r\nb1,a1,b2,x\r\n\r\n,a2,,y\r\n");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].A, "a1");
  EXPECT_EQ((*rows)[0].B, "b2") << "the rightmost Beta column wins";
  EXPECT_EQ((*rows)[0].Skipped, "");
  EXPECT_EQ((*rows)[1].A, "a2");
  EXPECT_EQ((*rows)[1].B, "");

  auto missing = UnmarshalBytes<TwoCols>("Alpha\na1\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)[0].B, "") << "a field without a column stays empty";

  auto headerOnly = UnmarshalBytes<TwoCols>("Alpha,Beta\n");
  ASSERT_TRUE(headerOnly.has_value());
  EXPECT_TRUE(headerOnly->empty());

  // None of these inputs holds a header record, which is an error, unlike a header without rows
  // above.
  for (const char* empty : {"", "\n\n", "\r\n", "\xEF\xBB\xBF"}) {
    auto got = UnmarshalBytes<TwoCols>(empty);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "empty csv file given");
  }
}

TEST(MarshalBytes, HeaderThenRowsWithoutUnmappedFields) {
  EXPECT_EQ(MarshalBytes(std::vector<TwoCols>{}), "Alpha,Beta\n");
  EXPECT_EQ(MarshalBytes(std::vector<TwoCols>{{"a", "hidden", "b,c"}}), "Alpha,Beta\na,\"b,c\"\n");
}

TEST(WriteFile, ReportsTheOSError) {
  // WriteFile returns an optional error, so here a value means failure.
  auto err = WriteFile(std::vector<TwoCols>{}, "/nonexistent-dir/x.csv");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "open /nonexistent-dir/x.csv: no such file or directory");
}

}  // namespace
}  // namespace orvane::csv
