/*
 * Pins down the model-to-device-ID table and the lookups built on it. IDs are stored as "0x…",
 * matched without regard to case, and handed out fully upper-cased as "0X…", so a text comparison
 * between the two forms needs case folding. The two name-list functions split on commas and trim
 * blanks in the same way but differ on unknown names: GetDeviceIDsByModelNames skips them, while
 * ParseFilterModelNames rejects the whole filter.
 */
#include "workflow/internal/device_mapping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace orvane::workflow::internal {
namespace {

using Strings = std::vector<std::string>;

TEST(ModelToDeviceIDs, HoldsTheNineteenRows) {
  const auto& table = modelToDeviceIDs();
  EXPECT_EQ(table.size(), 19u);
  EXPECT_EQ(table.at("T1000"), (Strings{"0x1FB010DE", "0x1FF010DE"}));
  EXPECT_EQ(table.at("A100"), (Strings{"0x20B010DE", "0x20B210DE", "0x20B510DE", "0x20F110DE"}));
  // Alias rows must carry equal ID lists in equal order, so a change to one spelling has to be
  // made to the other as well.
  EXPECT_EQ(table.at("RTX 2000 Ada"), table.at("2000 Ada"));
  EXPECT_EQ(table.at("A4000"), table.at("RTX A4000"));
  EXPECT_EQ(table.at("A2000"), table.at("RTX A2000"));
  EXPECT_EQ(table.at("A1000"), table.at("RTX A1000"));
  EXPECT_EQ(table.at("A400"), (Strings{"0x25B210DE"}));
  EXPECT_EQ(SupportedModelNames().size(), 19u);
}

TEST(IsDeviceIDSupported, ComparesCaseInsensitivelyOnly) {
  struct Case {
    const char* name;
    std::string id;
    bool want;
  };
  const Case cases[] = {
      {"as in the table", "0x1FB010DE", true},
      {"lower case", "0x1fb010de", true},
      {"capital X", "0X1FB010DE", true},
      {"shared by two models", "0x25B210DE", true},
      {"digit missing", "0x1FB010D", false},
      {"leading blank", " 0x1FB010DE", false},
      {"empty", "", false},
      {"unknown", "0x12345678", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDeviceIDSupported(c.id), c.want);
  }
}

// IDs come out in the order of the names given and then of the table row, each at its first
// appearance. For "A4000,A400" the first name gives three IDs, and the single ID of A400 is
// already the third of them.
TEST(GetDeviceIDsByModelNames, UpperCasedWithoutDuplicates) {
  struct Case {
    const char* name;
    std::string names;
    Strings want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no row", "Z9, nothing", {}},
      {"one row, capital X", "T1000", {"0X1FB010DE", "0X1FF010DE"}},
      {"aliases share ids once", "A4000, RTX A4000", {"0X24B010DE", "0X24B710DE", "0X25B210DE"}},
      {"shared id not repeated", "A4000,A400", {"0X24B010DE", "0X24B710DE", "0X25B210DE"}},
      {"unknown and empty items ignored", "x,,a10 ,", {"0X223610DE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetDeviceIDsByModelNames(c.names), c.want);
  }
}

TEST(IsValidModelName, CaseInsensitiveInnerBlanksExact) {
  EXPECT_TRUE(IsValidModelName("rtx a4000"));
  EXPECT_TRUE(IsValidModelName("2000 ADA"));
  EXPECT_FALSE(IsValidModelName("RTXA4000"));
  // Two inner blanks don't match the one in the table, and outer blanks aren't trimmed here, so
  // callers have to trim a name first.
  EXPECT_FALSE(IsValidModelName("RTX  A4000"));
  EXPECT_FALSE(IsValidModelName(" A10"));
  EXPECT_FALSE(IsValidModelName(""));
}

TEST(ParseFilterModelNames, Cases) {
  struct Case {
    const char* name;
    std::string filter;
    Strings models;
    Strings ids;
    bool invalid;
  };
  // Names keep their typed case and repeats, while IDs are merged: "T400,t400" gives two names but
  // one pair of IDs. An empty filter is valid and selects nothing.
  const Case cases[] = {
      {"no filter", "", {}, {}, false},
      {"only commas and blanks", " , ,, ", {}, {}, false},
      {"lower case kept as typed",
       "rtx a4000",
       {"rtx a4000"},
       {"0X24B010DE", "0X24B710DE", "0X25B210DE"},
       false},
      {"blanks and an empty item", "  A10 ,, A10G  ", {"A10", "A10G"}, {"0X223610DE", "0X223710DE"}, false},
      {"aliases",
       "A4000,RTX A4000",
       {"A4000", "RTX A4000"},
       {"0X24B010DE", "0X24B710DE", "0X25B210DE"},
       false},
      {"overlapping models",
       "A4000,A400",
       {"A4000", "A400"},
       {"0X24B010DE", "0X24B710DE", "0X25B210DE"},
       false},
      {"duplicates stay in the names", "T400,t400", {"T400", "t400"}, {"0X1FB210DE", "0X1FF210DE"}, false},
      {"no blank", "RTXA4000", {}, {}, true},
      {"one bad among good", "T400,A4000X", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFilterModelNames(c.filter);
    if (c.invalid) {
      // ASSERT stops the test here, since error() may be read only when there is no value.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().SameAs(errInvalidModelName)) << "returned unwrapped";
      EXPECT_TRUE(base::Is(got.error(), errInvalidModelName));
      EXPECT_EQ(got.error().message(), "invalid model name");
    } else {
      // The streamed message is evaluated only if the assertion fails, so error() isn't touched on
      // success.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->ModelName, c.models);
      EXPECT_EQ(got->DeviceIDs, c.ids);
    }
  }
}

}  // namespace
}  // namespace orvane::workflow::internal
