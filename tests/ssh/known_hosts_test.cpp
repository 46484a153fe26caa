/*
 * Checks the known_hosts reader in process, without a server: text goes through KnownHosts::Parse
 * and the resulting decision is compared with a fixed verdict and, in most tables, a line number.
 * The fixture makes new ed25519 keys with ssh-keygen for each test, so no expectation may depend
 * on particular key bytes. Check is asked about a key already in hand, Lookup about a host before
 * its key is seen, and HostKeyAlgorithms about the order in which to offer algorithms. Most tests
 * are tables whose rows differ in one detail, so a new rule usually needs only a new row.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "ssh/ssh.h"

namespace orvane::ssh {
namespace {

namespace fs = std::filesystem;
using Verdict = KnownHosts::Verdict;

// A string in the SSH wire form: its length, then the bytes.
std::string wire(const std::string& s) {
  // The length goes out as four bytes, highest first. "ED25519" has 7 characters, so it becomes 0,
  // 0, 0, 7 and then the text. The braces build the string from a list of characters, which keeps
  // the zero bytes that a C string would end at.
  const auto n = static_cast<uint32_t>(s.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)} +
         s;
}

// Reads the whole file through its stream buffer, so line ends and blanks arrive unchanged. A file
// that can't be opened yields an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two real keys made by ssh-keygen, as "type base64" and in wire form, and
// files hashed by ssh-keygen -H.
class KnownHostsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take both keys as
  // present and decoded.
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane-known-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Each round carries pointers to the fields it fills: "a" goes to a_ and blobA_, "b" to b_ and
    // blobB_.
    for (auto [name, pub, blob] : {std::tuple{"a", &a_, &blobA_}, std::tuple{"b", &b_, &blobB_}}) {
      const std::string key = dir_ + "/" + name;
      ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null").c_str()), 0)
          << "ssh-keygen is needed";
      std::ifstream in(key + ".pub");
      // Reading two words drops the comment that ends a .pub line, so the tests can append their
      // own text right after the base64.
      std::string type, encoded;
      in >> type >> encoded;
      *pub = type + " " + encoded;
      auto decoded = crypto::Base64Decode(encoded);
      ASSERT_TRUE(decoded);
      *blob = *decoded;
    }
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, and a failed cleanup
    // doesn't fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The text as ssh-keygen -H hashes it.
  std::string hashed(const std::string& text) {
    // The path is reused by each call. That works because the hashed text is returned as a string
    // before the next call overwrites the file.
    const std::string path = dir_ + "/to-hash";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // ssh-keygen opens the file.
    std::ofstream(path) << text;
    EXPECT_EQ(std::system(("ssh-keygen -q -H -f " + path + " >/dev/null 2>&1").c_str()), 0);
    std::string out = readAll(path);
    // Callers must pass addresses that start with 127.0.0, or this check proves nothing. Base64
    // has no dot, so a salt or digest can't set it off by chance.
    EXPECT_EQ(out.find("127.0.0"), std::string::npos) << "entries were not hashed";
    return out;
  }

  // a_ and b_ are what a test writes on a line; blobA_ and blobB_ are the decoded bytes that Check
  // compares as the server's key.
  std::string dir_, a_, b_, blobA_, blobB_;
};

TEST_F(KnownHostsTest, DecidesAsOpenSSHDoes) {
  struct Row {
    const char* name;
    std::string text;
    std::string host;
    uint16_t port;
    Verdict want;
    // Counted from 1, with comment lines included, and 0 where the verdict is Unknown. It names
    // the line that decided, which need not be the first that matches the host.
    size_t line;
  };
  const std::string a = a_, b = b_;
  const Row rows[] = {
      {"bare address on port 22", "# a comment\n127.0.0.5 " + a + "\n", "127.0.0.5", 22, Verdict::Known, 2},
      {"a bare address covers another port that no line names", "127.0.0.5 " + a + "\n", "127.0.0.5", 2222,
       Verdict::Known, 1},
      {"a bracketed line for the port comes first", "127.0.0.5 " + a + "\n[127.0.0.5]:2222 " + b + "\n",
       "127.0.0.5", 2222, Verdict::Changed, 2},
      {"the bare address's revocation holds off port 22", "@revoked 127.0.0.5 " + a + "\n", "127.0.0.5", 2222,
       Verdict::Revoked, 1},
      {"bracketed entry on its port", "[127.0.0.6]:2222 " + a + "\n", "127.0.0.6", 2222, Verdict::Known, 1},
      {"bracketed entry does not cover port 22", "[127.0.0.6]:2222 " + a + "\n", "127.0.0.6", 22,
       Verdict::Unknown, 0},
      {"second name of a list", "127.0.0.9,127.0.0.11 " + a + "\n", "127.0.0.11", 22, Verdict::Known, 1},
      {"hashed bare address", hashed("127.0.0.7 " + a + "\n"), "127.0.0.7", 22, Verdict::Known, 1},
      {"hashed bracketed entry", hashed("[127.0.0.8]:2200 " + a + "\n"), "127.0.0.8", 2200, Verdict::Known,
       1},
      {"hashed entry, other port", hashed("[127.0.0.8]:2200 " + a + "\n"), "127.0.0.8", 22, Verdict::Unknown,
       0},
      {"wildcard", "127.0.0.* " + a + "\n", "127.0.0.42", 22, Verdict::Known, 1},
      {"question mark", "[127.0.0.?]:2222 " + a + "\n", "127.0.0.4", 2222, Verdict::Known, 1},
      {"question mark is one character", "[127.0.0.?]:2222 " + a + "\n", "127.0.0.42", 2222, Verdict::Unknown,
       0},
      {"negation wins", "127.0.0.*,!127.0.0.3 " + a + "\n", "127.0.0.3", 22, Verdict::Unknown, 0},
      {"negation of another host", "127.0.0.*,!127.0.0.3 " + a + "\n", "127.0.0.4", 22, Verdict::Known, 1},
      {"another key is a changed key", "127.0.0.5 " + b + "\n", "127.0.0.5", 22, Verdict::Changed, 1},
      {"any of several keys", "127.0.0.5 " + b + "\n127.0.0.5 " + a + "\n", "127.0.0.5", 22, Verdict::Known,
       2},
      {"CRLF line ends", "# edited elsewhere\r\n127.0.0.5 " + a + " ops@desk\r\n", "127.0.0.5", 22,
       Verdict::Known, 2},
      {"trailing blanks", "127.0.0.5 " + a + "  \t\n", "127.0.0.5", 22, Verdict::Known, 1},
      {"a cut-short line hides nothing",
       "127.0.0.5 " + a.substr(0, a.size() - 12) + "\n127.0.0.5 " + a + "\n", "127.0.0.5", 22, Verdict::Known,
       2},
      {"revoked beside a plain line", "127.0.0.5 " + a + "\n@revoked 127.0.0.5 " + a + "\n", "127.0.0.5", 22,
       Verdict::Revoked, 2},
      {"revoked by a pattern", "@revoked * " + a + "\n[127.0.0.5]:2222 " + a + "\n", "127.0.0.5", 2222,
       Verdict::Revoked, 1},
      {"revoked for another host only", "@revoked 127.0.0.6 " + a + "\n127.0.0.5 " + a + "\n", "127.0.0.5",
       22, Verdict::Known, 2},
      {"only a certificate authority", "@cert-authority 127.0.0.* " + b + "\n", "127.0.0.5", 22,
       Verdict::CertAuthorityOnly, 1},
      {"a certificate authority and the host's own key", "@cert-authority * " + b + "\n127.0.0.5 " + a + "\n",
       "127.0.0.5", 22, Verdict::Known, 2},
      {"letter case of a name", "LOCALHOST " + a + "\n", "localhost", 22, Verdict::Known, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KnownHosts known = KnownHosts::Parse(row.text, "kh");
    const KnownHosts::Decision d = known.Check(row.host, row.port, blobA_);
    EXPECT_EQ(d.verdict, row.want);
    EXPECT_EQ(d.line, row.line);
  }
}

TEST_F(KnownHostsTest, LinesThatAreNoEntryAreSkippedAndNamed) {
  // Twelve base64 digits are 9 bytes, so the 51-byte blob shrinks to 42. It still decodes, but its
  // key field promises 32 bytes and has 23, which is why the reason is about the key and not the
  // encoding.
  const std::string text = "127.0.0.5 " + a_.substr(0, a_.size() - 12) +
                           "\n"  // cut short
                           "@unknown-marker 127.0.0.5 " +
                           a_ +
                           "\n"
                           "127.0.0.5\n"  // no key
                           "127.0.0.5 ssh-rsa " +
                           a_.substr(a_.find(' ') + 1) +  // the blob says ed25519
                           "\n\n   # indented comment\n"
                           "127.0.0.5 " +
                           a_ + "\n";
  const KnownHosts known = KnownHosts::Parse(text, "kh");
  std::vector<size_t> lines;
  for (const auto& s : known.Skipped()) lines.push_back(s.line);
  EXPECT_EQ(lines, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(known.Skipped()[0].why, "not a key of its type");
  EXPECT_EQ(known.Skipped()[1].why, "an unknown or doubled marker");
  EXPECT_EQ(known.Skipped()[2].why, "no key after the host");
  EXPECT_EQ(known.Skipped()[3].why, "not a key of its type");
  EXPECT_EQ(known.Check("127.0.0.5", 22, blobA_).verdict, Verdict::Known);
  EXPECT_EQ(known.Check("127.0.0.5", 22, blobA_).line, 7u);
}

TEST_F(KnownHostsTest, LookupSaysWhatARunWouldFindBeforeAKeyIsSeen) {
  struct Row {
    const char* name;
    std::string text;
    Verdict want;
    size_t line;
  };
  const Row rows[] = {
      {"own key", "127.0.0.5 " + a_ + "\n", Verdict::Known, 1},
      {"no entry", "127.0.0.6 " + a_ + "\n", Verdict::Unknown, 0},
      {"its only key is revoked", "127.0.0.5 " + a_ + "\n@revoked 127.0.0.* " + a_ + "\n", Verdict::Revoked,
       2},
      {"one of its keys is not revoked",
       "127.0.0.5 " + a_ + "\n127.0.0.5 " + b_ + "\n@revoked * " + a_ + "\n", Verdict::Known, 2},
      {"only an authority", "@cert-authority * " + b_ + "\n", Verdict::CertAuthorityOnly, 1},
      {"only lines that revoke", "@revoked 127.0.0.5 " + a_ + "\n", Verdict::Revoked, 1},
      {"only a wildcard's revocation", "@revoked * " + a_ + "\n", Verdict::Unknown, 0},
      {"a malformed line is no entry", "127.0.0.5 " + a_ + "AAAA\n", Verdict::Unknown, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KnownHosts::Decision d = KnownHosts::Parse(row.text, "kh").Lookup("127.0.0.5", 22);
    EXPECT_EQ(d.verdict, row.want);
    EXPECT_EQ(d.line, row.line);
  }
}

// The rules where a lenient reader would trust what ssh refuses, and the
// spellings of one key that ssh takes as that key.
TEST_F(KnownHostsTest, ReadsNamesAndKeysByOpenSSHsRules) {
  const std::string type = a_.substr(0, a_.find(' '));
  const std::string b64 = a_.substr(a_.find(' ') + 1);
  // Keeps the type written on the line and swaps only the encoded blob, so the two can be made to
  // differ.
  auto withBlob = [&](const std::string& blob) { return type + " " + crypto::Base64Encode(blob); };
  // ssh-keygen -H picks its own salt, so other salt lengths have to be built by hand. The salt is
  // the HMAC key and the host name the message.
  auto hashedName = [](const std::string& name, size_t saltBytes) {
    const std::string salt(saltBytes, 's');
    return "|1|" + crypto::Base64Encode(salt) + "|" + crypto::Base64Encode(crypto::HMACSHA1(salt, name));
  };
  // Built by count, since a "\0" literal appended as a C string would add nothing.
  const std::string nul(1, '\0');
  const std::string host = "127.0.0.5";
  struct Row {
    const char* name;
    std::string text;
    Verdict want;
  };
  // The offsets follow the wire form: 4 length bytes and the 11 of "ssh-ed25519" make 15, and 4
  // more for the key's length make 19, where the 32 key bytes start. The 33-byte row writes 0x21
  // as the new length and adds one byte, so the blob is well formed and only the key size is
  // wrong. Strings holding zero bytes are given an explicit size, or they would end at the first
  // one.
  const Row rows[] = {
      {"a 1022-character subpattern", host + "," + std::string(1022, 'x') + " " + a_ + "\n", Verdict::Known},
      {"a 1023-character subpattern ends the list", host + "," + std::string(1023, 'x') + " " + a_ + "\n",
       Verdict::Unknown},
      {"* and a long negation match nothing", "*,!" + std::string(1023, 'x') + " " + a_ + "\n",
       Verdict::Unknown},
      {"NUL ends the host field", "127.0.0.9" + nul + "," + host + " " + a_ + "\n", Verdict::Unknown},
      {"a NUL before a negation keeps it from the list", "*," + nul + "!" + host + " " + a_ + "\n",
       Verdict::Unknown},
      {"a revocation ended by NUL still revokes",
       host + " " + a_ + "\n@revoked " + host + nul + " " + a_ + "\n", Verdict::Revoked},
      {"hashed with a 20-byte salt", hashedName(host, 20) + " " + a_ + "\n", Verdict::Known},
      {"hashed with a 16-byte salt", hashedName(host, 16) + " " + a_ + "\n", Verdict::Unknown},
      {"hashed with a 21-byte salt", hashedName(host, 21) + " " + a_ + "\n", Verdict::Unknown},
      {"a | makes the field a hash", "|x," + host + " " + a_ + "\n", Verdict::Unknown},
      {"= in place of a digit", host + " " + type + " =" + b64.substr(1) + "\n", Verdict::Unknown},
      {"---- after the base64", host + " " + a_ + "----\n", Verdict::Unknown},
      {"white space inside the base64",
       host + " " + type + " " + b64.substr(0, 9) + "\v\f\r" + b64.substr(9) + "\n", Verdict::Known},
      {"a NUL right after the key", host + " " + a_ + nul + " junk\n", Verdict::Known},
      {"the blob's type in capitals", host + " " + withBlob(wire("ED25519") + blobA_.substr(15)) + "\n",
       Verdict::Known},
      {"a 33-byte ed25519 key is no entry",
       host + " " + withBlob(blobA_.substr(0, 15) + std::string("\0\0\0\x21", 4) + blobA_.substr(19) + "x") +
           "\n",
       Verdict::Unknown},
      {"a trailing field is no entry", host + " " + withBlob(blobA_ + std::string("\0\0\0\1x", 5)) + "\n",
       Verdict::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(KnownHosts::Parse(row.text, "kh").Check(host, 22, blobA_).verdict, row.want);
  }
}

// Where ssh skips a malformed revocation that still names the host and the
// key, the program applies it, and says that ssh would not.
TEST_F(KnownHostsTest, AppliesMalformedRevocationsThatSSHSkips) {
  const std::string host = "127.0.0.5";
  const std::string type = a_.substr(0, a_.find(' '));
  const std::string b64 = a_.substr(a_.find(' ') + 1);
  // 16 bytes where a plain hashed entry needs 20. The same kind of name gives Unknown on an
  // ordinary line in the test above, but must still count on a revocation.
  const std::string salt(16, 's');
  const std::string shortSalt =
      "|1|" + crypto::Base64Encode(salt) + "|" + crypto::Base64Encode(crypto::HMACSHA1(salt, host));
  const std::string own = host + " " + a_ + "\n";
  const std::pair<const char*, std::string> rows[] = {
      {"a hash under a 16-byte salt", own + "@revoked " + shortSalt + " " + a_ + "\n"},
      {"an item of 1,023 characters",
       own + "@revoked " + host + "," + std::string(1023, 'x') + " " + a_ + "\n"},
      {"a NUL in the host field",
       own + "@revoked 127.0.0.9" + std::string(1, '\0') + "," + host + " " + a_ + "\n"},
      {"= for a base64 digit", own + "@revoked " + host + " " + type + " =" + b64.substr(1) + "\n"},
      {"a tab after the marker", own + "@revoked\t" + host + " " + a_ + "\n"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    const KnownHosts known = KnownHosts::Parse(text, "kh");
    const KnownHosts::Decision d = known.Check(host, 22, blobA_);
    EXPECT_EQ(d.verdict, Verdict::Revoked);
    EXPECT_EQ(d.line, 2u);
    // The flag separates these from revocations that ssh applies too; the corpus test reads it to
    // accept a difference from ssh.
    EXPECT_TRUE(d.stricter);
    EXPECT_EQ(known.Lookup(host, 22).verdict, Verdict::Revoked) << "the dry run agrees with the run";
    // Another host's key is untouched.
    EXPECT_EQ(known.Check(host, 22, blobB_).verdict, Verdict::Changed);
  }
  // The counterpart: a well-formed revocation of the same key gives the same verdict with the flag
  // unset.
  const KnownHosts::Decision plain =
      KnownHosts::Parse(own + "@revoked " + host + " " + a_ + "\n", "kh").Check(host, 22, blobA_);
  EXPECT_EQ(plain.verdict, Verdict::Revoked);
  EXPECT_FALSE(plain.stricter);
}

TEST_F(KnownHostsTest, OffersTheAlgorithmsOfTheKeysItHoldsFirst) {
  // The fixture has only ed25519 keys, and ed25519 already leads the default order, so another
  // type is needed to see the order change.
  const std::string rsa = dir_ + "/rsa";
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + rsa + " >/dev/null").c_str()), 0);
  std::ifstream in(rsa + ".pub");
  std::string type, encoded;
  in >> type >> encoded;
  const std::string rsaKey = type + " " + encoded;
  const std::string all =
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
      "rsa-sha2-256";
  EXPECT_EQ(KnownHosts::Parse("127.0.0.5 " + a_ + "\n", "kh").HostKeyAlgorithms("127.0.0.5", 22), all);
  // One ssh-rsa key can sign with either SHA-2 algorithm, so both move to the front together and
  // the rest keep their order.
  EXPECT_EQ(
      KnownHosts::Parse("127.0.0.5 " + rsaKey + "\n", "kh").HostKeyAlgorithms("127.0.0.5", 22),
      "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521");
  // A cut-short ed25519 line is no key: RSA goes first still.
  EXPECT_EQ(KnownHosts::Parse("127.0.0.5 " + a_.substr(0, 30) + "\n127.0.0.5 " + rsaKey + "\n", "kh")
                .HostKeyAlgorithms("127.0.0.5", 22)
                .rfind("rsa-sha2-512,", 0),
            0u);
}

// The directory holds just the fixture's key files, so the path can't exist. Load must report that
// rather than return an empty set, which would look like a file with no entry for the host.
TEST_F(KnownHostsTest, AMissingFileIsAnError) {
  auto known = KnownHosts::Load(dir_ + "/nothing-here");
  ASSERT_FALSE(known);
}

}  // namespace
}  // namespace orvane::ssh
