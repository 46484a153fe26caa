// The operator's working folder and licence lists against a real fleet:
// records that can't be kept stop the run before any login, one run at a
// time works from a folder, and what a licence list holds that no host
// could use is said.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace orvane::e2e {
namespace {

// Host 1 has three GPUs that a UUID list can name; host 3 takes 8 s to make
// its token, so that a run on it lasts.
constexpr const char* kFleetFile = R"({"hosts": [
  {"gpus": [
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-of1a", "serial_number": "OF1A",
     "pci_device_id": "0x1FB210DE", "pci_bus": 1, "architecture": 7},
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-of1b", "serial_number": "OF1B",
     "pci_device_id": "0x1FB210DE", "pci_bus": 2, "architecture": 7},
    {"name": "NVIDIA A100", "series": "Tesla", "uuid": "GPU-of1c", "serial_number": "OF1C",
     "pci_device_id": "0x20B010DE", "pci_bus": 3, "architecture": 8}]},
  {"gpus": [
    {"name": "NVIDIA T400", "series": "Quadro", "uuid": "GPU-of2a", "serial_number": "OF2A",
     "pci_device_id": "0x1FB210DE", "pci_bus": 1, "architecture": 7}]},
  {"faults": ["mgr-slow:8"]}
]})";

[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new testsupport::FleetEnvironment({.hosts = 3, .fleet_json = kFleetFile}));

std::string ip(const testsupport::Fleet* fleet, int n) { return fleet->Prefix() + std::to_string(n); }

// Logins the fleet's SSH servers accepted so far.
size_t logins(const testsupport::Fleet* fleet) {
  size_t n = 0;
  for (const auto& name : ListDir(fleet->StateDir() + "/logs")) {
    if (name.rfind("sshd", 0) != 0) continue;
    const std::string log = ReadFile(fleet->StateDir() + "/logs/" + name);
    for (size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
  }
  return n;
}

// The folder mounted read-only over itself for the scope, so that root too
// can't write it.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& dir) : dir_(dir) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      reason_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      reason_ = std::string("read-only remount: ") + std::strerror(errno);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() {
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& Reason() const { return reason_; }

 private:
  std::string dir_;
  std::string reason_;
  bool bound_ = false;
};

class OperatorFilesE2E : public ::testing::Test {
 protected:
  std::string inventory(const testsupport::Fleet* fleet, const std::vector<int>& hosts,
                        const std::string& dir) {
    std::vector<HostEntry> entries;
    for (int h : hosts) entries.push_back({ip(fleet, h)});
    return testsupport::WriteInventory(dir + "/inventory-" + std::to_string(counter_++) + ".yml",
                                       fleet->InventoryPath(),
                                       {.top = {{"operation_timeout", "60"}}, .includes = entries});
  }
  RunOutput run(const std::vector<std::string>& args, const std::string& cwd, RunOptions options = {}) {
    options.cwd = cwd;
    return RunBinary(args, options);
  }

  TempDir dir_{"orvane-e2e-files"};
  const std::string work_ = dir_.Path();
  int counter_ = 0;
};

// Nothing runs where the run could keep no report, log or results: no host
// is logged in to, no licence is applied.
TEST_F(OperatorFilesE2E, RecordsThatCantBeKeptStopTheRunBeforeAnyLogin) {
  ORVANE_REQUIRE_FLEET(fleet);
  TempDir readOnly{"orvane-e2e-ro"};
  const std::string inv = inventory(fleet, {1, 2}, readOnly.Path());
  const std::string list =
      readOnly.Write("licences.csv", "GPU Serial Number/UUID,License Key\nOF2A,K-OF2A\n");
  TempDir linked{"orvane-e2e-linked"};
  const std::string linkedInv = inventory(fleet, {1, 2}, linked.Path());
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.Path(), linked.Path() + "/reports");

  const size_t loginsBefore = logins(fleet);
  const size_t appliedBefore = fleet->AppliedLicenses(ip(fleet, 2)).size();
  {
    ReadOnlyFolder mounted(readOnly.Path());
    if (!mounted.Reason().empty()) GTEST_SKIP() << mounted.Reason();
    auto out = run({"apply-license", list, "-i", inv}, readOnly.Path());
    EXPECT_EQ(out.exitCode, 2) << out.out;
    EXPECT_EQ(out.out, "Error: cannot keep the run's records: mkdir reports: read-only file system\n");
    EXPECT_EQ(out.err, "");
  }
  auto out = run({"apply-license", list, "-i", linkedInv}, linked.Path());
  EXPECT_EQ(out.exitCode, 2) << out.out;
  EXPECT_EQ(out.out, "Error: cannot keep the run's records: folder reports is a symbolic link\n");
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

  EXPECT_EQ(logins(fleet), loginsBefore);
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, 2)).size(), appliedBefore);
  EXPECT_FALSE(fs::exists(readOnly.Path() + "/reports"));
}

