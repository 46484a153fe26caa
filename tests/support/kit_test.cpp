// The test kit's own behaviour: what the other suites lean on when they
// make folders, change the environment, edit inventories and run programs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/inventory.h"
#include "support/keys.h"
#include "support/run.h"

namespace orvane::testsupport {
namespace {

namespace fs = std::filesystem;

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
  try {
    TempDir none("orvane-kit");
    ADD_FAILURE() << "made " << none.Path();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("mkdtemp /proc/orvane-kit-", 0), 0u) << e.what();
  }
}

TEST(ScopedEnv, PutsBackTheOldValueOrItsAbsence) {
  const std::string name = "ORVANE_KIT_TEST_VAR";
  ::unsetenv(name.c_str());
  {
    ScopedEnv set(name, "one");
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
    {
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    }
    EXPECT_STREQ(std::getenv(name.c_str()), "one");
    set.Set("two");
    EXPECT_STREQ(std::getenv(name.c_str()), "two");
  }
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

TEST(ScopedCwd, ComesBackToTheOldFolder) {
  const fs::path before = fs::current_path();
  TempDir dir("orvane-kit");
  {
    ScopedCwd cwd(dir.Path());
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
  ScopedEnv noColor("NO_COLOR", "1");
  const std::string script = "[ -t 1 ] && echo tty || echo pipe; echo \"$TERM ${NO_COLOR-unset}\"";
  auto piped = RunProgram({"/bin/sh", "-c", script});
  EXPECT_EQ(piped.out, "pipe\ndumb unset\n");
  auto onTerminal = RunProgram({"/bin/sh", "-c", script}, {.terminal = true});
  // The terminal turns line ends into CR LF.
  EXPECT_EQ(onTerminal.out, "tty\r\nxterm unset\r\n");
}

TEST(RunProgram, RunsInTheFolderAndInterruptsOnOutput) {
  TempDir dir("orvane-kit");
  auto r = RunProgram({"/bin/sh", "-c", "pwd; echo ready; exec sleep 60"},
                      {.cwd = dir.Path(), .interruptOnOutput = "ready"});
  EXPECT_EQ(r.exitCode, 128 + SIGINT);
  EXPECT_EQ(r.out, fs::canonical(dir.Path()).string() + "\nready\n");
}

TEST(MakeKeyPair, WritesBothHalvesAndReportsAFailure) {
  TempDir dir("orvane-kit");
  auto key = MakeKeyPair(dir.Path(), "id", {.passphrase = "a pass phrase", .rounds = 1});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, dir.File("id"));
  EXPECT_NE(ReadFile(*key).find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ReadFile(*key + ".pub").rfind("ssh-ed25519 ", 0), 0u);
  auto pem = MakeKeyPair(dir.Path(), "pem", {.type = "ecdsa", .pem = true});
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_NE(ReadFile(*pem).find("BEGIN EC PRIVATE KEY"), std::string::npos);

  auto missing = MakeKeyPair(dir.File("no/such/folder"), "id");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("ssh-keygen " + dir.File("no/such/folder/id") + " exited with"),
            std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace orvane::testsupport
