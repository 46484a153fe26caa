/*
 * Exercises the choice of GPUs on a host and the way that choice is reported. The selection is
 * tested as a plain function, from a list of GPUs and the selection parameters to the GPUs taken,
 * the unsupported ones met and a reason for failure. The parameters block is checked for its exact
 * text and against the facts a dry run prints. The flow's final step is then called on hand-made
 * executions, whose status and store decide what a host hands over, and a run with no host checks
 * the console, the report and the log together.
 */
#include "workflow/internal/collect.h"
#include "workflow/internal/gpu_stage.h"

#include <any>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "flow/flow.h"
#include "support/console_capture.h"

namespace orvane::workflow::internal {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr uint32_t kT1000 = 0x1FB010DE;  // supported
constexpr uint32_t kA100 = 0x20B010DE;   // supported
constexpr uint32_t kOld = 0x12345678;    // not in the table
// The top hex digit is zero and is dropped in text, so this one is expected as 0xABC10DE, seven
// digits and not eight.
constexpr uint32_t kOther = 0x0ABC10DE;  // not in the table
// Passed to the selection and expected back in each taken row, since a GPU does not know its
// host's address.
const char* const kHostIP = "10.1.2.3";

// Serial and UUID are optional because a GPU can lack one in two ways, absent or empty, and the
// selection must treat both alike.
api::gpuInfo gpu(std::string name, uint32_t deviceID, uint32_t bus, std::optional<std::string> serial,
                 std::optional<std::string> uuid) {
  api::gpuInfo g;
  g.Name = std::move(name);
  g.PciDeviceId = deviceID;
  g.PciBus = bus;
  g.Serial = std::move(serial);
  g.Uuid = std::move(uuid);
  return g;
}

// `n` unsupported GPUs, on buses 0 to n-1, and how a selection lists them.
std::vector<api::gpuInfo> manyUnsupported(int n) {
  std::vector<api::gpuInfo> gpus;
  // The bus is the loop index, so the list is already in bus order and entry i is the i-th one
  // listed.
  for (int i = 0; i < n; ++i) gpus.push_back(gpu("Old" + std::to_string(i), kOther, i, "S", "U"));
  return gpus;
}
// Must follow the selection's own wording for an unsupported GPU: name, device ID without leading
// zeros, bus in decimal. For i = 3 that is "Old3 (Device ID: 0xABC10DE, Bus: 3)".
std::vector<std::string> unsupportedNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i)
    names.push_back("Old" + std::to_string(i) + " (Device ID: 0xABC10DE, Bus: " + std::to_string(i) + ")");
  return names;
}

// The defaults ask for one GPU, on the lowest bus, of any supported model, named by its serial.
// Slot 0 means that no bus was requested, and an empty `allowed` means no model filter.
GPUSelectionParams params(bool all = false, int64_t slot = 0, Strings allowed = {},
                          std::string preferred = "serial") {
  // The order differs from this helper's own: the allowed IDs stand before the slot in the struct.
  return GPUSelectionParams{all, std::move(allowed), slot, std::move(preferred)};
}

// A row the selection should take. `id` is whichever identifier was chosen, serial or UUID, and
// the host address is filled in here.
HostHardwareInfo taken(std::string id, std::string model, std::string deviceID) {
  return HostHardwareInfo{std::move(id), std::move(model), kHostIP, std::move(deviceID)};
}

// Only leading zeros go, so a zero ID still keeps one digit. The model filter is compared with
// this text, which makes its form matter beyond display.
TEST(DeviceIDText, UpperCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(deviceIDText(0x1FB010DE), "0x1FB010DE");
  EXPECT_EQ(deviceIDText(0x0ABC10DE), "0xABC10DE");
  EXPECT_EQ(deviceIDText(0), "0x0");
  EXPECT_EQ(deviceIDText(0xFFFFFFFF), "0xFFFFFFFF");
}

