#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/fleet.h"

namespace orvane::testsupport {

// The exit code of a fleet test binary whose fleet could not run on this
// machine (and whose other tests passed); CTest counts it as a skip.
inline constexpr int kSkippedExit = 77;

// Brings one fleet up for the whole test binary. Register it at namespace
// scope of one test file:
//   static auto* const kFleetEnv = ::testing::AddGlobalTestEnvironment(
//       new orvane::testsupport::FleetEnvironment({.hosts = 5}));
// and start each test with ORVANE_REQUIRE_FLEET(fleet).
class FleetEnvironment : public ::testing::Environment {
 public:
  explicit FleetEnvironment(FleetOptions options) : options_(std::move(options)) {}
  void SetUp() override;
  void TearDown() override;

  // The fleet, or null when it is not up.
  static Fleet* Get();
  // Set when the machine can't run a fleet.
  static const std::string& SkipReason();
  // Set when the bring-up failed on a machine that should run it.
  static const std::string& Failure();

 private:
  FleetOptions options_;
};

}  // namespace orvane::testsupport

// Declares `Fleet* var`, skipping the test with one line when the machine
// can't run a fleet and failing it when the fleet did not come up.
#define ORVANE_REQUIRE_FLEET(var)                                                     \
  ::orvane::testsupport::Fleet* var = ::orvane::testsupport::FleetEnvironment::Get(); \
  if (var == nullptr) {                                                               \
    if (!::orvane::testsupport::FleetEnvironment::SkipReason().empty())               \
      GTEST_SKIP() << ::orvane::testsupport::FleetEnvironment::SkipReason();          \
    FAIL() << ::orvane::testsupport::FleetEnvironment::Failure();                     \
  }
