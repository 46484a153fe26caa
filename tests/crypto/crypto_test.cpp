#include "crypto/crypto.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace orvane::crypto {
namespace {

using testsupport::TempDir;

// Real keys and certificates, made once for the whole suite by the tools
// that users make theirs with.
class KeyMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string script = fmt::format(
        "set -e; cd '{}';"
        "ssh-keygen -q -t ed25519 -N '' -f id_ed25519;"
        "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f id_rsa_pem;"
        "ssh-keygen -q -t ecdsa -N '' -f id_ecdsa;"
        "ssh-keygen -q -t ed25519 -a 1 -N 'secret phrase' -f id_locked;"
        "ssh-keygen -q -t ecdsa -m PEM -N 'secret phrase' -f id_locked_pem;"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout a.key -out a.crt "
        "-days 2 -subj /CN=a 2>/dev/null;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout b.key -out b.crt -days 2 -subj /CN=b 2>/dev/null;"
        "openssl pkey -in a.key -aes-128-cbc -passout pass:x -out a-locked.key 2>/dev/null",
        dir_->Path());
    ok_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "ssh-keygen or openssl could not make the test files";
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }
  static std::string Text(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(KeyMaterial, SSHKeysParseOrAreRefusedWithOneMessagePerCondition) {
  const std::string plain = Text("id_ed25519");
  struct Case {
    const char* name;
    std::string pem;
    std::string err;  // empty: the key parses
  } cases[] = {
      {"OpenSSH ed25519", plain, ""},
      {"PEM RSA", Text("id_rsa_pem"), ""},
      {"OpenSSH ECDSA", Text("id_ecdsa"), ""},
      {"OpenSSH key with a pass phrase", Text("id_locked"), "the private key is protected by a pass phrase"},
      {"PEM key with a pass phrase", Text("id_locked_pem"), "the private key is protected by a pass phrase"},
      {"public key", Text("id_ed25519.pub"), "no valid private key found"},
      {"truncated key", plain.substr(0, plain.size() / 2), "no valid private key found"},
      {"certificate", Text("a.crt"), "no valid private key found"},
      {"garbage", "hello\n", "no valid private key found"},
      {"empty", "", "no valid private key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseSSHKey(c.pem);
    if (c.err.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_NE((*key)->Native(), nullptr);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.err);
    }
  }
}

TEST_F(KeyMaterial, KeyPairChecksNameTheFileAtFault) {
  struct Case {
    const char* name;
    std::string crt, key;
    std::string err;  // empty: the pair is good
  } cases[] = {
      {"matching EC pair", "a.crt", "a.key", ""},
      {"matching RSA pair", "b.crt", "b.key", ""},
      {"key of another certificate", "a.crt", "b.key",
       "client certificate " + Path("a.crt") + " does not match the private key " + Path("b.key")},
      {"key given as certificate", "a.key", "a.key", "no certificate found in " + Path("a.key")},
      {"certificate given as key", "a.crt", "a.crt", "no private key found in " + Path("a.crt")},
      {"SSH key in OpenSSH form", "a.crt", "id_ed25519", "no private key found in " + Path("id_ed25519")},
      {"key with a pass phrase", "a.crt", "a-locked.key",
       "private key in " + Path("a-locked.key") + " is protected by a pass phrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = CheckKeyPair(Path(c.crt), Text(c.crt), Path(c.key), Text(c.key));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.err);
    }
  }
}

TEST_F(KeyMaterial, UsableCertificatesKeepOnlyTheCertificateBlocks) {
  const std::string bundle = "junk before\n" + Text("a.crt") + Text("a.key") +
                             "-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n"
                             "-----END CERTIFICATE-----\n" +
                             Text("b.crt");
  Certificates got = UsableCertificates(bundle);
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(got.pem.find("PRIVATE KEY"), std::string::npos);
  // The text handed on is itself a clean bundle of the same certificates.
  Certificates again = UsableCertificates(got.pem);
  EXPECT_EQ(again.count, 2);
  EXPECT_EQ(again.pem, got.pem);
  // Both certificates are there, each usable with its own key.
  const auto first = got.pem.find("-----END CERTIFICATE-----\n") + 26;
  EXPECT_FALSE(CheckKeyPair("first", got.pem.substr(0, first), "a.key", Text("a.key")));
  EXPECT_FALSE(CheckKeyPair("second", got.pem.substr(first), "b.key", Text("b.key")));
}

TEST(UsableCertificatesOfNothing, AreNone) {
  for (const std::string text : {"", "no PEM here\n", "-----BEGIN CERTIFICATE-----\n"}) {
    Certificates got = UsableCertificates(text);
    EXPECT_EQ(got.count, 0) << text;
    EXPECT_EQ(got.pem, "") << text;
  }
}

TEST(SHA256, MatchesTheStandardTestVectors) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(SHA256Hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

// One ed25519 public key, its fingerprint as ssh-keygen -lf prints it.
constexpr const char* kPublicKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOe2EW343C569ApNoBEPhi1Xob9Wam2UV3GGIJmaKHwg";

TEST(ParsePublicKey, ReadsTheLinesOfPubFilesAndRefusesTheRest) {
  auto key = ParsePublicKey(std::string(kPublicKey) + "  ops@host one\r\nsecond line\n");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Type, "ssh-ed25519");
  EXPECT_EQ(key->Comment, "ops@host one");
  EXPECT_EQ(BlobType(key->Blob), "ssh-ed25519");
  EXPECT_EQ(key->Blob.size(), 51u);
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n",
       "this is a private key, not a public one"},
      {"", "no public key found"},
      {"ssh-ed25519\n", "no public key found"},
      {"ssh-ed25519 not*base64\n", "no public key found"},
      // The type field must name the wire form's own type.
      {std::string("ssh-rsa ") + (kPublicKey + 12), "no public key found"},
  };
  for (const auto& c : refused) {
    auto got = ParsePublicKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(Fingerprint, IsSSHKeygensSHA256Form) {
  auto key = ParsePublicKey(kPublicKey);
  ASSERT_TRUE(key);
  const std::string fp = Fingerprint(key->Blob);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u) << "32 bytes in unpadded base64";
  EXPECT_EQ(fp.find('='), std::string::npos);
  // The digest of no bytes, as ssh-keygen's encoding gives it.
  EXPECT_EQ(Fingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(KeyTypeLabel, NamesTypesAsSSHKeygenDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"ssh-ed25519", "ED25519"},
      {"ssh-rsa", "RSA"},
      {"ecdsa-sha2-nistp384", "ECDSA"},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"},
      {"x-new", "X-NEW"},
  };
  for (const auto& [type, label] : cases) EXPECT_EQ(KeyTypeLabel(type), label);
  EXPECT_TRUE(IsSecurityKeyType("sk-ssh-ed25519@openssh.com"));
  EXPECT_FALSE(IsSecurityKeyType("ssh-ed25519"));
}

}  // namespace
}  // namespace orvane::crypto
