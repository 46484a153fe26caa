// The operator's own files, folders and licence lists: nothing is destroyed,
// echoed, hidden or sent in silence. Each refusal comes before any host is
// contacted; the inventories point at addresses nothing listens on, so a
// check that let a run start would show up as a connection failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/keys.h"
#include "support/run.h"

namespace orvane::cli::internal {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* kTop = R"(ssh_known_hosts: "known_hosts"
ssh_user: "ops"
ssh_password: "not-used"
ssh_key: "id_ed25519"
ssh_port: 2222
api_port: 50061
)";
constexpr const char* kHosts = R"(hosts:
  includes:
    - ip: "127.0.250.1-2"
    - ip: "127.0.250.3"
      ssh_key: "id_other"
)";

class OperatorFilesTest : public ::testing::Test {
 protected:
  // Both keys must really exist, as the inventory names them and a key that can't be read is
  // refused. A failed assertion here keeps the test body from running.
  void SetUp() override {
    write("known_hosts", "");
    for (const char* name : {"id_ed25519", "id_other"}) {
      auto key = testsupport::MakeKeyPair(dir_.Path(), name);
      ASSERT_TRUE(key) << key.error().message();
    }
    write("inv.yml", std::string(kTop) + kHosts);
    write("licences.csv", "GPU Serial Number/UUID,License Key\nS1,K1\n");
  }
  void write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  // For the test's own file calls, which don't run in the temporary folder. Arguments to the
  // program use the bare names instead, as those appear in its messages.
  std::string path(const std::string& name) const { return dir_.Path() + "/" + name; }
  testsupport::RunOutput run(const Strings& args) {
    return RunBinary(args, {.cwd = dir_.Path(), .timeout = std::chrono::seconds(20)});
  }
  TempDir dir_;
};

// Extra arguments go at the end, so a test can pass a second "-i" and that later one is used in
// place of inv.yml.
Strings collect(std::initializer_list<std::string> more) {
  Strings args = {"collect-hardware-info", "-i", "inv.yml"};
  args.insert(args.end(), more);
  return args;
}

// The files the run reads are never its output, and a rejected --limit
// entry shows no more of itself than three characters.
TEST_F(OperatorFilesTest, InputsAreNeverOutputsAndNeverEchoed) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // Kept to compare at the end: a run that opened the key as its output would have emptied it.
  const std::string key = ReadFile(path("id_ed25519"));
  // The byte counts are those of the rejected text. The key's first line is 35 bytes, from five
  // dashes to five dashes, and the title sequence is 10: escape, "]0;owned" and the bell. Control
  // characters must come out as visible escapes such as \x1b, in paths too, so they can't act on
  // the terminal.
  struct Row {
    const char* name;
    Strings args;
    std::string want;
  } rows[] = {
      {"the inventory's ssh_key", collect({"-o", "id_ed25519"}),
       "Error: cannot write output file id_ed25519: it is the ssh_key file id_ed25519\n"},
      {"a host's own ssh_key", collect({"-o", "./id_other"}),
       "Error: cannot write output file ./id_other: it is the ssh_key file id_other\n"},
      {"the known_hosts file", collect({"-o", "known_hosts", "--dry-run"}),
       "Error: cannot write output file known_hosts: it is the ssh_known_hosts file known_hosts\n"},
      {"a key file as the host list", collect({"-o", "out.csv", "--limit", "@id_ed25519"}),
       "Error: --limit: id_ed25519 line 1 is not an address or range (35 bytes, begins \"---\")\n"},
      {"a title-setting sequence", collect({"-o", "out.csv", "--limit", "\x1b]0;owned\x07"}),
       "Error: --limit: entry 1 is not an address or range (10 bytes, begins \"\\x1b]0\")\n"},
      {"an output path that would clear the screen", collect({"-o", "no\x1b[2Jdir/out.csv"}),
       "Error: cannot write output file no\\x1b[2Jdir/out.csv: folder no\\x1b[2Jdir does not exist\n"},
      {"a pipe nobody reads", collect({"-o", "pipe"}),
       "Error: cannot write output file pipe: it is a named pipe that no process reads\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, row.want);
  }
  EXPECT_EQ(ReadFile(path("id_ed25519")), key);
  EXPECT_FALSE(fs::exists(path("out.csv")));
  EXPECT_FALSE(fs::exists(path("reports")));
  const std::string log = ReadFile(path("logs/app.log"));
  EXPECT_EQ(log.find("BEGIN"), std::string::npos) << log;
  EXPECT_EQ(log.find("owned"), std::string::npos) << log;
  // The log's form of the error is stricter than the screen's: it stops after the byte count and
  // leaves out the first characters. The raw strings need the x delimiter because the text itself
  // contains a closing bracket followed by a quote.
  EXPECT_NE(log.find(R"x("msg":"Invalid host limit","error":"--limit: id_ed25519 line 1 is not an address )x"
                     R"x(or range (35 bytes)","limit":"@id_ed25519")x"),
            std::string::npos)
      << log;
}

