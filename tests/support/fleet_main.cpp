// main() of a test binary that brings up a simulated fleet: the usual
// GoogleTest run, but when the machine can't run a fleet and nothing failed
// it exits with kSkippedExit, which CTest shows as "Skipped" instead of a
// pass that tested nothing.

#include <cstdio>

#include <gtest/gtest.h>

#include "support/fleet_environment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const std::string& why = orvane::testsupport::FleetEnvironment::SkipReason();
  if (rc == 0 && !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return orvane::testsupport::kSkippedExit;
  }
  return rc;
}