// The GPUs are walked from the lowest bus up. An unsupported one is noted and passed over, even
// without identifiers. A supported one must have a usable identifier before the bus and model
// filters are looked at, so a T1000 without any on bus 1 fails the host even when bus 2 is
// requested. The walk stops at the first GPU taken unless all are wanted; a requested bus still
// gives one. What lies beyond the stop is neither checked nor listed.
TEST(SelectGPUs, Cases) {
  struct Case {
    const char* name;
    // Several rows give the GPUs out of bus order on purpose, so that the expected order can only
    // come from sorting.
    std::vector<api::gpuInfo> gpus;
    GPUSelectionParams params;
    // Empty whenever the host fails: with all GPUs wanted, a good one on bus 1 is not kept once
    // the one on bus 2 turns out to have no identifier.
    std::vector<HostHardwareInfo> taken;
    // The unsupported GPUs met during the walk, in bus order. They are expected on success as well
    // as on failure, and the list is whole even where the reason shortens it.
    Strings unsupported;
    // When nothing was taken, a requested bus decides the message first, then a model filter that
    // matched nothing, then the unsupported GPUs, and last the plain "no GPU found".
    std::string failure;
    // False in the rows where an empty or unusable identifier ended the walk early; the list may
    // then be filled, but no warning is due.
    bool reportUnsupported = true;
  };
  // Some of the numbers worked out: a 600-byte name is cut to 125 bytes plus the three-byte
  // ellipsis, 128 in all. Twelve unsupported GPUs give eight names and "… and 4 more". Bus
  // 0x80000000 would be negative as a signed 32-bit number and come before bus 1; as an unsigned
  // one it comes last. With "serial" preferred an empty or absent serial gives way to the UUID,
  // but an unusable serial fails the host and is not replaced.
  const Case cases[] = {
      {"supported on bus 3 taken, unsupported on bus 1 listed",
       {gpu("T1000", kT1000, 3, "S3", "U3"), gpu("Old", kOld, 1, "S1", "U1")},
       params(),
       {taken("S3", "T1000", "0x1FB010DE")},
       {"Old (Device ID: 0x12345678, Bus: 1)"},
       ""},
      {"first GPU only: the lowest bus",
       {gpu("A100", kA100, 5, "S5", "U5"), gpu("T1000", kT1000, 2, "S2", "U2")},
       params(),
       {taken("S2", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"all GPUs: in bus order",
       {gpu("A100", kA100, 5, "S5", "U5"), gpu("T1000", kT1000, 2, "S2", "U2")},
       params(true),
       {taken("S2", "T1000", "0x1FB010DE"), taken("S5", "A100", "0x20B010DE")},
       {},
       ""},
      {"bus 5 requested",
       {gpu("A100", kA100, 5, "S5", "U5"), gpu("T1000", kT1000, 2, "S2", "U2")},
       params(false, 5),
       {taken("S5", "A100", "0x20B010DE")},
       {},
       ""},
      {"bus 5 requested with all GPUs: still one",
       {gpu("A100", kA100, 5, "S5", "U5"), gpu("T1000", kT1000, 2, "S2", "U2"),
        gpu("A100", kA100, 7, "S7", "U7")},
       params(true, 5),
       {taken("S5", "A100", "0x20B010DE")},
       {},
       ""},
      {"bus 4 requested: none there",
       {gpu("A100", kA100, 5, "S5", "U5"), gpu("T1000", kT1000, 2, "S2", "U2")},
       params(false, 4),
       {},
       {},
       "no GPU found at PCIe Bus ID 4 (after filtering)"},
      {"buses compare as unsigned numbers",
       {gpu("A100", kA100, 0x80000000u, "SH", "UH"), gpu("T1000", kT1000, 1, "S1", "U1")},
       params(true),
       {taken("S1", "T1000", "0x1FB010DE"), taken("SH", "A100", "0x20B010DE")},
       {},
       ""},
      {"serial preferred but empty: the UUID",
       {gpu("T1000", kT1000, 0, "", "U0")},
       params(),
       {taken("U0", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"serial preferred but absent: the UUID",
       {gpu("T1000", kT1000, 0, std::nullopt, "U0")},
       params(),
       {taken("U0", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"uuid preferred",
       {gpu("T1000", kT1000, 0, "S0", "U0")},
       params(false, 0, {}, "uuid"),
       {taken("U0", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"uuid preferred but absent: the serial",
       {gpu("T1000", kT1000, 0, "S0", std::nullopt)},
       params(false, 0, {}, "uuid"),
       {taken("S0", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"any other preference means serial",
       {gpu("T1000", kT1000, 0, "S0", "U0")},
       params(false, 0, {}, "UUID"),
       {taken("S0", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"no identifiers on bus 1 fails even with bus 2 requested",
       {gpu("T1000", kT1000, 2, "S2", "U2"), gpu("T1000", kT1000, 1, std::nullopt, "")},
       params(false, 2),
       {},
       {},
       "failed to get GPUs info: both serial and UUID are empty",
       false},
      {"no identifiers fails before the model filter",
       {gpu("T1000", kT1000, 1, "", ""), gpu("A100", kA100, 2, "S2", "U2")},
       params(false, 0, {"0X20B010DE"}),
       {},
       {},
       "failed to get GPUs info: both serial and UUID are empty",
       false},
      {"no identifiers after an unsupported GPU: no warning due",
       {gpu("Old", kOld, 0, "SO", "UO"), gpu("T1000", kT1000, 1, "", ""), gpu("A100", kA100, 2, "S2", "U2")},
       params(),
       {},
       {"Old (Device ID: 0x12345678, Bus: 0)"},
       "failed to get GPUs info: both serial and UUID are empty",
       false},
      {"an unsupported GPU without identifiers is passed over",
       {gpu("Old", kOld, 0, std::nullopt, std::nullopt), gpu("T1000", kT1000, 1, "S1", "U1")},
       params(),
       {taken("S1", "T1000", "0x1FB010DE")},
       {"Old (Device ID: 0x12345678, Bus: 0)"},
       ""},
      {"no identifiers above the taken GPU are never met",
       {gpu("T1000", kT1000, 1, "S1", "U1"), gpu("A100", kA100, 2, "", "")},
       params(),
       {taken("S1", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"all GPUs meet the one without identifiers",
       {gpu("T1000", kT1000, 1, "S1", "U1"), gpu("A100", kA100, 2, "", "")},
       params(true),
       {},
       {},
       "failed to get GPUs info: both serial and UUID are empty",
       false},
      {"only unsupported GPUs",
       {gpu("Other", kOther, 1, "SB", "UB"), gpu("Old", kOld, 0, "SA", "UA")},
       params(),
       {},
       {"Old (Device ID: 0x12345678, Bus: 0)", "Other (Device ID: 0xABC10DE, Bus: 1)"},
       "no supported GPU found on this host. Found 2 unsupported GPU(s): Old (Device ID: 0x12345678, Bus: "
       "0), "
       "Other (Device ID: 0xABC10DE, Bus: 1)"},
      {"no GPU at all", {}, params(), {}, {}, "no GPU found on this host"},
      {"an unsupported GPU's name is escaped and cut",
       {gpu("NVIDIA GT 710\n     - 10.0.0.7: OK\x1b]0;owned\x07\x1b[2J", kOld, 0, "SA", "UA"),
        gpu(std::string(600, 'N'), kOther, 1, "SB", "UB")},
       params(),
       {},
       // A name in a list is cut at 128 bytes, so that eight of them fit in
       // one reason.
       {"NVIDIA GT 710\\n     - 10.0.0.7: OK\\x1b]0;owned\\x07\\x1b[2J (Device ID: 0x12345678, Bus: 0)",
        std::string(125, 'N') + "… (Device ID: 0xABC10DE, Bus: 1)"},
       "no supported GPU found on this host. Found 2 unsupported GPU(s): NVIDIA GT 710\\n     - 10.0.0.7: "
       "OK\\x1b]0;owned\\x07\\x1b[2J (Device ID: 0x12345678, Bus: 0), " +
           std::string(125, 'N') + "… (Device ID: 0xABC10DE, Bus: 1)"},
      {"a long list of unsupported GPUs shows eight",
       manyUnsupported(12),
       params(),
       {},
       unsupportedNames(12),
       "no supported GPU found on this host. Found 12 unsupported GPU(s): " +
           base::Join(unsupportedNames(8), ", ") + ", … and 4 more"},
      {"a formula serial fails the host, escaped",
       {gpu("T1000", kT1000, 3, "=HYPERLINK(\"x\")\n", "U3")},
       params(),
       {},
       {},
       "GPU 3 reported an unusable identifier: =HYPERLINK(\"x\")\\n",
       false},
      {"the chosen identifier is checked: a usable UUID is taken",
       {gpu("T1000", kT1000, 3, "@SUM(A1)", "U3")},
       params(false, 0, {}, "uuid"),
       {taken("U3", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"a bad identifier fails before the model filter, as an empty one does",
       {gpu("T1000", kT1000, 1, "-1", "U1"), gpu("A100", kA100, 2, "S2", "U2")},
       params(false, 0, {"0X20B010DE"}),
       {},
       {},
       "GPU 1 reported an unusable identifier: -1",
       false},
      {"model filter matches nothing",
       {gpu("T1000", kT1000, 1, "S1", "U1")},
       params(false, 0, {"0X20B010DE", "0X20B210DE"}),
       {},
       {},
       "no GPU matching the specified model name(s) found on this host"},
      {"model filter and bus both miss: the bus message",
       {gpu("T1000", kT1000, 1, "S1", "U1")},
       params(false, 3, {"0X20B010DE"}),
       {},
       {},
       "no GPU found at PCIe Bus ID 3 (after filtering)"},
      {"model filter miss wins over unsupported GPUs",
       {gpu("Old", kOld, 0, "SO", "UO"), gpu("T1000", kT1000, 1, "S1", "U1")},
       params(false, 0, {"0X20B010DE"}),
       {},
       {"Old (Device ID: 0x12345678, Bus: 0)"},
       "no GPU matching the specified model name(s) found on this host"},
      {"capital X filter matches the 0x device ID",
       {gpu("T1000", kT1000, 1, "S1", "U1")},
       params(false, 0, {"0X1FB010DE"}),
       {taken("S1", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"filter IDs are trimmed and upper-cased",
       {gpu("T1000", kT1000, 1, "S1", "U1")},
       params(false, 0, {" 0x1fb010de\t"}),
       {taken("S1", "T1000", "0x1FB010DE")},
       {},
       ""},
      {"model filter passes over other models to the next bus",
       {gpu("T1000", kT1000, 1, "S1", "U1"), gpu("A100", kA100, 2, "S2", "U2"),
        gpu("A100", kA100, 3, "S3", "U3")},
       params(false, 0, {"0X20B010DE"}),
       {taken("S2", "A100", "0x20B010DE")},
       {},
       ""},
      {"model filter with all GPUs",
       {gpu("T1000", kT1000, 1, "S1", "U1"), gpu("A100", kA100, 2, "S2", "U2"),
        gpu("A100", kA100, 3, "S3", "U3")},
       params(true, 0, {"0X20B010DE"}),
       {taken("S2", "A100", "0x20B010DE"), taken("S3", "A100", "0x20B010DE")},
       {},
       ""},
      {"bus and model filter together",
       {gpu("T1000", kT1000, 1, "S1", "U1"), gpu("A100", kA100, 2, "S2", "U2")},
       params(false, 1, {"0X20B010DE"}),
       {},
       {},
       "no GPU found at PCIe Bus ID 1 (after filtering)"},
      {"an early stop leaves later unsupported GPUs unlisted",
       {gpu("Old", kOld, 0, "SO", "UO"), gpu("T1000", kT1000, 1, "S1", "U1"),
        gpu("Other", kOther, 2, "SB", "UB")},
       params(),
       {taken("S1", "T1000", "0x1FB010DE")},
       {"Old (Device ID: 0x12345678, Bus: 0)"},
       ""},
      {"all GPUs list every unsupported one",
       {gpu("Old", kOld, 0, "SO", "UO"), gpu("T1000", kT1000, 1, "S1", "U1"),
        gpu("Other", kOther, 2, "SB", "UB")},
       params(true),
       {taken("S1", "T1000", "0x1FB010DE")},
       {"Old (Device ID: 0x12345678, Bus: 0)", "Other (Device ID: 0xABC10DE, Bus: 2)"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = selectGPUs(c.gpus, c.params, kHostIP);
    // Both lists are compared element by element, so a wrong order fails as surely as a wrong GPU.
    EXPECT_EQ(sel.taken, c.taken);
    EXPECT_EQ(sel.unsupported, c.unsupported);
    EXPECT_EQ(sel.failure, c.failure);
    EXPECT_EQ(sel.reportUnsupported, c.reportUnsupported);
  }
}

// A dry run's plan and the report's parameters block say each fact of a run
// in the same words: every selection fact of the plan is a line of the block
// that the plan fills.
TEST(CollectHardwareMetadata, SaysTheFactsInTheWordsOfTheDryRun) {
  // The three rows cover both selection modes, a slot set and unset, no model, one and two, and a
  // run with and without a limit.
  struct Case {
    bool all;
    int64_t slot;
    Strings models;
    std::optional<std::string> limit;
  } cases[] = {
      {false, 0, {}, std::nullopt}, {true, 0, {"T400"}, "10.0.0.1-4"}, {false, 3, {"T400", "A100"}, "@f"}};
  for (const auto& c : cases) {
    reporter::RunPlan plan;
    plan.Limit = c.limit;
    // A plain count of seconds, which the block must show as 1m30s.
    plan.OperationTimeout = 90;
    plan.Part = reporter::CollectPlan{"out.csv", c.all, c.slot, c.models, "uuid"};
    // The host count is passed beside the plan, because a plan is made of what was asked for and
    // not of what the inventory holds.
    const std::string block = collectHardwareMetadata(plan, 7).Format();
    for (const auto& [label, value] : reporter::PlanFacts(plan)) {
      // These facts have no line in the block. A limit counts among them only when none was given;
      // when there is one, it must appear like the others.
      if (label == "Inventory" || label == "Output" || label == "Concurrency" ||
          (label == "Limit" && !c.limit)) {
        continue;
      }
      // The label, value and line end are searched as one text, so a value that is merely the
      // start of a longer one does not pass.
      EXPECT_NE(block.find("  " + label + ": " + value + "\n"), std::string::npos) << label << "\n" << block;
    }
    // Timeout and Total Hosts must be neighbours in this order; the 7 is the count passed above.
    EXPECT_NE(block.find("  Timeout: 1m30s\n  Total Hosts: 7\n"), std::string::npos) << block;
    if (!c.limit) {
      // An unset limit leaves no trace, not even a line saying that there is none.
      EXPECT_EQ(block.find("Limit"), std::string::npos) << block;
    }
  }
}

// The selection, slot, model and ID lines are there even at their defaults, in words that say what
// the default does. Only Timeout and Total Hosts drop out, when they are zero or negative.
TEST(CollectHardwareMetadata, Format) {
  struct Case {
    const char* name;
    CollectHardwareMetadata meta;
    std::string want;
  };
  // Fills the fields these rows vary. No limit is set, so none of the wanted texts has a line for
  // one.
  auto meta = [](bool all, int64_t slot, Strings models, std::string preferred,
                 std::chrono::nanoseconds timeout, int64_t hosts) {
    CollectHardwareMetadata m;
    m.SelectAllGpus = all;
    m.SlotIndex = slot;
    m.ModelNames = std::move(models);
    m.PreferredIDType = std::move(preferred);
    m.Timeout = timeout;
    m.TotalHosts = hosts;
    return m;
  };
  // Durations start at their largest unit and keep the smaller ones even when zero: 30s stays 30s,
  // 300s is 5m0s and 3600s is 1h0m0s. An empty preference is shown as "serial (default)", while a
  // preference that was given stands without the remark.
  const Case cases[] = {
      {"defaults with 12 hosts", meta(false, 0, {}, "serial", 0s, 12),
       "Operation Parameters:\n"
       "  GPU Selection: First GPU only per host\n"
       "  Slot Filter: Lowest PCIe Bus ID (auto-select)\n"
       "  Model Filter: None (all models)\n"
       "  Preferred ID: serial\n"
       "  Total Hosts: 12\n"},
      {"every line", meta(true, 3, {"T1000", "RTX A4000"}, "uuid", 300s, 2),
       "Operation Parameters:\n"
       "  GPU Selection: All GPUs per host\n"
       "  Slot Filter: PCIe Bus ID = 3\n"
       "  Model Filter: T1000, RTX A4000\n"
       "  Preferred ID: uuid\n"
       "  Timeout: 5m0s\n"
       "  Total Hosts: 2\n"},
      {"all GPUs without a bus: lowest bus line", meta(true, 0, {"A100"}, "", 30s, 0),
       "Operation Parameters:\n"
       "  GPU Selection: All GPUs per host\n"
       "  Slot Filter: Lowest PCIe Bus ID (auto-select)\n"
       "  Model Filter: A100\n"
       "  Preferred ID: serial (default)\n"
       "  Timeout: 30s\n"},
      {"one hour", meta(false, 15, {}, "serial", 3600s, 1),
       "Operation Parameters:\n"
       "  GPU Selection: First GPU only per host\n"
       "  Slot Filter: PCIe Bus ID = 15\n"
       "  Model Filter: None (all models)\n"
       "  Preferred ID: serial\n"
       "  Timeout: 1h0m0s\n"
       "  Total Hosts: 1\n"},
      {"negative timeout and hosts: no lines", meta(false, 0, {}, "serial", -5s, -1),
       "Operation Parameters:\n"
       "  GPU Selection: First GPU only per host\n"
       "  Slot Filter: Lowest PCIe Bus ID (auto-select)\n"
       "  Model Filter: None (all models)\n"
       "  Preferred ID: serial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.meta.Format(), c.want);
  }
}

using Exec = flow::Execution<CollectHardwareInfoReq>;

// These are the first two stages of the licence flow by name; collecting ends where matching would
// begin.
TEST(CollectHardwareInfoFlow, StagesInOrder) {
  auto f = newCollectHardwareInfoFlow(false, {}, 0, "serial");
  EXPECT_EQ(f.GetStageNames(), (Strings{"get Kelmora™ service token", "get Kelmora™ service GPUs info"}));
}

// A host that succeeded or completed hands over its list; one that failed or was cancelled hands
// over an empty result, even if a list was stored before it ended.
TEST(CollectHardwareInfoFlow, FinalGivesTheStoredListToEndedHosts) {
  auto f = newCollectHardwareInfoFlow(false, {}, 0, "serial");
  const std::vector<HostHardwareInfo> list{HostHardwareInfo{"S1", "T1000", "192.0.2.1", "0x1FB010DE"}};
  struct Case {
    const char* name;
    std::string_view status;
    // The row without a list shows that a failed host needs none; for a successful host the same
    // gap is an error, as the next test checks.
    bool withList;
    CollectHardwareInfoData want;
  };
  const Case cases[] = {
      {"success", flow::StatusSuccess, true, {"10.0.0.1", list}},
      {"completed", flow::StatusCompleted, true, {"10.0.0.1", list}},
      {"failed", flow::StatusFailed, true, {}},
      {"cancelled", flow::StatusCancelled, true, {}},
      {"failed without a list", flow::StatusFailed, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new execution for each row, so that neither a status nor a stored list carries over from
    // the row before.
    Exec exec(CollectHardwareInfoReq{"10.0.0.1", {}});
    if (c.status == flow::StatusSuccess) exec.MarkSuccess();
    if (c.status == flow::StatusCompleted) exec.MarkCompleted("done");
    if (c.status == flow::StatusFailed) exec.MarkFailed("boom");
    if (c.status == flow::StatusCancelled) exec.MarkCancelled("stop");
    if (c.withList) exec.Set(kCollectHardwareInfoKey, list);
    auto data = f.Final()(base::Context::Background(), &exec);
    EXPECT_EQ(data.IP, c.want.IP);
    EXPECT_EQ(data.HWInfoList, c.want.HWInfoList);
  }
}

TEST(CollectHardwareInfoFlow, FinalNamesAMissingListAsAnInternalError) {
  auto f = newCollectHardwareInfoFlow(false, {}, 0, "serial");
  Exec exec(CollectHardwareInfoReq{"10.0.0.1", {}});
  // Success with nothing stored is a state the stages should never leave behind, so Final throws
  // and does not pass it off as a host without GPUs.
  exec.MarkSuccess();
  try {
    f.Final()(base::Context::Background(), &exec);
    // Reached only if Final returns normally. An exception of another type is not caught below,
    // and the test framework reports it as a failure.
    ADD_FAILURE() << "no internal error";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "FIXME: expected hardwareInfo in store for successful execution, but got type <nil>");
  }
}

// With no host the run still goes through every stage and gives a report.
TEST(CollectHardwareInfo, EmptyInventoryRunsWithoutHosts) {
  // Installed before the run starts, so that the check at the end covers the whole of it.
  testsupport::LogCapture logs;
  testsupport::ScopedColor plain(false);
  config::Configuration configs;
  configs.OperationTimeout = 300;
  // With no host to verify, a missing known_hosts file must cause neither an error nor a log
  // record.
  configs.SSHKnownHosts = "/nonexistent/known_hosts";
  std::string console;
  WorkflowOutcome<std::vector<HostHardwareInfo>> run;
  {
    testsupport::StdoutCapture out;
    reporter::RunPlan plan;
    plan.OperationTimeout = configs.OperationTimeout;
    // The plan carries the model by name, for the report, while the run gets the matching device
    // ID as a separate argument. The report is expected to say T1000 and not the ID.
    plan.Part = reporter::CollectPlan{"gpus.csv", true, 2, {"T1000"}, "uuid"};
    run = CollectHardwareInfo(base::Context::Background(), configs, plan, {"0X1FB010DE"});
    // The output is taken before the block ends and the capture with it; the expectations come
    // after, so their own messages are not captured.
    console = out.Finish();
  }
  EXPECT_TRUE(run.results.empty());
  EXPECT_FALSE(run.err.has_value());
  const std::string dashes = testsupport::kDashLine;
  // The whole console is compared, not searched: two stage headings, each with its line of zero
  // counts, and nothing else before, between or after them.
  EXPECT_EQ(console, "\n" + dashes + "\nTASK [get Kelmora™ service token]: 0 hosts (0 excluded)\n" +
                         "success=0 failed=0 completed=0 cancelled=0\n" + "\n" + dashes +
                         "\nTASK [get Kelmora™ service GPUs info]: 0 hosts (0 excluded)\n" +
                         "success=0 failed=0 completed=0 cancelled=0\n");
  EXPECT_NE(run.report.find("Operation:  Collect Hardware Information\n"), std::string::npos) << run.report;
  // The 300 seconds show as 5m0s, and the blank line right after them proves that a count of zero
  // hosts adds no line.
  EXPECT_NE(run.report.find("\nOperation Parameters:\n"
                            "  GPU Selection: All GPUs per host\n"
                            "  Slot Filter: PCIe Bus ID = 2\n"
                            "  Model Filter: T1000\n"
                            "  Preferred ID: uuid\n"
                            "  Timeout: 5m0s\n"
                            "\n"),
            std::string::npos)
      << run.report;
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace orvane::workflow::internal
