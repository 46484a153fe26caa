#pragma once

// The one header of the end-to-end suites: the test kit (files, inventories,
// the fleet, running the program and reading what a run left) and the names
// the suites share.

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "support/files.h"
#include "support/fleet.h"
#include "support/fleet_environment.h"
#include "support/inventory.h"
#include "support/run.h"
#include "support/run_reading.h"
#include "support/ssh_agent.h"

namespace orvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HostEntry;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::RunOptions;
using testsupport::RunOutput;
using testsupport::TempDir;
using testsupport::WriteFile;
// What a run left behind: host lines, reports, logs, processes.
using testsupport::CommandRun;
using testsupport::CountLines;
using testsupport::CountOf;
using testsupport::ExpectHostLines;
using testsupport::FindHostLine;
using testsupport::HostExpect;
using testsupport::HostLine;
using testsupport::HostLines;
using testsupport::ParseHostLines;
using testsupport::ProcessesOfUser;
using testsupport::ProcessesRunning;
using testsupport::ProcUsage;
using testsupport::ReadMaybeGzipped;
using testsupport::ReadProcUsage;
using testsupport::RecordedPid;
using testsupport::RecordedProcess;
using testsupport::ReportedDuration;
using testsupport::ReportsWith;
using testsupport::RunSavingReport;
using testsupport::StopRecordedProcess;
// A real ssh-agent, and a scripted one in front of it.
using testsupport::RecordingAgent;
using testsupport::TestAgent;

// The stages of the two flows, as the console names them.
inline constexpr const char* kTokenStage = "get Kelmora™ service token";
inline constexpr const char* kGpuStage = "get Kelmora™ service GPUs info";
inline constexpr const char* kMatchStage = "match licenses info";
inline constexpr const char* kApplyStage = "apply license to Kelmora™ service";
// How every failed GPU list request's reason begins.
inline const std::string kGpus = "failed to get Kelmora™ service GPUs info: ";

}  // namespace orvane::e2e
