/*
 * Checks the address-range functions on three levels: a single octet, a whole text expanded to
 * address strings, and lists of boxes that are counted or walked. The parsing tests are tables run
 * through one loop that compares either the value or the exact error text, so the wording of
 * messages is held fixed too. The counting and walking tests send text through a shared helper
 * that parses it to boxes, then hand include and exclude lists to the function under test.
 */
#include "config/internal/ranges.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::config {
using namespace internal;
namespace {

using Strings = std::vector<std::string>;

// One row of the table below. The wanted list is compared as a vector, so order and repeats count;
// for a refused text it stays empty and is not looked at.
struct RangeCase {
  const char* name;
  std::string text;
  Strings want;
  std::string err;  // empty when the text is accepted
};

TEST(ParseIPRange, AcceptsAndRejects) {
  const RangeCase cases[] = {
      {"single", "10.0.0.7", {"10.0.0.7"}, ""},
      {"last octet range", "10.0.0.1-3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
      {"third octet range", "10.0.0-1.5", {"10.0.0.5", "10.0.1.5"}, ""},
      {"two ranges, first slowest", "10.0-1.0-1.1", {"10.0.0.1", "10.0.1.1", "10.1.0.1", "10.1.1.1"}, ""},
      {"list with blank", "10.0.0.1, 10.0.0.9-10", {"10.0.0.1", "10.0.0.9", "10.0.0.10"}, ""},
      {"list keeps duplicates", "10.0.0.1,10.0.0.1", {"10.0.0.1", "10.0.0.1"}, ""},
      {"leading zero read by the octet parser", "010.0.0.1", {"10.0.0.1"}, ""},
      {"plus sign", "10.0.0.+7", {"10.0.0.7"}, ""},
      {"equal ends", "10.0.0.4-4", {"10.0.0.4"}, ""},
      {"ipv4-mapped ipv6", "::ffff:10.0.0.9", {"10.0.0.9"}, ""},
      {"last octet out of range",
       "10.0.0.1-300",
       {},
       "invalid last octet range in 10.0.0.1-300: octet range invalid or out of range (0-255): 1-300"},
      {"last octet reversed",
       "10.0.0.5-1",
       {},
       "invalid last octet range in 10.0.0.5-1: octet range invalid or out of range (0-255): 5-1"},
      {"last octet 256",
       "10.0.0.1-256",
       {},
       "invalid last octet range in 10.0.0.1-256: octet range invalid or out of range (0-255): 1-256"},
      {"last octet three parts",
       "10.0.0.1-2-3",
       {},
       "invalid last octet range in 10.0.0.1-2-3: invalid octet format: 1-2-3"},
      {"last octet empty side",
       "10.0.0.1-",
       {},
       "invalid last octet range in 10.0.0.1-: invalid octet range format: 1-"},
      {"prefix with leading zero", "10.0.01.5-6", {}, "no valid IPs generated from range: 10.0.01.5-6"},
      {"every octet a range",
       "0-255.0-255.0-255.0-255",
       {},
       "no valid IPs generated from range: 0-255.0-255.0-255.0-255"},
      {"range in two octets with last",
       "10.0-1.0.1-5",
       {},
       "no valid IPs generated from range: 10.0-1.0.1-5"},
      {"trailing comma", "10.0.0.1,", {}, "invalid IP format or range:  (must have 4 octets)"},
      {"first bad piece wins",
       "10.0.0.1, 10.0.0.x, 300.0.0.1",
       {},
       "error parsing octet 4 in 10.0.0.x: invalid octet value: x"},
      {"ipv6", "fe80::1", {}, "invalid IP format or range: fe80::1 (must have 4 octets)"},
      {"host name",
       "host.example.com",
       {},
       "invalid IP format or range: host.example.com (must have 4 octets)"},
      {"five octets", "1.2.3.4.5", {}, "invalid IP format or range: 1.2.3.4.5 (must have 4 octets)"},
      {"octet value too big",
       "300.0.0.1",
       {},
       "error parsing octet 1 in 300.0.0.1: octet value out of range (0-255): 300"},
      {"octet value text", "10.a.0.1", {}, "error parsing octet 2 in 10.a.0.1: invalid octet value: a"},
      {"octet range text",
       "10.0.a-b.1",
       {},
       "error parsing octet 3 in 10.0.a-b.1: invalid octet range format: a-b"},
      {"octet range reversed",
       "10.9-1.0.1",
       {},
       "error parsing octet 2 in 10.9-1.0.1: octet range invalid or out of range (0-255): 9-1"},
      {"octet three parts",
       "10.1-2-3.0.1",
       {},
       "error parsing octet 2 in 10.1-2-3.0.1: invalid octet format: 1-2-3"},
      {"blank inside octet", "10. 0.0.1", {}, "error parsing octet 2 in 10. 0.0.1: invalid octet value:  0"},
      {"negative-looking",
       "10.0.0.-1",
       {},
       "invalid last octet range in 10.0.0.-1: invalid octet range format: -1"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto got = parseIPRange(c.text);
    if (c.err.empty()) {
      // This must be an ASSERT, since reading *got below needs a value. A failure leaves the test,
      // so later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ParseIPRange, WrappedCauseStaysReachable) {
  auto got = parseIPRange("10.0.0.1-300");
  ASSERT_FALSE(got.has_value());
  // The outer message puts the full text in front; the cause carries only the octet error, so a
  // caller can get at it without the prefix.
  auto cause = got.error().cause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->message(), "octet range invalid or out of range (0-255): 1-300");
}

TEST(ParseOctetRange, Values) {
  struct Case {
    const char* name;
    std::string text;
    // Both ends are inclusive, and a single value gives equal ends: "7" becomes 7 and 7. In rows
    // with an error the zeros are not compared.
    int start, end;
    std::string err;
  };
  // A dash makes the text a range: "-5" is a range with an empty left side, not a negative number.
  // A value that parses but is too large is printed as parsed, so "+0300" is reported as 300,
  // while text that does not parse, such as a number beyond 64 bits, is quoted unchanged.
  const Case cases[] = {
      {"value", "7", 7, 7, ""},
      {"leading zeros", "007", 7, 7, ""},
      {"range", "1-5", 1, 5, ""},
      {"full", "0-255", 0, 255, ""},
      {"plus both sides", "+1-+2", 1, 2, ""},
      {"out of range value", "256", 0, 0, "octet value out of range (0-255): 256"},
      {"value reported as parsed", "+0300", 0, 0, "octet value out of range (0-255): 300"},
      {"too big for int64", "99999999999999999999", 0, 0, "invalid octet value: 99999999999999999999"},
      {"empty", "", 0, 0, "invalid octet value: "},
      {"blank", " 1", 0, 0, "invalid octet value:  1"},
      {"empty side", "-5", 0, 0, "invalid octet range format: -5"},
      {"end above", "0-256", 0, 0, "octet range invalid or out of range (0-255): 0-256"},
      {"three parts", "1-2-3", 0, 0, "invalid octet format: 1-2-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOctetRange(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->first, c.start);
      EXPECT_EQ(got->second, c.end);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Parses text for the counting and walking tests. A parse failure is recorded and yields an empty
// list, so the caller carries on. EXPECT is used because gtest's fatal ASSERT macros cannot stand
// in a function that returns a value.
std::vector<OctetBox> boxes(const std::string& text) {
  auto got = parseIPRangeBoxes(text);
  EXPECT_TRUE(got.has_value()) << text;
  return got.has_value() ? *got : std::vector<OctetBox>{};
}

TEST(CountAddresses, ExactOverHugeRanges) {
  struct Case {
    const char* name;
    std::string include, exclude;
    // Needs 64 bits in general: the whole IPv4 space has 2^32 addresses, one more than a 32-bit
    // unsigned value can hold.
    uint64_t want;
  };
  // The result is the size of the union of the includes, less what the excludes cover. In the
  // crossing row each include holds 10 * 10 = 100 addresses and they share 5 * 5 = 25, so the
  // union is 175; the exclusion is exactly that overlap, leaving 150. The benchmark row is 2 *
  // 16777216 = 33554432 less 256 * 256 = 65536, which is 33488896.
  const Case cases[] = {
      {"two /24 halves overlap", "10.0.0.0-200, 10.0.0.100-255", "", 256},
      {"exclusion inside", "10.0.0.0-255", "10.0.0.0-99", 156},
      {"exclusion outside", "10.0.0.0-9", "11.0.0.0-255", 10},
      {"duplicates", "10.0.0.1,10.0.0.1,10.0.0.1-2", "", 2},
      {"a /8 of each", "0-255.0-255.0-255.7", "", 16777216},
      {"all but one", "0-255.0-255.0-255.7", "1.2.3.7", 16777215},
      {"benchmark inventory", "0-255.0-255.0-255.1, 0-255.0-255.0-255.2", "10.0-255.0-255.1", 33488896},
      {"split exclusions cover all", "10.0.0.0-255", "10.0.0.0-127, 10.0.0.128-255", 0},
      {"crossing boxes", "10.0-9.0-9.1, 10.5-14.5-14.1", "10.5-9.5-9.1", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty exclude text becomes an empty list directly, without going through the parser.
    auto excl = c.exclude.empty() ? std::vector<OctetBox>{} : boxes(c.exclude);
    EXPECT_EQ(countAddresses(boxes(c.include), excl), c.want);
  }
}

// Found by fuzzing: 128 nested boxes, about 3 KB of text, took minutes to
// count because every cell near the centre lies in all of them.
TEST(CountAddresses, NestedBoxesDoNotHang) {
  std::string include;
  for (int i = 0; i < 128; ++i) {
    // Box i spans i to 255 - i in the first three octets, from 0-255 down to 127-128, so each box
    // after the first lies wholly inside the one before.
    const std::string r = std::to_string(i) + "-" + std::to_string(255 - i);
    include += (i == 0 ? "" : ",") + r + "." + r + "." + r + ".7";
  }
  // A steady clock does not jump when the wall clock is set. The measured time covers parsing both
  // texts as well as counting.
  const auto start = std::chrono::steady_clock::now();
  // The outermost box contains the others, so the union is 256^3 = 16777216. The exclusion equals
  // the innermost box, 2^3 = 8 addresses.
  EXPECT_EQ(countAddresses(boxes(include), boxes("127-128.127-128.127-128.7")), 16777216u - 8u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ForEachAddress, AscendingDistinctAndNotExcluded) {
  std::vector<std::string> got;
  forEachAddress(boxes("10.0.1.5, 10.0.0.1-3, 10.0.0.2, 9.9.9.9"), boxes("10.0.0.2, 10.0.1.0-255"),
                 [&](IPv4 ip) { got.push_back(formatIPv4(ip)); });
  EXPECT_EQ(got, (Strings{"9.9.9.9", "10.0.0.1", "10.0.0.3"}));
}

}  // namespace
}  // namespace orvane::config
