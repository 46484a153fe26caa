// The fleet commands' input checks: every input error is reported, with exit
// code 2, before any host is contacted. The inventories point at addresses
// nothing listens on, so a check that let a run start would show up as a
// connection failure instead of the expected message.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/run.h"

namespace orvane::cli::internal {
namespace {

using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::TempDir;

// Keys are checked against the test folder's own empty known_hosts file:
// the running user's may be missing, which refuses every run.
constexpr const char* kKnownHostsLine = "ssh_known_hosts: \"known_hosts\"\n";
// The text ends inside the `includes` list. Tests rely on that: a line added at column 0 becomes a
// top-level key, and one indented by four spaces and a dash becomes another include entry.
constexpr const char* kInventoryWithoutKnownHosts = R"(ssh_user: "ops"
ssh_password: "not-used"
ssh_port: 2222
api_port: 50061
hosts:
  includes:
    - ip: "127.0.250.1-2"
)";
// Eight lines of inventory follow the known_hosts line, nine in all. Tests that expect a line
// number in a message count on this, so adding a line here shifts them.
const std::string kGoodInventory = std::string(kKnownHostsLine) + kInventoryWithoutKnownHosts;

class InputChecksTest : public ::testing::Test {
 protected:
  // Runs before each test, on that test's own fixture object and folder, so files left by one test
  // can't affect another.
  void SetUp() override { write("known_hosts", ""); }
  // Private to the owner, as an inventory with a password should be (one
  // that others can read gets a warning line first).
  void write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << text;
    // The stream above is a temporary that closes at the end of its statement, so the text is on
    // disk before the permissions change.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The folder is the working directory, so arguments and expected messages can use bare file
  // names, and out.csv and logs/app.log land in the test's folder too.
  testsupport::RunOutput run(const std::vector<std::string>& args) {
    return RunBinary(args, {.cwd = dir_.Path()});
  }
  TempDir dir_;
};

TEST_F(InputChecksTest, ReportedBeforeAnyHostIsContacted) {
  write("good.yml", kGoodInventory);
  // Only the fourth entry is wrong, with a comma for a dot, and the message counts entries from 0,
  // hence `includes[3]`. The file sets no ports either, so the expected text also shows that the
  // range is reported ahead of them.
  write("typo.yml", R"(ssh_user: "ops"
ssh_password: "x"
hosts:
  includes:
    - ip: "127.0.250.1"
    - ip: "127.0.250.2"
    - ip: "127.0.250.3"
    - ip: "127.0.250,4"
)");
  // The two S1 rows are apart and carry different keys, so the duplicate must be found by serial
  // number across the list, not by comparing neighbouring rows or whole lines.
  write("dup.csv", "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\nS1,K3\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {"typo'd include",
       {"collect-hardware-info", "-i", "typo.yml", "-o", "out.csv"},
       "Error: Configuration pre-check failed: [includes[3]]: invalid IP range '127.0.250,4': invalid IP "
       "format or "
       "range: 127.0.250 (must have 4 octets)\n"},
      {"duplicate licence row",
       {"apply-license", "dup.csv", "-i", "good.yml"},
       "Error: duplicate serial number found in license list: S1\n"},
      {"id field case",
       {"collect-hardware-info", "-i", "good.yml", "-o", "out.csv", "--id-field", "UUID"},
       "Error: Invalid preferred ID type 'UUID'. Must be 'serial' or 'uuid'\n"},
      {"unknown model",
       {"collect-hardware-info", "-i", "good.yml", "-o", "out.csv", "-m", "T400,X1"},
       "Error: Invalid model name(s) provided\nSupported models: [2000 Ada A10 A100 A1000 A10G A10M A2 A2000 "
       "A30 "
       "A40 A400 A4000 A5000 RTX 2000 Ada RTX A1000 RTX A2000 RTX A4000 T1000 T400]\n"},
      {"missing inventory",
       {"apply-license", "dup.csv", "-i", "nowhere.yml"},
       "Error: open nowhere.yml: no such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 2);
    // The output is compared whole, so a second message or a sign of a started run fails the row
    // as well.
    EXPECT_EQ(r.out, row.want);
  }
  // The inventory is read before the licence list: with both broken only the
  // inventory is reported.
  auto both = run({"apply-license", "dup.csv", "-i", "typo.yml"});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.out.find("duplicate"), std::string::npos) << both.out;

