/*
 * Checks the shell completion scripts. The bash script comes from the program's own "completion
 * bash" command and is really run: complete() sets up what bash provides for a completion, calls
 * the script's function and returns the words offered. The zsh and fish scripts are built from a
 * CommandTree and searched for the exact text of their rules; the tests that need one of these
 * shells skip when it is not installed. Models, slots and flags are spelled out here, so a change
 * to those lists has to be made in these tests too.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/internal/command_tree.h"
#include "support/files.h"
#include "support/run.h"

namespace orvane::cli::internal {
namespace {

using testsupport::RunBinary;
using testsupport::TempDir;

// Runs `bash -c script` in `cwd`.
testsupport::RunOutput RunBash(const std::string& script, const std::string& cwd) {
  return testsupport::RunProgram({"/bin/bash", "-c", script}, {.cwd = cwd});
}

class BashCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = RunBinary({"completion", "bash"}, {.cwd = dir_.Path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ofstream(dir_.File("completion.bash")) << r.out;
    // These files are bait as well as candidates: serial.txt starts like the id-field value
    // "serial", so a script that fell back to file names would offer it and fail the row.
    std::ofstream(dir_.File("serial.txt")) << "";
    std::ofstream(dir_.File("inventory.yml")) << "";
    std::filesystem::create_directory(dir_.File("sub"));
  }

  // The words offered for the command line `words` (the last one is being
  // completed), sorted (or in the order offered) and joined by blanks.
  std::string complete(const std::string& words, bool sorted = true) {
    // Bash fills COMP_WORDS and COMP_CWORD itself when a key is pressed; here they are set by
    // hand, with the index of the last word. The text in words is pasted in as shell source, so a
    // row does its own quoting, and '' stands for an empty last word.
    std::string script =
        "source ./completion.bash || exit 9\n"
        "COMP_WORDS=(" +
        words +
        ")\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "_orvane_provision\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | " +
        (sorted ? "sort | " : "") + "paste -sd' '\n";
    auto r = RunBash(script, dir_.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The exit code is that of paste, the last command of the pipe, so an error inside the
    // completion function shows only on stderr.
    EXPECT_EQ(r.err, "");
    // With nothing offered printf still prints one line feed; stripping it gives the "" that such
    // rows want.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir dir_;
};

TEST_F(BashCompletionTest, ScriptParses) {
  auto r = RunBash("bash -n ./completion.bash", dir_.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(BashCompletionTest, Offers) {
  struct Row {
    const char* name;
    std::string words;
    std::string want;
  };
  // Bash splits a word at "=", so "--id-field=u" reaches the function as "--id-field", "=" and
  // "u"; the rows with a lone "=" stand for that. "-m ser" and "--limit ser" must give nothing
  // although serial.txt is there.
  const Row rows[] = {
      {"id-field values", "orvane-provision collect-hardware-info --id-field ''", "serial uuid"},
      {"id-field without file fallback", "orvane-provision collect-hardware-info --id-field s", "serial"},
      {"id-field after =", "orvane-provision collect-hardware-info --id-field = u", "uuid"},
      {"id-field after other flags",
       "orvane-provision collect-hardware-info -i inventory.yml -a --id-field ''", "serial uuid"},
      {"pcie-slot values, no files", "orvane-provision collect-hardware-info -s 1", "1 10 11 12 13 14 15"},
      {"model names, escaped", "orvane-provision collect-hardware-info --model RTX\\ A",
       "RTX\\ A1000 RTX\\ A2000 RTX\\ A4000"},
      {"model after a comma keeps the list", "orvane-provision collect-hardware-info -m T400,A10",
       "T400,A10 T400,A100 T400,A1000 T400,A10G T400,A10M"},
      {"model inside an opened quote", "orvane-provision collect-hardware-info -m '\"T400,RTX 2'",
       "\"T400,RTX 2000 Ada"},
      {"model: nothing is not a file", "orvane-provision collect-hardware-info -m ser", ""},
      {"commands", "orvane-provision ''", "apply-license collect-hardware-info completion help init-config"},
      {"command prefix", "orvane-provision co", "collect-hardware-info completion"},
      {"flags", "orvane-provision collect-hardware-info --",
       "--all --concurrency --config --dry-run --help --id-field --limit --model --output --pcie-slot"},
      {"apply flags", "orvane-provision apply-license --",
       "--concurrency --config --dry-run --help --license-list-file --limit"},
      {"limit: a file after @", "orvane-provision collect-hardware-info --limit @ser", "@serial.txt"},
      {"limit: a folder after @ keeps its slash", "orvane-provision apply-license --limit @su", "@sub/"},
      {"limit: after = and @", "orvane-provision apply-license -i inventory.yml --limit = @inv",
       "@inventory.yml"},
      {"limit: no file names without @", "orvane-provision apply-license --limit ser", ""},
      {"config takes files", "orvane-provision collect-hardware-info -i inv", "inventory.yml"},
      {"licence list takes files", "orvane-provision apply-license ser", "serial.txt"},
      {"shells", "orvane-provision completion ''", "bash fish zsh"},
      {"help topics", "orvane-provision help i", "init-config"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(complete(row.words), row.want);
  }
}

// After "--limit @" the retry lists of earlier runs come first, newest
// first, then every other file; a typed start narrows both.
TEST_F(BashCompletionTest, RetryListsComeFirstAfterAnAt) {
  std::filesystem::create_directory(dir_.File("reports"));
  std::ofstream(dir_.File("reports/old.retry")) << "";
  std::ofstream(dir_.File("reports/new.retry")) << "";
  std::ofstream(dir_.File("reports/new.txt")) << "";
  // The times are set by hand, because files made right after one another may get the same time
  // and then have no order.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(dir_.File("reports/old.retry"), now - std::chrono::hours(2));
  std::filesystem::last_write_time(dir_.File("reports/new.retry"), now - std::chrono::hours(1));
  // The other files come in the shell's order.
  const std::string all = complete("orvane-provision apply-license --limit @", false);
  const std::string first = "@reports/new.retry @reports/old.retry ";
  ASSERT_EQ(all.substr(0, first.size()), first) << all;
  std::istringstream rest(all.substr(first.size()));
  std::set<std::string> others{std::istream_iterator<std::string>(rest),
                               std::istream_iterator<std::string>()};
  EXPECT_EQ(others, (std::set<std::string>{"@completion.bash", "@inventory.yml", "@reports/", "@serial.txt",
                                           "@sub/"}));
  // The retry list still comes before the plain file of the same folder; old.retry is out because
  // it does not start with "n".
  EXPECT_EQ(complete("orvane-provision apply-license --limit @reports/n", false),
            "@reports/new.retry @reports/new.txt");
  EXPECT_EQ(complete("orvane-provision apply-license --limit @ser", false), "@serial.txt");
}

TEST(CompletionScriptsTest, ZshAndFishOfferTheIdFieldValuesWithoutFiles) {
  CommandTree tree("");
  std::string zsh = ZshCompletion(tree);
  // zsh finds a completion script by this tag on its first line, so nothing may come before it.
  EXPECT_EQ(zsh.rfind("#compdef orvane-provision\n", 0), 0u);
  EXPECT_NE(zsh.find("'--id-field[Preferred ID field to collect (serial|uuid)]:id-field:(serial uuid)'"),
            std::string::npos)
      << zsh;
  std::string fish = FishCompletion(tree);
  // With -x the option needs a value and offers no file names, and -n limits the rule to one
  // subcommand.
  EXPECT_NE(fish.find("complete -c orvane-provision -n '__fish_seen_subcommand_from collect-hardware-info' "
                      "-l id-field -x -a 'serial uuid' -d 'Preferred ID field to collect (serial|uuid)'\n"),
            std::string::npos)
      << fish;
}

TEST(CompletionScriptsTest, ZshAndFishCompleteModelsAsAListAndSlotsAsNumbers) {
  CommandTree tree("");
  std::string zsh = ZshCompletion(tree);
  // _sequence completes a comma-separated list, and the lone "-" ends the options of compadd, so
  // what follows are words. The blank inside a model name is escaped, or "2000 Ada" would be
  // offered as two words.
  EXPECT_NE(zsh.find(":model:_sequence compadd - 2000\\ Ada A10 "), std::string::npos) << zsh;
  EXPECT_NE(zsh.find(" RTX\\ A4000 T1000 T400'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find(":pcie-slot:(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15)'"), std::string::npos) << zsh;
  std::string fish = FishCompletion(tree);
  // fish runs what stands in parentheses after -a at the time of completing, so models come from a
  // function that can handle a list, while the slots below are fixed words.
  EXPECT_NE(fish.find("-s m -l model -x -a '(__orvane_provision_list \"2000 Ada\" \"A10\" "),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("function __orvane_provision_list\n"), std::string::npos) << fish;
  EXPECT_NE(fish.find("-s s -l pcie-slot -x -a '0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15'"), std::string::npos)
      << fish;
}

TEST(CompletionScriptsTest, FishListsModelsAfterTheTypedItemsWhenFishIsInstalled) {
  TempDir dir;
  if (RunBash("command -v fish", dir.Path()).exitCode != 0) GTEST_SKIP() << "fish is not installed";
  std::ofstream(dir.File("c.fish")) << FishCompletion(CommandTree(""));
  // complete -C prints what fish would offer for the given line, with no key press needed. The
  // outer single quotes keep bash from touching the backslash, which has to reach fish as part of
  // that line.
  auto r = RunBash(
      "fish -c 'source ./c.fish; complete -C \"orvane-provision collect-hardware-info -m T400,RTX\\ A4\"'",
      dir.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("T400,RTX A4000", 0), 0u) << r.out;
}

TEST(CompletionScriptsTest, ZshAndFishCompleteALimitFileOnlyAfterAnAt) {
  CommandTree tree("");
  std::string zsh = ZshCompletion(tree);
  // compset -P '@' takes the "@" off the word, so that the rest completes as a path. In (N.om) the
  // N turns no match into an empty list instead of an error, the dot takes plain files only, and
  // om sorts by time with the newest first.
  EXPECT_NE(zsh.find("__orvane_provision_at_file() {\n    if compset -P '@'; then\n        local -a retry\n"
                     "        retry=(reports/*.retry(N.om))\n"),
            std::string::npos)
      << zsh;
  EXPECT_NE(zsh.find(":limit:__orvane_provision_at_file'"), std::string::npos) << zsh;
  std::string fish = FishCompletion(tree);
  EXPECT_NE(fish.find("function __orvane_provision_at_file\n"), std::string::npos) << fish;
  for (const char* cmd : {"collect-hardware-info", "apply-license"}) {
    SCOPED_TRACE(cmd);
    // -k keeps the order in which the function gives the words; without it fish would sort them.
    EXPECT_NE(fish.find(std::string("complete -c orvane-provision -n '__fish_seen_subcommand_from ") + cmd +
                        "' -l limit -k -x -a '(__orvane_provision_at_file)'"),
              std::string::npos)
        << fish;
    EXPECT_NE(fish.find(std::string("complete -c orvane-provision -n '__fish_seen_subcommand_from ") + cmd +
                        "' -l dry-run -d "),
              std::string::npos)
        << fish;
  }
}

TEST(CompletionScriptsTest, ZshParsesWhenZshIsInstalled) {
  TempDir dir;
  auto which = RunBash("command -v zsh", dir.Path());
  if (which.exitCode != 0) GTEST_SKIP() << "zsh is not installed";
  std::ofstream(dir.File("c.zsh")) << ZshCompletion(CommandTree(""));
  // With -n zsh only reads the script and runs none of it, so this finds syntax errors and not
  // wrong offers.
  auto r = RunBash("zsh -n ./c.zsh", dir.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace orvane::cli::internal
