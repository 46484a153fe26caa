#include "ssh/ssh.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace orvane::ssh {
namespace {

namespace fs = std::filesystem;

// A known_hosts file written as OpenSSH writes one, with a real key and
// entries hashed by ssh-keygen -H.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-known-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string key = dir_ + "/key";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null").c_str()), 0)
        << "ssh-keygen is needed";
    std::ifstream in(key + ".pub");
    std::string type, blob;
    in >> type >> blob;
    const std::string k = " " + type + " " + blob + "\n";
    plain_ = dir_ + "/known_hosts";
    std::ofstream(plain_) << "# a comment\n"
                          << "127.0.0.5" << k << "[127.0.0.6]:2222" << k << "127.0.0.9,127.0.0.11" << k;
    hashed_ = dir_ + "/hashed";
    std::ofstream(hashed_) << "127.0.0.7" << k << "[127.0.0.8]:2200" << k;
    ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + hashed_ + " >/dev/null 2>&1").c_str()), 0);
    std::ifstream check(hashed_);
    std::stringstream text;
    text << check.rdbuf();
    ASSERT_EQ(text.str().find("127.0.0"), std::string::npos) << "entries were not hashed";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string dir_, plain_, hashed_;
};

TEST_F(KnownHostsTest, LooksUpTheAddressAndPortAsAConnectionDoes) {
  struct Row {
    const char* name;
    std::string host;
    uint16_t port;
    bool hashed;
    bool want;
  };
  const Row rows[] = {
      {"bare address on port 22", "127.0.0.5", 22, false, true},
      {"bare address does not cover another port", "127.0.0.5", 2222, false, false},
      {"bracketed entry on its port", "127.0.0.6", 2222, false, true},
      {"bracketed entry does not cover port 22", "127.0.0.6", 22, false, false},
      {"second name of a list", "127.0.0.11", 22, false, true},
      {"absent host", "127.0.0.12", 22, false, false},
      {"hashed bare address", "127.0.0.7", 22, true, true},
      {"hashed bracketed entry", "127.0.0.8", 2200, true, true},
      {"hashed entry, other port", "127.0.0.8", 22, true, false},
      {"hashed file, absent host", "127.0.0.5", 22, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto known = HasKnownHostsEntry(row.host, row.port, row.hashed ? hashed_ : plain_);
    ASSERT_TRUE(known.has_value()) << known.error().message();
    EXPECT_EQ(*known, row.want);
  }
}

TEST_F(KnownHostsTest, AMissingFileHoldsNoEntry) {
  auto known = HasKnownHostsEntry("127.0.0.5", 22, dir_ + "/nothing-here");
  ASSERT_TRUE(known.has_value()) << known.error().message();
  EXPECT_FALSE(*known);
}

}  // namespace
}  // namespace orvane::ssh