  // All the runs above share one folder and append to one log, so reading it once at the end
  // covers the records of several rows.
  std::string log = ReadFile(dir_.Path() + "/logs/app.log");
  EXPECT_NE(log.find(R"("msg":"Configuration pre-check failed")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Failed to read license list from CSV file","path":"dup.csv")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("msg":"Invalid preferred ID type. Must be 'serial' or 'uuid'","provided":"UUID")"),
            std::string::npos);
  EXPECT_FALSE(std::ifstream(dir_.Path() + "/out.csv").good());
}

TEST_F(InputChecksTest, PortsAndKnownHostsFileAreCheckedBeforeAnyHost) {
  // There are no global ports, and only the first host has its own. The second must be the one
  // reported, which shows that ports are checked host by host after global values are applied.
  write("noport.yml", std::string(kKnownHostsLine) + R"(ssh_user: "ops"
ssh_password: "not-used"
hosts:
  includes:
    - ip: "127.0.250.1"
      ssh_port: 2222
      api_port: 50061
    - ip: "127.0.250.2"
)");
  // Both addresses of the range lack an api_port, but the expected message names only the first,
  // 127.0.250.1.
  write("noapiport.yml", std::string(kKnownHostsLine) + R"(ssh_user: "ops"
ssh_password: "not-used"
ssh_port: 2222
hosts:
  includes:
    - ip: "127.0.250.1-2"
)");
  // Built on the inventory without a known_hosts line, because the good one would then hold the
  // key twice.
  write("nokh.yml", std::string(kInventoryWithoutKnownHosts) + "ssh_known_hosts: \"missing_known_hosts\"\n");
  write("tildekh.yml", std::string(kInventoryWithoutKnownHosts) +
                           "ssh_known_hosts: \"~/.orvane-no-such-dir/known_hosts\"\n");
  write("defaultkh.yml", kInventoryWithoutKnownHosts);
  write("tildekey.yml", std::string(kGoodInventory) + "ssh_key: \"~/.orvane-no-such-dir/id\"\n");
  write("tildeca.yml", std::string(kGoodInventory) + "tls_ca: \"~/.orvane-no-such-dir/ca.pem\"\n");
  write("licences.csv", "GPU Serial Number/UUID,License Key\nS1,K1\n");
  std::string home;
  // The expected paths take the home folder from the account database, not from the environment.
  // If the lookup gives nothing, `home` stays empty. Trailing slashes are cut next, as
  // "/home/ops/" would give a double slash in the expected text.
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" survives the loop above, which keeps one character. Clearing it makes `home +
  // "/.ssh"` come out as "/.ssh" and not "//.ssh".
  if (home == "/") home.clear();
  const std::string failed = "Error: Configuration pre-check failed: ";
  // Builds the expected message for an absent known_hosts file. The folder is passed separately
  // because a bare file name has none to cut off: for it the suggested command uses ".".
  auto missing = [&](const std::string& folder, const std::string& file) {
    return failed + "global SSH configuration invalid: known hosts file " + file +
           " does not exist; create it with: install -d -m 700 " + folder + " && install -m 600 /dev/null " +
           file +
           ", then record each host's key after checking its fingerprint (a dry run lists the "
           "ssh-keyscan commands)\n";
  };
  struct Row {
    const char* name;
    std::string inventory;
    std::string want;
  };
  // A vector, not an array, since a seventh row is added below on machines where the default file
  // is absent. Where it exists the check would pass and the run would go on to the hosts.
  std::vector<Row> rows = {
      {"no ports on one host", "noport.yml", failed + "host 127.0.250.2: ssh_port is not set\n"},
      {"no api_port anywhere", "noapiport.yml", failed + "host 127.0.250.1: api_port is not set\n"},
      {"missing known-hosts file", "nokh.yml", missing(".", "missing_known_hosts")},
      {"known-hosts file below ~/", "tildekh.yml",
       missing(home + "/.orvane-no-such-dir", home + "/.orvane-no-such-dir/known_hosts")},
      {"key below ~/", "tildekey.yml",
       failed + "global SSH configuration invalid: unable to read ssh_key file: open " + home +
           "/.orvane-no-such-dir/id: no such file or directory\n"},
      {"CA below ~/", "tildeca.yml",
       failed + "global TLS configuration invalid: unable to read tls_ca file: open " + home +
           "/.orvane-no-such-dir/ca.pem: no such file or directory\n"},
  };
  // The default file, where this machine's user has none.
  if (!std::filesystem::exists(home + "/.ssh/known_hosts")) {
    rows.push_back({"default known-hosts file missing", "defaultkh.yml",
                    missing(home + "/.ssh", home + "/.ssh/known_hosts")});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both commands must give the same answer to the same inventory, so six rows make twelve runs,
    // or fourteen with the default-file row.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply-license", "licences.csv", "-i", row.inventory},
          std::vector<std::string>{"collect-hardware-info", "-i", row.inventory, "-o", "out.csv"}}) {
      auto r = run(args);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, row.want);
    }
  }
}

