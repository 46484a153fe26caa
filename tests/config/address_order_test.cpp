/*
 * Pins the sort key of a host text and the order that sortByIP builds from it: an address becomes
 * its raw bytes, any other text stays as it is, and keys are compared byte by byte.
 */
#include "config/address_order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

TEST(IpToSortableTest, Keys) {
  struct Row {
    const char* text;
    std::string want;
  };
  // The length 4 is given because a key may hold zero bytes, where a plain C string would end. An
  // IPv4-mapped IPv6 address shares the 4-byte key of its IPv4 form; ::1 has 16 bytes.
  const Row rows[] = {
      {"10.0.0.2", std::string("\x0a\x00\x00\x02", 4)},
      {"255.255.255.255", std::string("\xff\xff\xff\xff", 4)},
      {"::ffff:10.0.0.2", std::string("\x0a\x00\x00\x02", 4)},
      {"::1", std::string(15, '\0') + "\x01"},
      {"db1", "db1"},
      {"010.0.0.2", "010.0.0.2"},  // a leading zero makes it no address
      {"10.0.0.256", "10.0.0.256"},
      {"10.0.0", "10.0.0"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ipToSortable(row.text), row.want);
  }
}

TEST(IpToSortableTest, SortsAddressesNumericallyAndTextsByTheirBytes) {
  std::vector<std::string> texts{"192.168.1.5", "db1", "10.0.0.10", "101.0.0.1", "10.0.0.2", "100.0.0.1"};
  sortByIP(texts, [](const std::string& s) { return s; });
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.2", "10.0.0.10", "100.0.0.1", "db1", "101.0.0.1",
                                             "192.168.1.5"}));
}

// Inventory hosts and request texts share the one order.
TEST(IpToSortableTest, SortsPointersByTheTextTheyHold) {
  struct Host {
    std::string IP;
  };
  Host a{"10.0.1.1"}, b{"10.0.0.200"}, c{"9.255.255.255"};
  std::vector<const Host*> hosts{&a, &b, &c};
  sortByIP(hosts, [](const Host* h) { return h->IP; });
  EXPECT_EQ(hosts, (std::vector<const Host*>{&c, &b, &a}));
}

}  // namespace
}  // namespace orvane::config
