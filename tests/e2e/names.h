#pragma once

// The test kit's names that every e2e suite uses, in the suites' namespace.

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>

#include "support/files.h"
#include "support/inventory.h"
#include "support/run.h"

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

// The stages of the two flows, as the console names them.
inline constexpr const char* kTokenStage = "get Kelmora™ service token";
inline constexpr const char* kGpuStage = "get Kelmora™ service GPUs info";
inline constexpr const char* kMatchStage = "match licenses info";
inline constexpr const char* kApplyStage = "apply license to Kelmora™ service";
// How every failed GPU list request's reason begins.
inline const std::string kGpus = "failed to get Kelmora™ service GPUs info: ";

}  // namespace orvane::e2e