// Mistakes a run used to take silently, or found only after contacting every
// host: each is now one line and exit 2, with no host contacted (nothing
// listens on the inventory's addresses, so a run that started would end in
// connection failures instead).
TEST_F(InputChecksTest, MistakesAreRefusedBeforeAnyHost) {
  write("good.yml", kGoodInventory);
  const std::string hosts = "hosts:\n  includes:\n    - ip: \"127.0.250.1-2\"\n";
  const std::string top = "ssh_user: \"ops\"\nssh_password: \"x\"\nssh_port: 2222\napi_port: 50061\n";
  write("exclude.yml", top + hosts + "  exclude:\n    - ip: \"127.0.250.2\"\n");
  write("timout.yml", top + "operation_timout: 5\n" + hosts);
  write("prot.yml", top + hosts + "      ssh_prot: 2223\n");
  auto key = testsupport::MakeKeyPair(dir_.Path(), "id");
  ASSERT_TRUE(key) << key.error().message();
  write("keyonly.yml", std::string(kKnownHostsLine) +
                           "ssh_user: \"deploy\"\nssh_key: \"id\"\nssh_port: 2222\napi_port: 50061\n" +
                           hosts + "    - ip: \"127.0.250.7\"\n      ssh_user: \"root\"\n");
  write("fifokey.yml", std::string(kGoodInventory) + "ssh_key: \"fifo\"\n");
  write("licences.csv", "GPU Serial Number/UUID,License Key\nS1,K1\n");
  write("limit.txt", "127.0.250.1\n");
  // Nothing ever writes to this pipe, so a plain open for reading would block for good. The rows
  // that name it show that the file type is checked first.
  ASSERT_EQ(::mkfifo((dir_.Path() + "/fifo").c_str(), 0600), 0);
  // Sparse: the size is what counts, and it is checked before any read.
  auto sparse = [&](const std::string& name, off_t size) {
    // `truncate` needs an existing file, so one byte is written first and the file is then
    // stretched to the wanted size without using the disk space.
    std::ofstream(dir_.Path() + "/" + name) << "x";
    ASSERT_EQ(::truncate((dir_.Path() + "/" + name).c_str(), size), 0);
  };
  // Each file is one byte over its cap: 1,048,577 bytes against 1 MiB for the inventory and the
  // limit file, and 8,388,609 against 8 MiB for the licence list.
  sparse("huge.yml", (off_t{1} << 20) + 1);
  sparse("huge.csv", (off_t{8} << 20) + 1);
  sparse("big.txt", (off_t{1} << 20) + 1);
  ASSERT_EQ(::mkdir((dir_.Path() + "/reports").c_str(), 0755), 0);
  const std::string failed = "Error: Configuration pre-check failed: ";
  // Ends in "-o", so the first string given to `with` is always the output path and any further
  // ones are extra flags.
  const std::vector<std::string> collect = {"collect-hardware-info", "-i", "good.yml", "-o"};
  // Takes the arguments by value, so each row extends its own copy and `collect` stays unchanged
  // for the next one.
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  // The output rows spell the same file in different ways: "./good.yml" must be recognised as the
  // inventory given as "good.yml", which a comparison of the two strings would miss. Several rows
  // add --dry-run to show that a dry run refuses the same mistakes.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {"misspelt excludes",
       {"apply-license", "licences.csv", "-i", "exclude.yml"},
       "Error: yaml: line 8: unknown key \"exclude\" (did you mean \"excludes\"?)\n"},
      {"misspelt operation_timeout",
       {"collect-hardware-info", "-i", "timout.yml", "-o", "out.csv", "--dry-run"},
       "Error: yaml: line 5: unknown key \"operation_timout\" (did you mean \"operation_timeout\"?)\n"},
      {"misspelt port of an entry",
       {"apply-license", "licences.csv", "-i", "prot.yml"},
       "Error: yaml: line 8: unknown key \"ssh_prot\" (did you mean \"ssh_port\"?)\n"},
      {"output folder missing", with(collect, {"nodir/hw.csv"}),
       "Error: cannot write output file nodir/hw.csv: folder nodir does not exist\n"},
      {"output is a folder", with(collect, {"reports", "--dry-run"}),
       "Error: cannot write output file reports: it is a folder\n"},
      {"output is the inventory", with(collect, {"./good.yml"}),
       "Error: cannot write output file ./good.yml: it is the inventory good.yml\n"},
      {"output is the limit file", with(collect, {"limit.txt", "--limit", "@limit.txt"}),
       "Error: cannot write output file limit.txt: it is the --limit file limit.txt\n"},
      {"sudo without a password",
       {"apply-license", "licences.csv", "-i", "keyonly.yml", "--dry-run"},
       failed + "hosts 127.0.250.1-2: ssh_password is empty, and sudo on the host needs it for user "
                "\"deploy\"\n"},
      {"inventory is a device",
       {"collect-hardware-info", "-i", "/dev/zero", "-o", "out.csv"},
       "Error: /dev/zero is not a regular file\n"},
      {"inventory is a pipe",
       {"apply-license", "licences.csv", "-i", "fifo"},
       "Error: fifo is not a regular file\n"},
      {"inventory too large",
       {"apply-license", "licences.csv", "-i", "huge.yml"},
       "Error: huge.yml is larger than 1 MiB\n"},
      {"licence list is a pipe",
       {"apply-license", "fifo", "-i", "good.yml"},
       "Error: fifo is not a regular file\n"},
      {"licence list too large",
       {"apply-license", "huge.csv", "-i", "good.yml"},
       "Error: huge.csv is larger than 8 MiB\n"},
      {"limit file is a pipe", with(collect, {"out.csv", "--limit", "@fifo"}),
       "Error: --limit: failed to read the host list: fifo is not a regular file\n"},
      {"limit file too large", with(collect, {"out.csv", "--limit", "@big.txt"}),
       "Error: --limit: failed to read the host list: big.txt is larger than 1 MiB\n"},
      {"key is a pipe",
       {"apply-license", "licences.csv", "-i", "fifokey.yml"},
       failed +
           "global SSH configuration invalid: unable to read ssh_key file: fifo is not a regular file\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Called directly rather than through `run` to set a time limit: a run that blocked on the
    // pipe or kept reading /dev/zero would otherwise hang the test.
    auto r = RunBinary(row.args, {.cwd = dir_.Path(), .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, row.want);
  }
  // The refusals must leave the disk alone: the missing folder isn't created, and the limit file
  // named as output keeps its contents.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/nodir"));
  EXPECT_EQ(ReadFile(dir_.Path() + "/limit.txt"), "127.0.250.1\n");
}

