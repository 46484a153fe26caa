/*
 * Keeps the one fleet of a test binary, or the reason it is absent, in function-local statics, so
 * the static accessors work without an environment object. SetUp ends with a fleet, a skip reason
 * or a failure text; TearDown destroys the fleet while main is still running.
 */
#include "support/fleet_environment.h"

#include <cstdio>

namespace orvane::testsupport {
namespace {

std::unique_ptr<Fleet>& sharedFleet() {
  static std::unique_ptr<Fleet> fleet;
  return fleet;
}
std::string& skipReason() {
  static std::string text;
  return text;
}
std::string& failure() {
  static std::string text;
  return text;
}

}  // namespace

void FleetEnvironment::SetUp() {
  skipReason() = Fleet::SkipReason();
  if (!skipReason().empty()) return;
  auto fleet = Fleet::Up(options_);
  if (!fleet) {
    failure() = "the simulated fleet did not come up: " + fleet.error().message();
    return;
  }
  sharedFleet() = std::move(*fleet);
}

void FleetEnvironment::TearDown() { sharedFleet().reset(); }

Fleet* FleetEnvironment::Get() { return sharedFleet().get(); }
const std::string& FleetEnvironment::SkipReason() { return skipReason(); }
const std::string& FleetEnvironment::Failure() { return failure(); }

}  // namespace orvane::testsupport
