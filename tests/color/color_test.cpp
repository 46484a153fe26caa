/*
 * Pins the escape sequences of the colour functions, the way they join several values, and the
 * rules that turn colour on or off. Whether colour is on is shared state set through SetEnabled or
 * Init, so the fixtures switch it off again after their tests. Decide is checked with plain values
 * in a table, while Init is run against real descriptors placed on standard output for the length
 * of the call.
 */
#include "color/color.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace orvane::color {
namespace {

class ColorTest : public ::testing::Test {
 protected:
  // Runs after a failed test too, so a later test does not start with colour left on.
  void TearDown() override { SetEnabled(false); }
};

TEST_F(ColorTest, EveryFunctionWrapsInItsSequences) {
  SetEnabled(true);
  struct Row {
    const char* name;
    // The lambdas fix one text argument. The colour functions accept differing numbers and types
    // of values, so a bare name would not say which form is meant.
    std::function<std::string(std::string_view)> fn;
    std::string want;
  };
  // The plain colours close with "0", the bold ones with "0;22". The named roles share a colour's
  // sequences: Success matches Green, Failed matches Red, and Error matches BoldRed.
  const Row rows[] = {
      {"Red", [](std::string_view t) { return Red(t); }, "\x1b[31mx\x1b[0m"},
      {"Green", [](std::string_view t) { return Green(t); }, "\x1b[32mx\x1b[0m"},
      {"Yellow", [](std::string_view t) { return Yellow(t); }, "\x1b[33mx\x1b[0m"},
      {"Blue", [](std::string_view t) { return Blue(t); }, "\x1b[34mx\x1b[0m"},
      {"Magenta", [](std::string_view t) { return Magenta(t); }, "\x1b[35mx\x1b[0m"},
      {"Cyan", [](std::string_view t) { return Cyan(t); }, "\x1b[36mx\x1b[0m"},
      {"White", [](std::string_view t) { return White(t); }, "\x1b[37mx\x1b[0m"},
      {"BoldRed", [](std::string_view t) { return BoldRed(t); }, "\x1b[31;1mx\x1b[0;22m"},
      {"BoldGreen", [](std::string_view t) { return BoldGreen(t); }, "\x1b[32;1mx\x1b[0;22m"},
      {"BoldWhite", [](std::string_view t) { return BoldWhite(t); }, "\x1b[37;1mx\x1b[0;22m"},
      {"Success", [](std::string_view t) { return Success(t); }, "\x1b[32mx\x1b[0m"},
      {"Failed", [](std::string_view t) { return Failed(t); }, "\x1b[31mx\x1b[0m"},
      {"Warning", [](std::string_view t) { return Warning(t); }, "\x1b[33mx\x1b[0m"},
      {"Info", [](std::string_view t) { return Info(t); }, "\x1b[36mx\x1b[0m"},
      {"Error", [](std::string_view t) { return Error(t); }, "\x1b[31;1mx\x1b[0;22m"},
      {"IP", [](std::string_view t) { return IP(t); }, "\x1b[37;1mx\x1b[0;22m"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.fn("x"), row.want);
  }
}

// A space goes between two neighbours only when neither is a string: 1, 2 gives "1 2", while "n=",
// 1, 2, "!" gives "n=1 2!". A list is one value, printed in brackets.
TEST_F(ColorTest, JoinsValuesLikeAPlainPrint) {
  SetEnabled(true);
  EXPECT_EQ(Red("a", "b"), "\x1b[31mab\x1b[0m");
  EXPECT_EQ(Red(1, 2), "\x1b[31m1 2\x1b[0m");
  EXPECT_EQ(Red("n=", 1, 2, "!"), "\x1b[31mn=1 2!\x1b[0m");
  EXPECT_EQ(Green(std::string("s"), 3), "\x1b[32ms3\x1b[0m");
  EXPECT_EQ(Yellow(true, base::Error("boom")), "\x1b[33mtrue boom\x1b[0m");
  EXPECT_EQ(Cyan(std::vector<std::string>{"a", "b"}), "\x1b[36m[a b]\x1b[0m");
  EXPECT_EQ(Error(7), "\x1b[31;1m7\x1b[0;22m");
}

TEST_F(ColorTest, OffReturnsTheJoinedTextUnchanged) {
  SetEnabled(false);
  EXPECT_EQ(Red("Error: x"), "Error: x");
  // Switching colour off removes the sequences but not the joining rule, so the space stays.
  EXPECT_EQ(BoldRed(1, 2), "1 2");
  EXPECT_EQ(IP("10.0.0.1"), "10.0.0.1");
}

TEST(ColorDecideTest, Table) {
  struct Row {
    const char* name;
    // A null pointer stands for a variable that is not set, which differs from an empty one.
    const char* noColor;
    const char* term;
    bool tty;
    bool want;
  };
  // Each row that wants false has a single condition against colour, so the three conditions are
  // proved one by one. An empty NO_COLOR does not count as set, and a missing TERM does not forbid
  // colour.
  const Row rows[] = {
      {"terminal", nullptr, "xterm-256color", true, true}, {"no TERM", nullptr, nullptr, true, true},
      {"NO_COLOR set", "1", "xterm", true, false},         {"NO_COLOR empty", "", "xterm", true, true},
      {"TERM dumb", nullptr, "dumb", true, false},         {"not a terminal", nullptr, "xterm", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Decide(row.noColor, row.term, row.tty), row.want);
  }
}

// Puts a pseudo-terminal on standard output while Init decides.
class InitOnTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // TearDown still runs after a skip; the descriptors left at -1 keep it from closing what was
    // never opened.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) GTEST_SKIP() << "no pseudo-terminal";
    slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    saved_ = ::dup(STDOUT_FILENO);
  }
  void TearDown() override {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    SetEnabled(false);
  }
  // Standard output is the pseudo-terminal only while Init runs. Flushing first sends text still
  // buffered to the real output, and switching back before returning keeps later test messages
  // visible.
  bool initOnTerminal() {
    ::fflush(stdout);
    ::dup2(slave_, STDOUT_FILENO);
    Init();
    ::dup2(saved_, STDOUT_FILENO);
    return Enabled();
  }
  int master_ = -1, slave_ = -1, saved_ = -1;
  // As members these last until after TearDown, and one test can change them several times.
  testsupport::ScopedEnv noColor_{"NO_COLOR"};
  testsupport::ScopedEnv term_{"TERM"};
};

TEST_F(InitOnTerminalTest, HonoursTheTerminalConventions) {
  noColor_.Set(std::nullopt);
  term_.Set("xterm");
  EXPECT_TRUE(initOnTerminal());
  noColor_.Set("");
  EXPECT_TRUE(initOnTerminal());
  noColor_.Set("yes");
  EXPECT_FALSE(initOnTerminal());
  // NO_COLOR is cleared again so that TERM alone must turn colour off in the last step.
  noColor_.Set(std::nullopt);
  term_.Set("dumb");
  EXPECT_FALSE(initOnTerminal());
}

TEST(ColorInitTest, OffWhenStdoutIsAFile) {
  // mkstemp writes the final name into this array, so it cannot be a string literal.
  char path[] = "/tmp/color_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDOUT_FILENO);
  ::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  // Colour starts on, so finding it off afterwards proves that Init changed it.
  SetEnabled(true);
  Init();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  ::unlink(path);
  // The checks wait until standard output is restored; a failure message would otherwise go to the
  // deleted file.
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(Red("a"), "a");
}

}  // namespace
}  // namespace orvane::color
