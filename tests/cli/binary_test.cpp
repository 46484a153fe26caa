/*
 * Runs the program from its command line and checks what a user or a script sees: exit code,
 * output and files left behind. The fixture's run() starts it in a temporary folder, so relative
 * paths and the log folder land there. Many checks compare whole strings, so a reworded message
 * has to be changed here as well. Parser errors of the root and init-config go to stderr with exit
 * 1, while collect-hardware-info and apply-license report flag errors on stdout with exit 2.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/run.h"

namespace orvane::cli::internal {
namespace {

using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::TempDir;

// The test framework builds a new fixture for each test, so dir_ starts empty every time, while
// several run() calls inside one test share the folder and see each other's files.
class BinaryTest : public ::testing::Test {
 protected:
  testsupport::RunOutput run(const std::vector<std::string>& args, bool onTerminal = false) {
    return RunBinary(args, {.cwd = dir_.Path(), .terminal = onTerminal});
  }
  TempDir dir_;
};

constexpr const char* kRootHelpStart =
    "Orvane Provision automates Kelmora\u2122 hardware and license management across multiple hosts.\n";

TEST_F(BinaryTest, VersionPrintsTheVersionLine) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    auto r = run({flag});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, fmt::format("Orvane Provision version {}\n", settings::Version));
    EXPECT_EQ(r.err, "");
  }
  // The loop above follows the constant, so only this literal notices a change of the version; a
  // new version has to be entered here too.
  EXPECT_STREQ(settings::Version, "1.0.0-beta-22");
}

TEST_F(BinaryTest, BareProgramPrintsTheRootHelp) {
  auto bare = run({});
  EXPECT_EQ(bare.exitCode, 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest.
  EXPECT_EQ(bare.out.rfind(kRootHelpStart, 0), 0u) << bare.out;
  for (const char* cmd : {"apply-license", "collect-hardware-info", "completion", "help", "init-config"}) {
    // The line feed and two blanks before the name, and the blank after it, match an entry of the
    // command list and not the same word inside a sentence.
    EXPECT_NE(bare.out.find(fmt::format("\n  {} ", cmd)), std::string::npos) << cmd;
  }
  EXPECT_EQ(run({"--help"}).out, bare.out);
  EXPECT_EQ(run({"help"}).out, bare.out);
}

TEST_F(BinaryTest, HelpNamesACommand) {
  auto r = run({"help", "init-config"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, run({"init-config", "--help"}).out);
  EXPECT_NE(r.out.find("Usage:\n  orvane-provision init-config -o <output_path> [flags]\n"),
            std::string::npos)
      << r.out;
}

// A command that logs nothing leaves nothing behind; the first record makes
// the log's folder.
TEST_F(BinaryTest, OnlyTheFirstRecordCreatesTheLogDirectory) {
  // The runs share one folder, so what one of them leaves behind fails the check for it and for
  // those after it. init-config belongs here because without -o it prints the template and writes
  // no file.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"help"}, {"help", "apply-license"}, {"init-config"}}) {
    SCOPED_TRACE(args.front());
    ASSERT_EQ(run(args).exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
  }
  // none.yml does not exist, so the command fails with 2, and that failure is enough to be
  // recorded.
  ASSERT_EQ(run({"collect-hardware-info", "-i", "none.yml", "-o", "out.csv"}).exitCode, 2);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.Path() + "/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(BinaryTest, InitConfigPrintsTheTemplateAndOneEmptyLine) {
  auto r = run({"init-config", "extra", "args"});
  EXPECT_EQ(r.exitCode, 0);
  // The template ends in a line feed of its own and printing adds one more, which gives the empty
  // line checked below. The extra arguments change nothing.
  EXPECT_EQ(r.out, std::string(ConfigExample) + "\n");
  ASSERT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
}

// Scripts rely on the failed write's line and exit code; the cause says
// what is wrong with the path.
TEST_F(BinaryTest, InitConfigIntoAMissingDirectoryFailsAndCreatesNothing) {
  std::string target = dir_.Path() + "/no/such/dir/x.yml";
  auto r = run({"init-config", "-o", target});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Error: failed to write config file: folder " + dir_.Path() + "/no/such/dir does not exist\n");
  // Not even the first missing parent may be made, so "no" is checked and not the full path.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/no"));
  auto folder = run({"init-config", "-o", dir_.Path()});
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.out, "Error: failed to write config file: it is a folder\n");
}

TEST_F(BinaryTest, InitConfigReplacesAnExistingFile) {
  // Should the template be shorter than this filler, writing without truncating would leave some
  // x's at the end, and the comparison of the whole file would catch them.
  std::ofstream(dir_.File("existing.yml")) << std::string(10000, 'x');
  auto r = run({"init-config", "-o", "existing.yml"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Config template generated successfully: existing.yml\n");
  EXPECT_EQ(ReadFile(dir_.File("existing.yml")), std::string(ConfigExample));
}

// The template is where the password goes: a new file is private (it was
// 0644), and one that exists keeps its mode.
TEST_F(BinaryTest, InitConfigCreatesTheFileWithMode0600AndKeepsAnExistingMode) {
  ::umask(022);
  // Under a umask of 022 an ordinary create with 0666 would give 0644, so 0600 has to come from
  // the program itself.
  auto r = run({"init-config", "--output", "new.yml"});
  ASSERT_EQ(r.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("new.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 0640 is neither the mode of a new file nor what the umask would give, so finding it again
  // shows that the second run left the mode alone.
  ASSERT_EQ(::chmod(dir_.File("new.yml").c_str(), 0640), 0);
  ASSERT_EQ(run({"init-config", "--output", "new.yml"}).exitCode, 0);
  ASSERT_EQ(::stat(dir_.File("new.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(BinaryTest, AnUnknownHelpTopicSuggestsTheClosestCommand) {
  auto r = run({"help", "init"});
  EXPECT_EQ(r.exitCode, 0);
  // Unlike an unknown command, an unknown topic is no failure: the exit code is 0, and the
  // suggestion comes on stdout, ahead of the usage.
  EXPECT_EQ(r.out.rfind("Unknown help topic [`init`]\nDid you mean this?\n\tinit-config\nUsage:\n", 0), 0u)
      << r.out;
}

TEST_F(BinaryTest, ParserErrorsOfRootAndInitConfigGoToStderrWithExit1) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string errStart;
  };
  // A message names an option by its long form even when the short one was typed: "-o" without a
  // value is reported as --output.
  const Row rows[] = {
      {"unknown option of init-config",
       {"init-config", "--bogus"},
       "Error: The following argument was not expected: --bogus\nUsage:\n"
       "  orvane-provision init-config -o <output_path> [flags]\n"},
      {"missing value of -o", {"init-config", "-o"}, "Error: --output: 1 required string missing\nUsage:\n"},
      {"unknown root option",
       {"--bogus"},
       "Error: The following argument was not expected: --bogus\nUsage:\n  orvane-provision [flags]\n"},
      {"unknown command",
       {"frobnicate"},
       "Error: unknown command \"frobnicate\" for \"orvane-provision\"\nRun 'orvane-provision --help' for "
       "usage.\n"},
      // The closest commands are suggested: a prefix, or a typo.
      {"the start of a command",
       {"collect"},
       "Error: unknown command \"collect\" for \"orvane-provision\"\n\nDid you mean this?\n"
       "\tcollect-hardware-info\n\nRun 'orvane-provision --help' for usage.\n"},
      {"a typo",
       {"aply-licence"},
       "Error: unknown command \"aply-licence\" for \"orvane-provision\"\n\nDid you mean this?\n"
       "\tapply-license\n\nRun 'orvane-provision --help' for usage.\n"},
      {"a control character is escaped",
       {"\x1b[2J"},
       "Error: unknown command \"\\x1b[2J\" for \"orvane-provision\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, row.errStart.size()), row.errStart) << r.err;
  }
}

TEST_F(BinaryTest, FleetCommandChecks) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // Some rows also fix the order of the checks. "-s 99" without -i is reported as the missing -i
  // and not as a bad slot, and apply-license without arguments asks for the licence path before
  // -i. "-s 0 -a" shows that slot 0 counts as given. The file "x" does not exist, yet the slot is
  // what gets reported: flags are judged before a missing file is.
  const Row rows[] = {
      {"unknown option",
       {"collect-hardware-info", "--bogus"},
       "Error: The following argument was not expected: --bogus\n",
       2},
      {"unknown option of apply-license",
       {"apply-license", "l.csv", "--bogus"},
       "Error: The following argument was not expected: --bogus\n",
       2},
      {"bad number",
       {"collect-hardware-info", "-s", "abc"},
       "Error: Could not convert: --pcie-slot = abc\n",
       2},
      {"missing value", {"collect-hardware-info", "-i"}, "Error: --config: 1 required string missing\n", 2},
      {"missing -i before -o",
       {"collect-hardware-info", "-s", "99"},
       "Error: please use -i to specify the config file path\n",
       2},
      {"missing -o",
       {"collect-hardware-info", "-i", "x"},
       "Error: please use -o to specify the output file path\n",
       2},
      {"slot and all",
       {"collect-hardware-info", "-s", "0", "-a", "-i", "x", "-o", "y"},
       "Error: --pcie-slot and --all cannot be used together\n",
       2},
      {"long slot and all",
       {"collect-hardware-info", "--all", "--pcie-slot=3", "-i", "x", "-o", "y"},
       "Error: --pcie-slot and --all cannot be used together\n",
       2},
      {"slot 16",
       {"collect-hardware-info", "-s", "16", "-i", "x", "-o", "y"},
       "Error: --pcie-slot must be between 0-15\n",
       2},
      {"slot -1",
       {"collect-hardware-info", "-s", "-1", "-i", "x", "-o", "y"},
       "Error: --pcie-slot must be between 0-15\n",
       2},
      {"concurrency 0",
       {"collect-hardware-info", "--concurrency", "0", "-i", "x", "-o", "y"},
       "Error: --concurrency must be between 1-200\n",
       2},
      {"concurrency 201",
       {"apply-license", "l.csv", "-i", "x", "--concurrency=201"},
       "Error: --concurrency must be between 1-200\n",
       2},
      {"no licence path", {"apply-license"}, "Error: please provide license file path\n", 2},
      {"no licence path with -i",
       {"apply-license", "-i", "c.yml"},
       "Error: please provide license file path\n",
       2},
      {"no -i", {"apply-license", "l.csv"}, "Error: please use -i to specify the config file path\n", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, row.code);
  }
}

TEST_F(BinaryTest, AKnownHostsFileOfBadLinesGetsAScreenfulOfWarningsAndTheCount) {
  // A path with an escape character: never sent to the terminal raw.
  const std::string known = dir_.Path() + "/known\x1b[31mhosts";
  // A known_hosts entry needs a host, a key type and a key; these lines have two fields, so each
  // one is bad.
  std::string bad;
  for (int i = 0; i < 100000; ++i) bad += "1.2.3.4 x\n";
  testsupport::WriteFile(known, bad);
  testsupport::WriteFile(dir_.Path() + "/inv.yml",
                         fmt::format("ssh_user: u\nssh_password: p\nssh_known_hosts: \"{}\"\napi_port: 1\n"
                                     "hosts:\n  includes:\n    - ip: 10.0.0.1\n      ssh_port: 22\n",
                                     known));
  ::chmod((dir_.Path() + "/inv.yml").c_str(), 0600);
  auto out = run({"collect-hardware-info", "-i", "inv.yml", "-o", "out.csv", "--dry-run"});
  EXPECT_EQ(out.exitCode, 0) << out.out;
  size_t warnings = 0;
  for (size_t at = out.out.find("Warning: "); at != std::string::npos;
       at = out.out.find("Warning: ", at + 1)) {
    ++warnings;
  }
  // 100000 bad lines less the 99980 that are only counted leave 20, and one further "Warning: "
  // makes 21.
  EXPECT_EQ(warnings, 21u);
  EXPECT_NE(out.out.find("… and 99980 more lines are skipped"), std::string::npos);
  // No raw escape byte may stand anywhere in the output, while the next check wants the same path
  // in its escaped form, so leaving the path out would not pass either.
  EXPECT_EQ(out.out.find('\x1b'), std::string::npos) << "the path's escape reached the terminal";
  EXPECT_NE(out.out.find("known\\x1b[31mhosts"), std::string::npos) << out.out.substr(0, 2000);
}

TEST_F(BinaryTest, FlagErrorIsRedOnATerminal) {
  auto r = run({"collect-hardware-info", "--bogus"}, true);
  // The colour is reset before the line end, so it does not run on into the next line.
  EXPECT_EQ(r.exitCode, 2);
  // The terminal turns the line feed into CR LF.
  EXPECT_EQ(r.out, "\x1b[31mError: The following argument was not expected: --bogus\x1b[0m\r\n");
  auto slot = run({"collect-hardware-info", "-s", "16", "-i", "x", "-o", "y"}, true);
  EXPECT_EQ(slot.out, "\x1b[31mError: --pcie-slot must be between 0-15\x1b[0m\r\n");
  // Uncoloured messages stay plain on a terminal too.
  auto missing = run({"collect-hardware-info"}, true);
  EXPECT_EQ(missing.out, "Error: please use -i to specify the config file path\r\n");
}

}  // namespace
}  // namespace orvane::cli::internal
