#pragma once

// The test kit's names that every e2e suite uses, in the suites' namespace.

#include <chrono>
#include <filesystem>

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

}  // namespace orvane::e2e
