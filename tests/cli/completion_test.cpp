#include <filesystem>
#include <fstream>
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
    std::ofstream(dir_.File("serial.txt")) << "";
    std::ofstream(dir_.File("inventory.yml")) << "";
    std::filesystem::create_directory(dir_.File("sub"));
  }

  // The words offered for the command line `words` (the last one is being
  // completed), sorted and joined by blanks.
  std::string complete(const std::string& words) {
    std::string script =
        "source ./completion.bash || exit 9\n"
        "COMP_WORDS=(" +
        words +
        ")\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "_orvane_provision\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '\n";
    auto r = RunBash(script, dir_.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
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
  const Row rows[] = {
      {"id-field values", "orvane-provision collect-hardware-info --id-field ''", "serial uuid"},
      {"id-field without file fallback", "orvane-provision collect-hardware-info --id-field s", "serial"},
      {"id-field after =", "orvane-provision collect-hardware-info --id-field = u", "uuid"},
      {"id-field after other flags",
       "orvane-provision collect-hardware-info -i inventory.yml -a --id-field ''", "serial uuid"},
      {"commands", "orvane-provision ''", "apply-license collect-hardware-info completion help init-config"},
      {"command prefix", "orvane-provision co", "collect-hardware-info completion"},
      {"flags", "orvane-provision collect-hardware-info --",
       "--all --config --dry-run --help --id-field --limit --model --output --pcie-slot"},
      {"apply flags", "orvane-provision apply-license --",
       "--config --dry-run --help --license-list-file --limit"},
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

TEST(CompletionScriptsTest, ZshAndFishOfferTheIdFieldValuesWithoutFiles) {
  CommandTree tree("");
  std::string zsh = ZshCompletion(tree);
  EXPECT_EQ(zsh.rfind("#compdef orvane-provision\n", 0), 0u);
  EXPECT_NE(zsh.find("'--id-field[Preferred ID field to collect (serial|uuid)]:id-field:(serial uuid)'"),
            std::string::npos)
      << zsh;
  std::string fish = FishCompletion(tree);
  EXPECT_NE(fish.find("complete -c orvane-provision -n '__fish_seen_subcommand_from collect-hardware-info' "
                      "-l id-field -x -a 'serial uuid' -d 'Preferred ID field to collect (serial|uuid)'\n"),
            std::string::npos)
      << fish;
}

TEST(CompletionScriptsTest, ZshAndFishCompleteALimitFileOnlyAfterAnAt) {
  CommandTree tree("");
  std::string zsh = ZshCompletion(tree);
  EXPECT_NE(zsh.find("__orvane_provision_at_file() {\n    if compset -P '@'; then\n        _files\n"),
            std::string::npos)
      << zsh;
  EXPECT_NE(zsh.find(":limit:__orvane_provision_at_file'"), std::string::npos) << zsh;
  std::string fish = FishCompletion(tree);
  EXPECT_NE(fish.find("function __orvane_provision_at_file\n"), std::string::npos) << fish;
  for (const char* cmd : {"collect-hardware-info", "apply-license"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(fish.find(std::string("complete -c orvane-provision -n '__fish_seen_subcommand_from ") + cmd +
                        "' -l limit -x -a '(__orvane_provision_at_file)'"),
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
  auto r = RunBash("zsh -n ./c.zsh", dir.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace orvane::cli::internal
