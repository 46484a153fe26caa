/*
 * Exercises the licence side of the workflow from the inside out. The matching rules are tested
 * first as a plain function that turns a host's GPUs and a licence map into a key or a reason. The
 * flow is then built from such a map, and its matching stage is driven alone on a hand-made
 * execution, whose store carries the GPU list in and the key out. Further tests fix the parameters
 * block, the stage order and the text a host ends with. The last one runs the whole workflow with
 * no host and reads its console and report.
 */
#include "workflow/internal/apply.h"
#include "workflow/internal/gpu_stage.h"
#include "workflow/workflow.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/flow.h"
#include "support/console_capture.h"

namespace orvane::workflow::internal {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using GPUs = std::vector<applyLicenseHostHardwareInfo>;

// Identifiers are compared whole and in exact letter case, and an empty one matches nothing. For
// each GPU the serial goes before the UUID, so a GPU listed under both counts as one match. One
// matched GPU gives a key; none, or more than one, gives a reason instead.
TEST(MatchLicenses, Cases) {
  struct Case {
    const char* name;
    GPUs gpus;
    config::LicenseMap licenses;
    std::string license;
    // Empty when a key is expected. When it is set, the row's `license` is not compared.
    std::string failure;
  };
  // In the multi-licence rows each GPU of the host has a line, and an unlisted one has nothing
  // after "License: ". The long serial shows the cut: 600 bytes become 509 plus the three UTF-8
  // bytes of the ellipsis, 512 in all.
  const Case cases[] = {
      {"only the second GPU's UUID is listed",
       {{"S1", "U1"}, {"S2", "U2"}},
       {{"U2", "KEY-U2"}, {"OTHER", "KEY-O"}},
       "KEY-U2",
       ""},
      {"serial and UUID of one GPU listed: the serial's key, counted once",
       {{"S1", "U1"}},
       {{"S1", "KEY-S1"}, {"U1", "KEY-U1"}},
       "KEY-S1",
       ""},
      {"a GPU with only a serial", {{"S1", ""}}, {{"S1", "KEY-S1"}}, "KEY-S1", ""},
      {"a GPU with only a UUID", {{"", "U1"}}, {{"U1", "KEY-U1"}}, "KEY-U1", ""},
      {"two GPUs listed by serial",
       {{"S1", "U1"}, {"S2", "U2"}},
       {{"S1", "KEY-S1"}, {"S2", "KEY-S2"}},
       "",
       "multi licenses detected, please check:\nSerial: S1, License: ********\nSerial: S2, License: "
       "********"},
      // Each GPU is named by the identifier the list holds for it, and shown
      // with the key the list has for it.
      {"three GPUs, one matched by serial and one by UUID",
       {{"S1", "U1"}, {"S2", "U2"}, {"S3", "U3"}},
       {{"S1", "KEY-S1"}, {"U3", "KEY-U3"}},
       "",
       "multi licenses detected, please check:\nSerial: S1, License: ********\nSerial: S2, License: \n"
       "UUID: U3, License: ********"},
      {"a UUID list names the unlisted GPUs by UUID too",
       {{"S1", "GPU-1"}, {"S2", "GPU-2"}, {"S3", "GPU-3"}},
       {{"GPU-1", "KEY-1"}, {"GPU-3", "KEY-3"}},
       "",
       "multi licenses detected, please check:\nUUID: GPU-1, License: ********\nUUID: GPU-2, License: \n"
       "UUID: GPU-3, License: ********"},
      {"no GPU at all", {}, {{"S1", "KEY-S1"}}, "", "failed to match GPUs info with license"},
      {"no GPU listed",
       {{"S1", "U1"}, {"S2", "U2"}},
       {{"S9", "KEY-S9"}},
       "",
       "failed to match GPUs info with license"},
      {"an empty licence list", {{"S1", "U1"}}, {}, "", "failed to match GPUs info with license"},
      {"serial differs in letter case",
       {{"abc-1", "U1"}},
       {{"ABC-1", "KEY"}},
       "",
       "failed to match GPUs info with license"},
      {"UUID differs in letter case",
       {{"S1", "gpu-aa"}},
       {{"GPU-AA", "KEY"}},
       "",
       "failed to match GPUs info with license"},
      {"whole texts only",
       {{"S10", "U10"}},
       {{"S1", "KEY-S1"}, {"U1", "KEY-U1"}},
       "",
       "failed to match GPUs info with license"},
      // A row without an identifier names no GPU: it must not give its key to
      // every GPU that lacks a serial number or a UUID.
      {"an empty identifier row matches no absent serial",
       {{"", "U1"}},
       {{"", "KEY-EMPTY"}, {"U1", "KEY-U1"}},
       "KEY-U1",
       ""},
      {"an empty identifier row matches no absent UUID",
       {{"S9", ""}},
       {{"", "KEY-EMPTY"}},
       "",
       "failed to match GPUs info with license"},
      {"serials in the multi-licence lines are escaped and cut",
       {{std::string(600, '7'), "U1"}, {"S\x1b[2J", "U2"}},
       {{std::string(600, '7'), "KEY-LONG"}, {"S\x1b[2J", "KEY-ESC"}},
       "",
       "multi licenses detected, please check:\nSerial: " + std::string(509, '7') +
           "…, License: ********\nSerial: S\\x1b[2J, License: ********"},
      {"a GPU without a serial is named by the UUID it matched",
       {{"", "U1"}, {"S2", "U2"}},
       {{"", "KEY-EMPTY"}, {"U1", "KEY-U1"}, {"S2", "KEY-S2"}},
       "",
       "multi licenses detected, please check:\nUUID: U1, License: ********\nSerial: S2, License: ********"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = matchLicenses(c.gpus, c.licenses);
    // Compared for the matching rows too: a key must come back with an empty reason.
    EXPECT_EQ(m.failure, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(m.license, c.license);
    }
    // The reason is shown to people, so it must hold none of the list's keys, only the mask. A key
    // added to the table must not be empty, since find() reports an empty text at position 0 and
    // the check would fail.
    for (const auto& [id, key] : c.licenses) {
      EXPECT_EQ(m.failure.find(key), std::string::npos) << "licence key " << key << " in the reason";
    }
  }
}

// A line appears only when its value says something: a path that is not empty, a number or
// duration above zero. With nothing set the heading stands alone. Total Hosts comes before Timeout
// here, the reverse of the hardware collection's block.
TEST(ApplyLicenseMetadata, Format) {
  struct Case {
    const char* name;
    std::string licenseFile;
    std::string hardwareFile;
    int64_t licenses;
    int64_t hosts;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      {"licence file, 5 licences, 3 hosts, no limit", "licenses.csv", "", 5, 3, 0s,
       "Operation Parameters:\n  License File: licenses.csv\n  Total Licenses: 5\n  Total Hosts: 3\n"},
      {"every line: hosts before the limit", "in/licenses.csv", "gpus.csv", 7, 2, 300s,
       "Operation Parameters:\n  License File: in/licenses.csv\n  Hardware Info File: gpus.csv\n"
       "  Total Licenses: 7\n  Total Hosts: 2\n  Timeout: 5m0s\n"},
      {"nothing set", "", "", 0, 0, 0s, "Operation Parameters:\n"},
      {"a limit without hosts", "", "", 0, 0, 90s, "Operation Parameters:\n  Timeout: 1m30s\n"},
      {"negative values: no lines", "", "", -1, -2, -1s, "Operation Parameters:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyLicenseMetadata m;
    m.LicenseFilePath = c.licenseFile;
    m.HardwareInfoPath = c.hardwareFile;
    m.TotalLicenses = c.licenses;
    m.TotalHosts = c.hosts;
    m.Timeout = c.timeout;
    EXPECT_EQ(m.Format(), c.want);
  }
}

using Exec = flow::Execution<ApplyLicenseReq>;

// Wraps a map in the form the flow takes, a shared pointer to a constant map, so that a test can
// pass a literal whose temporary is gone after the call.
std::shared_ptr<const config::LicenseMap> licenses(config::LicenseMap m) {
  return std::make_shared<const config::LicenseMap>(std::move(m));
}

// The order carries data: matching needs the GPU list, and applying needs the key that matching
// leaves. An empty licence map does not change the list of stages.
TEST(ApplyLicenseFlow, StagesInOrder) {
  auto f = newApplyLicenseFlow(licenses({}));
  EXPECT_EQ(f.GetStageNames(), (Strings{"get Kelmora™ service token", "get Kelmora™ service GPUs info",
                                        "match licenses info", "apply license to Kelmora™ service"}));
}

// Only the two good endings have a text; a host that failed, was cancelled or never ended gives an
// empty one.
TEST(ApplyLicenseFlow, FinalTextByStatus) {
  auto f = newApplyLicenseFlow(licenses({}));
  struct Case {
    std::string_view status;
    std::string want;
  };
  const Case cases[] = {
      {flow::StatusSuccess, "ok"}, {flow::StatusCompleted, "completed"},
      {flow::StatusFailed, ""},    {flow::StatusCancelled, ""},
      {flow::StatusPending, ""},
  };
  // The pending row takes none of the branches below, so its execution keeps the status it was
  // built with.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    Exec exec(ApplyLicenseReq{"10.0.0.1", {}});
    if (c.status == flow::StatusSuccess) exec.MarkSuccess();
    if (c.status == flow::StatusCompleted) exec.MarkCompleted("done");
    if (c.status == flow::StatusFailed) exec.MarkFailed("boom");
    if (c.status == flow::StatusCancelled) exec.MarkCancelled("stop");
    EXPECT_EQ(f.Final()(base::Context::Background(), &exec), c.want);
  }
}

// The matching stage reads "hardwareInfo" and leaves the key under "license"
// for the apply stage, or fails the host.
TEST(ApplyLicenseFlow, MatchingStageUsesTheStore) {
  // One GPU is listed by serial and another by UUID, which is why the two-match row expects one
  // "Serial:" line and one "UUID:" line.
  auto f = newApplyLicenseFlow(licenses({{"S1", "KEY-S1"}, {"U2", "KEY-U2"}}));
  const auto& match = f.Stages().at(2);
  // The stage is picked by position, so its name is checked before use; if the order changes, the
  // test stops here and does not drive some other stage.
  ASSERT_EQ(match.Name, "match licenses info");
  struct Case {
    const char* name;
    GPUs gpus;
    // Pending is the good result: a match does not end the host, which still has the apply stage
    // ahead of it.
    std::string_view status;
    std::string reason;
    std::string license;
  };
  const Case cases[] = {
      {"one match", {{"S9", "U9"}, {"S1", "U1"}}, flow::StatusPending, "", "KEY-S1"},
      {"no match", {{"S9", "U9"}}, flow::StatusFailed, "failed to match GPUs info with license", ""},
      {"no GPU", {}, flow::StatusFailed, "failed to match GPUs info with license", ""},
      {"two matches",
       {{"S1", "U1"}, {"S2", "U2"}},
       flow::StatusFailed,
       "multi licenses detected, please check:\nSerial: S1, License: ********\nUUID: U2, License: ********",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec exec(ApplyLicenseReq{"10.0.0.1", {}});
    // No earlier stage runs in this test, so the list that matching reads is put into the store by
    // hand.
    exec.Set(kApplyHardwareInfoKey, c.gpus);
    match.Process(base::Context::Background(), &exec);
    EXPECT_EQ(exec.GetStatus(), c.status);
    EXPECT_EQ(exec.GetReason(), c.reason);
    // Get gives a null pointer for a key that was never stored; it is read as empty text, which
    // the failing rows expect.
    auto* stored = exec.Get(kLicenseKey);
    EXPECT_EQ(stored ? *stored : std::string(), c.license);
  }
}

TEST(ApplyLicense, EmptyInventoryRunsWithoutHosts) {
  testsupport::LogCapture logs;
  // Colour is off until the end of the test, so that the console text can be searched without
  // escape codes in it.
  testsupport::ScopedColor plain(false);
  config::Configuration configs;
  // No such file is there, and the run must still end without an error, since it has no host to
  // check against it.
  configs.SSHKnownHosts = "/nonexistent/known_hosts";
  std::string console;
  WorkflowOutcome<std::string> run;
  {
    // The capture lives in a block of its own, so that it is gone before the expectations print
    // anything.
    testsupport::StdoutCapture out;
    reporter::RunPlan plan;
    plan.Part = reporter::ApplyPlan{"licenses.csv", 2};
    run = ApplyLicense(base::Context::Background(), configs, {{"S1", "K1"}, {"S2", "K2"}}, plan);
    console = out.Finish();
  }
  EXPECT_TRUE(run.results.empty());
  EXPECT_FALSE(run.err.has_value());
  // Position 52 is what precedes the first heading: a newline, 50 bytes of dash line and another
  // newline.
  EXPECT_EQ(console.find("TASK [get Kelmora™ service token]: 0 hosts (0 excluded)\n"), 52u) << console;
  EXPECT_NE(console.find("TASK [apply license to Kelmora™ service]: 0 hosts (0 excluded)\n"),
            std::string::npos)
      << console;
  EXPECT_NE(run.report.find("Operation:  Apply License\n"), std::string::npos) << run.report;
  // The blank line straight after the licence count shows that zero hosts and an unset limit add
  // no lines.
  EXPECT_NE(run.report.find("\nOperation Parameters:\n  License File: licenses.csv\n  Total Licenses: 2\n\n"),
            std::string::npos)
      << run.report;
  // Licence keys stay out of the report, as they stay out of the reasons above.
  EXPECT_EQ(run.report.find("K1"), std::string::npos);
}

}  // namespace
}  // namespace orvane::workflow::internal