// While one collect works on the slow host, a second in the same folder
// stops at once and names it; a dry run may still look; and once the first
// has ended, the folder is free again.
TEST_F(OperatorFilesE2E, ASecondRunInTheFolderIsRefusedWhileTheFirstRuns) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string inv = inventory(fleet, {3}, work_);
  std::atomic<int> firstPid{0};
  RunOutput first;
  std::thread running([&] {
    RunOptions options;
    options.onStarted = [&](int pid) { firstPid = pid; };
    first = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/first.csv"}, work_, options);
  });
  // The lock holds the first run's process id once it is taken.
  const std::string lockFile = work_ + "/reports/.run.lock";
  for (int i = 0; i < 100; ++i) {
    if (firstPid != 0 && fs::exists(lockFile) && ReadFile(lockFile) == fmt::format("{}\n", firstPid.load()))
      break;
    std::this_thread::sleep_for(100ms);
  }
  auto second = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/second.csv"}, work_);
  auto dry = run({"collect-hardware-info", "-i", inv, "-o", work_ + "/second.csv", "--dry-run"}, work_);
  running.join();

  EXPECT_EQ(second.exitCode, 2) << second.out;
  EXPECT_EQ(second.out,
            fmt::format("Error: another run (process {}) is working from this folder; two runs at "
                        "once replace each other's host tokens, so wait for it to end\n",
                        firstPid.load()));
  EXPECT_LT(second.elapsed, 5s);
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_FALSE(fs::exists(work_ + "/second.csv"));

  auto after =
      run({"collect-hardware-info", "-i", inventory(fleet, {2}, work_), "-o", work_ + "/after.csv"}, work_);
  EXPECT_EQ(after.exitCode, 0) << after.out;
}

// A named pipe with a reader gets the CSV when the run ends; the pipe's
// buffer keeps it until the reader reads.
TEST_F(OperatorFilesE2E, ANamedPipeGetsTheCollection) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string pipe = work_ + "/gpus.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto out = run({"collect-hardware-info", "-i", inventory(fleet, {2}, work_), "-o", pipe}, work_);
  EXPECT_EQ(out.exitCode, 0) << out.out;
  std::string received(256, '\0');
  const ssize_t n = ::read(reader, received.data(), received.size());
  ::close(reader);
  received.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(received, "GPU Serial Number/UUID\nOF2A\n");
}

// A UUID list names host 1's GPUs by UUID in its refusal, with the key the
// list holds for each; rows no GPU matched are counted and listed.
TEST_F(OperatorFilesE2E, AUUIDListIsAnsweredInUUIDsAndUnusedRowsAreCounted) {
  ORVANE_REQUIRE_FLEET(fleet);
  const std::string list = dir_.Write("uuids.csv",
                                      "GPU Serial Number/UUID,License Key\nGPU-of1a,K-1A\nGPU-of1c,K-1C\n"
                                      "GPU-of2a,K-2A\nGPU-gone,K-GONE\n,K-NOID\n");
  auto out = run({"apply-license", list, "-i", inventory(fleet, {1, 2}, work_)}, work_);
  EXPECT_EQ(out.exitCode, 1) << out.out;
  EXPECT_THAT(out.out, HasSubstr(fmt::format(" - {}: FAILED - multi licenses detected, please check:\n"
                                             "UUID: GPU-of1a, License: ********\n"
                                             "UUID: GPU-of1b, License: \n"
                                             "UUID: GPU-of1c, License: ********\n",
                                             ip(fleet, 1))));
  const auto reports = ReportsWith(work_, "apply-license");
  ASSERT_EQ(reports.size(), 1u);
  const std::string results = reports.front().substr(0, reports.front().size() - 4) + ".json";
  EXPECT_THAT(out.out,
              HasSubstr(fmt::format("2 of 5 licence rows matched no GPU of the run's hosts (listed in {})\n",
                                    results.substr(work_.size() + 1))));
  const std::string json = ReadFile(results);
  EXPECT_THAT(json,
              HasSubstr("\"unused_license_rows\": [\n    {\n      \"row\": 4,\n      \"id\": "
                        "\"GPU-gone\"\n    },\n    {\n      \"row\": 5,\n      \"id\": \"\"\n    }\n  ]"));
  ASSERT_EQ(fleet->AppliedLicenses(ip(fleet, 2)).size(), 1u);
  EXPECT_EQ(fleet->AppliedLicenses(ip(fleet, 2)).back().key, "K-2A");
  for (const char* key : {"K-1A", "K-1C", "K-GONE"}) EXPECT_THAT(out.out, Not(HasSubstr(key)));
}

}  // namespace
}  // namespace orvane::e2e