// A pipe with a reader gets the CSV once the run ends; here the run fails
// (nothing listens), and the reader sees the pipe closed without a byte.
TEST_F(OperatorFilesTest, APipeWithAReaderIsHeldAndNeverBlocks) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // The reader must be there before the run, since a pipe without one is refused. `O_NONBLOCK`
  // lets this open return at once; a plain one would wait for a writer, and the program that would
  // be the writer hasn't started yet.
  const int reader = ::open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A short deadline: the dead hosts are given up on at once.
  write("quick.yml", std::string(kTop) + "operation_timeout: 1\n" + kHosts);
  auto r = run({"collect-hardware-info", "-i", "quick.yml", "-o", "pipe"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  char byte = 0;
  // A result of 0 means end of file: no data and no writer left. Had a process still held the pipe
  // open for writing, the read would fail with -1 instead.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
}

// Where the records go is the operator's folder, or nothing runs.
TEST_F(OperatorFilesTest, TheRecordsFoldersAreCheckedBeforeAnyHost) {
  // The target of the links. It must stay empty throughout, as a file in it would mean that a
  // record was written through a link.
  TempDir elsewhere;
  struct Row {
    const char* name;
    std::function<void()> prepare;
    Strings args;
    std::string want;
  } rows[] = {
      {"reports is a link",
       [&] { fs::create_directory_symlink(elsewhere.Path(), path("reports")); },
       {"apply-license", "licences.csv", "-i", "inv.yml"},
       "Error: cannot keep the run's records: folder reports is a symbolic link\n"},
      {"reports is a file", [&] { write("reports", ""); }, collect({"-o", "out.csv", "--dry-run"}),
       "Error: cannot keep the run's records: reports is not a folder\n"},
      {"logs is a link", [&] { fs::create_directory_symlink(elsewhere.Path(), path("logs")); },
       collect({"-o", "out.csv"}), "Error: cannot keep the run's records: folder logs is a symbolic link\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row and its run left, before `prepare` sets up the next case. On a
    // symbolic link `remove_all` removes the link itself and doesn't touch the folder behind it.
    fs::remove_all(path("reports"));
    fs::remove_all(path("logs"));
    row.prepare();
    auto r = run(row.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, row.want);
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
  }
  // The log's own writer refuses the link too: the refusal's record is
  // dropped, not written through it.
  auto r = run(collect({"-o", "out.csv"}));
  // The last row's link at logs is still in place for this run, as the clean-up happens only at
  // the start of a row.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

// A second fleet run in the folder stops before any host and names the
// first; a dry run may look on.
TEST_F(OperatorFilesTest, OneRunAtATimePerFolder) {
  ASSERT_EQ(::mkdir(path("reports").c_str(), 0755), 0);
  const int fd = ::open(path("reports/.run.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A record lock from `fcntl` belongs to a process, so another process can ask who holds it. That
  // is how the message can name this test's own process id. A start and length of zero cover the
  // whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  // The lock is held until `fd` is closed, so that close must stay after both runs.
  auto second = run({"apply-license", "licences.csv", "-i", "inv.yml"});
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out,
            fmt::format("Error: another run (process {}) is working from this folder; two runs at "
                        "once replace each other's host tokens, so wait for it to end\n",
                        ::getpid()));
  auto dry = run(collect({"-o", "out.csv", "--dry-run"}));
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  ::close(fd);
  EXPECT_EQ(fs::directory_iterator(path("reports"))->path().filename(), ".run.lock");
}

// Warnings a file earns before the run: each once, and a screenful at most.
TEST_F(OperatorFilesTest, InventoryWarningsAndYAMLAsWritten) {
  std::string many = std::string(kTop);
  for (int i = 0; i < 25; ++i) many += fmt::format("extra_{}: 1\n", i);
  write("many.yml", many + kHosts);
  write("overlap.yml", std::string(kTop) + kHosts + "    - ip: \"127.0.250.2-3\"\n      ssh_port: 2200\n");
  // The host gets both ports only through the merge key. If that weren't applied, the missing
  // ports would stop the run, so exit code 0 shows that it works. The anchor's own key is still
  // unknown and earns a warning.
  write("merge.yml", R"(x-common: &common
  ssh_port: 2222
  api_port: 50061
ssh_known_hosts: "known_hosts"
ssh_user: "ops"
ssh_password: "not-used"
hosts:
  includes:
    - <<: *common
      ip: "127.0.250.1"
)");
  write("twodocs.yml", std::string(kTop) + kHosts + "---\nhosts:\n  includes:\n    - ip: \"127.0.250.9\"\n");
  write("binary.yml", "ssh_user: ops\nssh_password: !!binary bm90LXVzZWQ=\n" + std::string(kHosts));

  auto r = run(collect({"-i", "many.yml", "-o", "out.csv", "--dry-run"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::string want;
  for (int i = 0; i < 20; ++i)
    want += fmt::format("Warning: many.yml line {}: unknown key \"extra_{}\" is ignored\n", i + 7, i);
  want += "Warning: many.yml: … and 5 more unknown keys are ignored\nDRY RUN:";
  EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;

  r = run(collect({"-i", "overlap.yml", "-o", "out.csv", "--dry-run"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(
      r.out.rfind("Warning: overlap.yml: 1 address is in both the include entries at lines 9 and 12; it "
                  "takes the settings of line 12 only, as the later entry wins whole\n"
                  "Warning: overlap.yml: 1 address is in both the include entries at lines 10 and 12; "
                  "it takes the settings of line 12 only, as the later entry wins whole\nDRY RUN:",
                  0),
      0u)
      << r.out;

  r = run(collect({"-i", "merge.yml", "-o", "out.csv", "--dry-run"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Warning: merge.yml line 1: unknown key \"x-common\" is ignored\nDRY RUN:", 0), 0u)
      << r.out;

  struct Row {
    const char* name;
    const char* file;
    std::string want;
  } refused[] = {
      {"a second document", "twodocs.yml",
       "Error: yaml: line 13: a second document begins here; the inventory must be one document\n"},
      {"a binary password", "binary.yml",
       "Error: yaml: line 2: ssh_password: the tag !!binary is not supported; write the value without it\n"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto out = run(collect({"-i", row.file, "-o", "out.csv"}));
    EXPECT_EQ(out.exitCode, 2);
    EXPECT_EQ(out.out, row.want);
  }
}

// A licence list that can't do what the operator meant says why before any
// host: the header as the cause, a blank key, one key for two GPUs, no
// licence at all.
TEST_F(OperatorFilesTest, LicenceListsSayWhatIsWrongBeforeAnyHost) {
  // Without a comma the header is one long column, so neither name is found and both serial and
  // key are empty. The expected message thus has two spaces after the colon, with the empty serial
  // between them.
  write("semicolon.csv", "GPU Serial Number/UUID;License Key\n1654001008631;K1\n");
  write("lower.csv", "gpu serial number/uuid,license key\n1654001008631,K1\n");
  // The key is a single space and must count as blank. Both columns are found here, so the message
  // names the serial and has no remark on the header.
  write("blank.csv", "GPU Serial Number/UUID,License Key\n1654001008631, \n");
  // K1 is in the first and third rows below the header, which the warning calls rows 1 and 3: the
  // header isn't counted.
  write("shared.csv", "GPU Serial Number/UUID,License Key\nS1,K1\nS2,K2\nS3,K1\n");
  write("header.csv", "GPU Serial Number/UUID,License Key\n");
  // The only line is taken as the header, leaving no rows to fail on. That is why this is a
  // warning with exit code 0, while the semicolon file, which has a row, is refused.
  write("oneline.csv", "1654001008631,K1\n");
  const std::string neither =
      "(the header has neither a \"GPU Serial Number/UUID\" nor a \"License Key\" column; it reads: ";
  const std::string noLicence =
      " holds no licence: it needs the header row \"GPU Serial Number/UUID,License "
      "Key\" and a row for each GPU; no host can match\n";
  struct Row {
    const char* name;
    const char* list;
    int exitCode;
    std::string want;  // the output's start
  } rows[] = {
      {"a semicolon file", "semicolon.csv", 2,
       "Error: empty license key for serial number:  " + neither + "GPU Serial Number/UUID;License Key)\n"},
      {"a header in lower case", "lower.csv", 2,
       "Error: empty license key for serial number:  " + neither + "gpu serial number/uuid,license key)\n"},
      {"a blank key", "blank.csv", 2, "Error: empty license key for serial number: 1654001008631\n"},
      {"one key for two GPUs", "shared.csv", 0,
       "Warning: shared.csv: one licence key is listed for more than one GPU: rows 1 and 3; every host whose "
       "GPU matches one gets it\nDRY RUN:"},
      {"only the header", "header.csv", 0, std::string("Warning: header.csv") + noLicence + "DRY RUN:"},
      {"no header", "oneline.csv", 0, std::string("Warning: oneline.csv") + noLicence + "DRY RUN:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Run dry, because the lists that only earn a warning would otherwise send the run on to the
    // hosts.
    auto r = run({"apply-license", row.list, "-i", "inv.yml", "--dry-run"});
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
    EXPECT_EQ(r.out.rfind(row.want, 0), 0u) << r.out;
    // A refusal must be the whole output. After a warning the plan follows, so there only the
    // start is compared.
    if (row.exitCode == 2) {
      EXPECT_EQ(r.out, row.want);
    }
  }
}

}  // namespace
}  // namespace orvane::cli::internal
