/*
 * Checks that errors keep their identity while text is added around them, and that Result carries
 * either a value or such an error. Identity belongs to the Error object and its copies, not to its
 * message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace orvane::base {
namespace {

const Error errSentinel("sentinel failure");

TEST(Error, WrapKeepsMessageAndCause) {
  Error wrapped = Wrap("failed to x", Wrap("failed to y", errSentinel));
  EXPECT_EQ(wrapped.message(), "failed to x: failed to y: sentinel failure");
  EXPECT_TRUE(Is(wrapped, errSentinel));
  EXPECT_FALSE(Is(wrapped, Error("sentinel failure")));  // same text, other identity
}

TEST(Error, WrapfPlacesCauseFirst) {
  // The cause fills the first placeholder and the remaining arguments follow, so 4 lands in the
  // second.
  Error e = Wrapf(errSentinel, "{} (after {} attempts)", 4);
  EXPECT_EQ(e.message(), "sentinel failure (after 4 attempts)");
  EXPECT_TRUE(Is(e, errSentinel));
  EXPECT_EQ(fmt::format("{}", e), "sentinel failure (after 4 attempts)");
}

TEST(Error, IsOnOptional) {
  std::optional<Error> none;
  // An empty optional means no error and matches no sentinel.
  EXPECT_FALSE(Is(none, errSentinel));
  std::optional<Error> some = errSentinel;
  EXPECT_TRUE(Is(some, errSentinel));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = errSentinel;
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), errSentinel));
  Result<std::string> s = "text";
  EXPECT_EQ(s.value(), "text");
}

}  // namespace
}  // namespace orvane::base
