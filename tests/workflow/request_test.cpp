/*
 * Checks that a HostRequest shares its host settings instead of duplicating them: a copy, an
 * execution and a snapshot all point to one record. Equality and hashing nevertheless compare the
 * settings themselves.
 */
#include "workflow/internal/request.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "flow/flow.h"

namespace orvane::workflow::internal {
namespace {

using Req = HostRequest<struct RequestTag>;

config::InventoryHost hostWithPassword(const std::string& password) {
  config::InventoryHost host;
  host.IP = "10.0.0.1";
  host.SSHUser = "ops";
  host.SSHPassword = password;
  host.APIPort = 50061;
  return host;
}

TEST(HostRequest, CopiesInExecutionsAndSnapshotsShareOneHostRecord) {
  Req request{"10.0.0.1", hostWithPassword("pw")};
  Req copy = request;
  flow::Execution<Req> exec(request);
  auto snapshot = exec.Snapshot();
  // Addresses are compared, not values, because a duplicated record would have equal values too.
  const config::InventoryHost* record = &request.Host.get();
  EXPECT_EQ(&copy.Host.get(), record);
  EXPECT_EQ(&exec.Request.Host.get(), record);
  EXPECT_EQ(&snapshot.Request.Host.get(), record);
  EXPECT_EQ(snapshot.Request.Host->SSHPassword, "pw");
}

TEST(HostRequest, EqualityAndHashFollowTheSettingsNotTheRecord) {
  Req a{"10.0.0.1", hostWithPassword("pw")};
  Req same{"10.0.0.1", hostWithPassword("pw")};
  Req otherPassword{"10.0.0.1", hostWithPassword("other")};
  Req otherIP{"10.0.0.2", hostWithPassword("pw")};
  EXPECT_EQ(a, same);
  EXPECT_FALSE(a == otherPassword);
  EXPECT_FALSE(a == otherIP);
  EXPECT_EQ((Req{"10.0.0.1", {}}), (Req{"10.0.0.1", {}}));
  // A request made with empty braces still has a host record that can be read.
  EXPECT_EQ((Req{"10.0.0.1", {}}).Host->SSHPassword, "");

  std::unordered_set<Req> set{a, same, otherPassword, otherIP};
  // Four requests go in, but a and same are equal and take one place, which leaves three.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(same), 1u);
}

}  // namespace
}  // namespace orvane::workflow::internal