// A key nothing reads is not refused (other tools may share the file), but
// each one is named, on a dry run too.
TEST_F(InputChecksTest, UnknownKeysAreNamedAndTheRunGoesOn) {
  write("extra.yml",
        std::string("colour: blue\n") + kGoodInventory + "    - ip: \"127.0.250.3\"\n      os: linux\n");
  auto r = run({"collect-hardware-info", "-i", "extra.yml", "-o", "out.csv", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // `rfind` with position 0 can match only at the very start, so this is a starts-with test. It
  // fixes the order too: both warnings, by line, then the plan.
  EXPECT_EQ(r.out.rfind("Warning: extra.yml line 1: unknown key \"colour\" is ignored\n"
                        "Warning: extra.yml line 11: unknown key \"os\" is ignored\n"
                        "DRY RUN:",
                        0),
            0u)
      << r.out;
  // Without the key the run still has the documented deadline.
  EXPECT_NE(r.out.find("Timeouts: operation_timeout 30 s (default), ssh_connect_timeout 3 s\n"),
            std::string::npos)
      << r.out;
}

// Another process holding the log's lock costs a run at most one wait of
// 2 s: the record is dropped, the operator is told once, and the run ends.
TEST_F(InputChecksTest, ALockedLogDropsRecordsAndNeverHoldsTheRun) {
  write("good.yml", kGoodInventory);
  // The folder and an empty log are made beforehand so that there is a file to lock before the
  // program starts.
  ASSERT_EQ(::mkdir((dir_.Path() + "/logs").c_str(), 0755), 0);
  write("logs/app.log", "");
  // A `flock` lock belongs to this open file, and a read-only descriptor is enough to take it. The
  // program opens the log anew and so conflicts with it, for as long as this descriptor stays
  // open.
  base::Fd held(::open((dir_.Path() + "/logs/app.log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto r = RunBinary({"collect-hardware-info", "-i", "good.yml", "-o", "out.csv", "--dry-run"},
                     {.cwd = dir_.Path(), .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string warning = "Warning: logs/app.log is locked by another process; log records are dropped\n";
  ASSERT_NE(r.out.find(warning), std::string::npos) << r.out;
  // The search resumes one character past the first hit, so a second copy of the warning anywhere
  // later in the output fails the test.
  EXPECT_EQ(r.out.find(warning, r.out.find(warning) + 1), std::string::npos) << "told once: " << r.out;
  EXPECT_NE(r.out.find("DRY RUN:"), std::string::npos);
  // The lock is still held here. An empty log shows that the records were dropped and not written
  // in spite of the lock.
  EXPECT_EQ(ReadFile(dir_.Path() + "/logs/app.log"), "");
}

// Whatever is thrown past the commands (here the allocator's bad_alloc, in
// an address space too small for the inventory) ends the run with one line,
// an ERROR record and exit 1, not with abort().
TEST_F(InputChecksTest, AnInternalErrorIsOneLineARecordAndExit1) {
  std::string text = "ssh_user: ops\nssh_password: x\nssh_port: 22\napi_port: 1\nhosts:\n  includes:\n";
  // Just under the inventory's size cap, and a memory limit its parse can't fit in.
  for (int i = 0; i < 40000; ++i) text += fmt::format("    - ip: \"10.0.{}.{}\"\n", i / 250, i % 250);
  write("vast.yml", text);
  // The shell sets the limit, in units of 1024 bytes, on itself and `exec` then replaces it with
  // the program, which keeps the limit and reports its own exit code. The path is passed as `$0`,
  // so it needs no quoting inside the script. With `&&` the program doesn't start if the limit
  // can't be set.
  auto r = testsupport::RunProgram({"/bin/bash", "-c",
                                    "ulimit -v 80000 && exec \"$0\" collect-hardware-info -i vast.yml -o "
                                    "out.csv --dry-run",
                                    testsupport::ProgramPath()},
                                   {.cwd = dir_.Path()});
  // Exit code 1, not the 2 of an input error: the inventory itself is valid and within its size
  // cap.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Error: internal error: std::bad_alloc\n");
  EXPECT_NE(ReadFile(dir_.Path() + "/logs/app.log")
                .find(R"("level":"ERROR","msg":"Internal error","error":"std::bad_alloc")"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::cli::internal
