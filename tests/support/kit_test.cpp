// The test kit's own behaviour: what the other suites lean on when they
// make folders, change the environment, edit inventories and run programs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/inventory.h"
#include "support/keys.h"
#include "support/run.h"

namespace orvane::testsupport {
namespace {

namespace fs = std::filesystem;

// The inner scope ends before the path is checked, so it is the destructor that has to remove the
// nested a/b/c.txt too.
TEST(TempDir, RemovesTheWholeTreeAndFailsLoudlyWhenItCantMakeOne) {
  std::string path;
  {
    TempDir dir("orvane-kit");
    path = dir.Path();
    ASSERT_TRUE(fs::is_directory(path));
    fs::create_directories(dir.File("a/b"));
    EXPECT_EQ(ReadFile(dir.Write("a/b/c.txt", "x")), "x");
  }
  EXPECT_FALSE(fs::exists(path));

  // A folder in which nothing can be made, not even by root.
  ScopedEnv tmp("TMPDIR", "/proc");
  // The constructor must throw, as a caller would otherwise work with a folder that does not
  // exist. ADD_FAILURE catches the case where it returns normally.
  try {
    TempDir none("orvane-kit");
    ADD_FAILURE() << "made " << none.Path();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 is a starts-with test; the rest of the name is random. The prefix also
    // shows that TMPDIR was honoured.
    EXPECT_EQ(std::string(e.what()).rfind("mkdtemp /proc/orvane-kit-", 0), 0u) << e.what();
  }
}

TEST(ScopedEnv, PutsBackTheOldValueOrItsAbsence) {
  // The variable is removed first, so that the outer ScopedEnv remembers an absence whatever the
  // caller's environment holds.
  const std::string name = "ORVANE_KIT_TEST_VAR";
  ::unsetenv(name.c_str());
  {
    ScopedEnv set(name, "one");
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
    {
      // nullopt removes the variable for the scope. Its end must bring back "one", the value found
      // on entry, not the absence from before the outer scope.
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    }
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
    // Set changes the value but not what is remembered: after "one" and then "two", the end of the
    // scope still leaves the variable unset.
    set.Set("two");
    EXPECT_STREQ(std::getenv(name.c_str()), "two");
  }
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

TEST(ScopedCwd, ComesBackToTheOldFolder) {
  const fs::path before = fs::current_path();
  // The folder outlives the inner scope, so the process has left it by the time it is removed.
  TempDir dir("orvane-kit");
  {
    ScopedCwd cwd(dir.Path());
    // The current path comes back with symlinks resolved, so the expected one is made canonical in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.Path()));
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST(InventoryText, ReplacesAndAddsTopLevelKeysAndTheHosts) {
  const std::string base =
      "ssh_user: \"ops\"\n"
      "operation_timeout: 30\n"
      "hosts:\n"
      "  includes:\n"
      "    - ip: \"10.0.0.1-9\"\n";
  struct Row {
    const char* name;
    InventoryEdit edit;
    std::string want;
  };
  const Row rows[] = {
      {"keys replaced in place, new ones before the hosts, hosts kept",
       {.top = {{"operation_timeout", "3"}, {"ssh_connect_timeout", "30"}}, .keepHosts = true},
       "ssh_user: \"ops\"\noperation_timeout: 3\nssh_connect_timeout: 30\n"
       "hosts:\n  includes:\n    - ip: \"10.0.0.1-9\"\n"},
      {"includes with keys of their own",
       {.includes = {{"10.0.0.2"}, {"10.0.0.3", {{"ssh_password", "\"wrong\""}}}}},
       "ssh_user: \"ops\"\noperation_timeout: 30\n"
       "hosts:\n  includes:\n    - ip: \"10.0.0.2\"\n    - ip: \"10.0.0.3\"\n      ssh_password: "
       "\"wrong\"\n"},
      {"a hosts section of the test's own",
       {.hostsBlock = "hosts:\n  excludes:\n    - ip: \"10.0.0.1\"\n"},
       "ssh_user: \"ops\"\noperation_timeout: 30\nhosts:\n  excludes:\n    - ip: \"10.0.0.1\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InventoryText(base, row.edit), row.want);
  }
}

TEST(WriteInventory, IsReadableByTheOwnerOnly) {
  TempDir dir("orvane-kit");
  const std::string base = dir.Write("base.yml", "ssh_password: \"pw\"\nhosts:\n");
  const std::string path = WriteInventory(dir.File("inv.yml"), base, {.includes = {{"127.0.0.1"}}});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunProgram, ReportsTheExitCodeTheSignalAndBothStreams) {
  struct Row {
    const char* name;
    std::string script;
    int code;
    std::string out;
    std::string err;
  };
  // A death by signal is reported as a shell would, 128 plus the signal number, so SIGTERM (15)
  // gives 143. The last row writes 200000 bytes to each stream, above the usual 64 KiB of a Linux
  // pipe: a reader that drained one stream to its end before the other would leave the child
  // blocked and hang.
  const Row rows[] = {
      {"exit code", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"killed by a signal", "kill -TERM $$", 128 + SIGTERM, "", ""},
      {"more than a pipe holds on both streams", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2", 0,
       std::string(200000, '\0'), std::string(200000, '\0')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = RunProgram({"/bin/sh", "-c", row.script});
    EXPECT_EQ(r.exitCode, row.code);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST(RunProgram, GivesATerminalOnlyWhenAskedAndNeverPassesNoColor) {
  // Set in the parent, so that its absence in the child shows it was taken out rather than never
  // there.
  ScopedEnv noColor("NO_COLOR", "1");
  // ${NO_COLOR-unset} prints "unset" only when the variable does not exist; one set to an empty
  // text would print nothing.
  const std::string script = "[ -t 1 ] && echo tty || echo pipe; echo \"$TERM ${NO_COLOR-unset}\"";
  auto piped = RunProgram({"/bin/sh", "-c", script});
  EXPECT_EQ(piped.out, "pipe\ndumb unset\n");
  auto onTerminal = RunProgram({"/bin/sh", "-c", script}, {.terminal = true});
  // The terminal turns line ends into CR LF.
  EXPECT_EQ(onTerminal.out, "tty\r\nxterm unset\r\n");
}

TEST(RunProgram, RunsInTheFolderAndInterruptsOnOutput) {
  TempDir dir("orvane-kit");
  // exec puts sleep in the shell's place, so the interrupt ends that very process and the result
  // is 128 + 2 = 130. The "ready" line comes after pwd, so the folder is already in the output
  // when the interrupt is sent.
  auto r = RunProgram({"/bin/sh", "-c", "pwd; echo ready; exec sleep 60"},
                      {.cwd = dir.Path(), .interruptOnOutput = "ready"});
  EXPECT_EQ(r.exitCode, 128 + SIGINT);
  EXPECT_EQ(r.out, fs::canonical(dir.Path()).string() + "\nready\n");
}

TEST(MakeKeyPair, WritesBothHalvesAndReportsAFailure) {
  TempDir dir("orvane-kit");
  // One derivation round keeps the encrypted key quick to make.
  auto key = MakeKeyPair(dir.Path(), "id", {.passphrase = "a pass phrase", .rounds = 1});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, dir.File("id"));
  EXPECT_NE(ReadFile(*key).find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ReadFile(*key + ".pub").rfind("ssh-ed25519 ", 0), 0u);
  // ssh-keygen writes ed25519 keys in the OpenSSH format even with -m PEM, so the legacy encoding
  // needs another type, here ecdsa.
  auto pem = MakeKeyPair(dir.Path(), "pem", {.type = "ecdsa", .pem = true});
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_NE(ReadFile(*pem).find("BEGIN EC PRIVATE KEY"), std::string::npos);

  // ssh-keygen creates no parent folders, so this path makes it exit with an error. The message
  // has to name the full path of the key.
  auto missing = MakeKeyPair(dir.File("no/such/folder"), "id");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("ssh-keygen " + dir.File("no/such/folder/id") + " exited with"),
            std::string::npos)
      << missing.error().message();
}

// A report in the program's layout: the summary, then one stage line per
// executed stage.
std::string report(int total, const std::string& summary, const std::vector<std::string>& stages) {
  std::string text =
      "SUMMARY\nTotal Executions: " + std::to_string(total) + "\n" + summary + "\nSTAGE DETAILS\n";
  // Stages are numbered from 1 in the order given, each after a blank line; an empty list leaves
  // just the heading.
  for (size_t i = 0; i < stages.size(); ++i) text += "\n" + std::to_string(i + 1) + ". " + stages[i];
  return text;
}

TEST(CheckRunRecord, PassesOneStoryAndNamesEachKindOfMismatch) {
  const std::string summaryOK =
      "  Success: 2 (100%)\n  Failed:  0 (0%)\n  Completed: 0 (0%)\n  Cancelled: 0 (0%)\n";
  const std::string summaryOneFailed =
      "  Success: 1 (50%)\n  Failed:  1 (50%)\n  Completed: 0 (0%)\n  Cancelled: 0 (0%)\n";
  const std::string stageOK =
      "connect (1s)\n   Active: 2 | Success: 2 | Failed: 0 | Completed: 0 | Cancelled: 0 | Excluded: 0\n";
  const std::string stageOneFailed =
      "connect (1s)\n   Active: 2 | Success: 1 | Failed: 1 | Completed: 0 | Cancelled: 0 | Excluded: 0\n";
  const std::string consoleOK =
      "TASK [connect]: 2 hosts (0 excluded)\n - 10.0.0.1: OK\n - 10.0.0.2: OK\n"
      "success=2 failed=0 completed=0 cancelled=0\n";
  const std::string consoleOneFailed =
      "TASK [connect]: 2 hosts (0 excluded)\n - 10.0.0.1: OK\n - 10.0.0.2: FAILED - refused\n"
      "success=1 failed=1 completed=0 cancelled=0\n";
  struct Row {
    const char* name;
    std::string console;
    std::string report;
    int exitCode;
    std::string want;  // a text of the first failure; empty: no failure
  };
  // The first two rows tell one story throughout, the second with a failed host and exit code 1.
  // The others break the agreement: the third repeats the second with exit code 0, and the fourth
  // has a console with two OK hosts against a stage that counts one failure. In the last, the
  // total is 3 while the stage accounts for 2 active + 0 excluded hosts, so one is unaccounted
  // for.
  const Row rows[] = {
      {"one story", consoleOK, report(2, summaryOK, {stageOK}), 0, ""},
      {"a failed host, told the same way everywhere", consoleOneFailed,
       report(2, summaryOneFailed, {stageOneFailed}), 1, ""},
      {"a failed host, yet exit 0", consoleOneFailed, report(2, summaryOneFailed, {stageOneFailed}), 0,
       "failed or cancelled hosts, yet exit 0"},
      {"host lines against the report's counts", consoleOK, report(2, summaryOK, {stageOneFailed}), 1,
       "host lines against the report's counts"},
      {"a stage the console never started", consoleOK, report(2, summaryOK, {stageOK, stageOK}), 0,
       "the report has a stage the console never started"},
      {"a stage the report does not show", consoleOK, report(2, summaryOK, {}), 0,
       "the console started a stage the report does not show"},
      {"a host missing from the stage", consoleOK,
       report(3, summaryOK,
              {"connect (1s)\n   Active: 2 | Success: 2 | Failed: 0 | Completed: 0 | "
               "Cancelled: 0 | Excluded: 0\n"}),
       0, "a host went missing from the stage"},
  };
  for (const auto& row : rows) {
    // CheckRunRecord reports through GoogleTest, so its failures are diverted into this array,
    // where they don't fail the test itself. The reporter's block has to close before the
    // assertions below, or their own failures would be swallowed as well.
    SCOPED_TRACE(row.name);
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      CheckRunRecord(row.console, row.report, row.exitCode);
    }
    if (row.want.empty()) {
      // The message is only evaluated when the comparison fails, and then there is a result at
      // index 0.
      EXPECT_EQ(failures.size(), 0) << failures.GetTestPartResult(0).message();
      continue;
    }
    // This must stop the test, because reading result 0 of an empty array aborts the program. Only
    // the first failure is compared, so further ones from the same mismatch are allowed.
    ASSERT_GT(failures.size(), 0);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(row.want), std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace orvane::testsupport
