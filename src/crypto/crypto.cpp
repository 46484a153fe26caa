/*
 * Checks key and certificate texts with libssh and OpenSSL, and supplies the digests, Base64 and
 * public key helpers around them. Private keys are parsed with callbacks that refuse a pass
 * phrase, so a protected key ends in an error of its own instead of a prompt. For SSH public keys,
 * ParsePublicKey decodes the Base64 field to a blob and compares the type named inside it, read by
 * BlobType, with the written one; Fingerprint hashes such a blob. The certificate functions clear
 * OpenSSL's per-thread error queue, so their failures don't surface in later OpenSSL calls on that
 * thread.
 */
#include "crypto/crypto.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace orvane::crypto {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// For buffers that OpenSSL allocates and hands over, such as those of PEM_read_bio; they must go
// back through OPENSSL_free, not delete or free.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

const char* const kPassPhrase = "the private key is protected by a pass phrase";

// Refuses every pass-phrase request and notes that one came: the program
// never has a pass phrase to give, and the libraries' default would prompt
// on the terminal.
int refuseSSHPassPhrase(const char* /*prompt*/, char* /*buf*/, size_t /*len*/, int /*echo*/, int /*verify*/,
                        void* userdata) {
  *static_cast<bool*>(userdata) = true;
  // A negative result makes the import fail; ParseSSHKey then reads the flag to tell a protected
  // key from an invalid one.
  return -1;
}

int refusePEMPassPhrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// A read-only memory BIO over `data`, or null when it is too large for one.
BioPtr memBio(std::string_view data) {
  // The length parameter is an int, and a negative one makes OpenSSL look for a terminating zero
  // instead, so an oversized length must not reach the cast.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  // The BIO reads the caller's bytes in place, without a copy, so `data` must outlive it.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

SSHKey::~SSHKey() {
  if (key_ != nullptr) ssh_key_free(key_);
}

// On success the new SSHKey takes over the raw key and frees it in its destructor. The callback's
// flag is looked at only after a failed import, to choose the message.
base::Result<std::shared_ptr<const SSHKey>> ParseSSHKey(const std::string& pem) {
  bool asked = false;
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, refuseSSHPassPhrase, &asked, &raw);
  if (rc == SSH_OK && raw != nullptr) return std::make_shared<const SSHKey>(raw);
  ssh_key_free(raw);  // whatever a failed import left, if anything
  if (asked) return base::Error(kPassPhrase);
  return base::Error("no valid private key found");
}

// Only the first certificate of the file is compared with the key, so a client certificate must
// stand before its chain. A missing certificate is reported before any problem with the key.
base::Status CheckKeyPair(const std::string& crtPath, std::string_view crtPem, const std::string& keyPath,
                          std::string_view keyPem) {
  ERR_clear_error();
  BioPtr crtBio = memBio(crtPem);
  X509Ptr cert(crtBio ? PEM_read_bio_X509(crtBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return base::Error(fmt::format("no certificate found in {}", crtPath));
  }
  bool asked = false;
  BioPtr keyBio = memBio(keyPem);
  PKeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePEMPassPhrase, &asked) : nullptr);
  if (!key) {
    ERR_clear_error();
    if (asked) return base::Error(fmt::format("private key in {} is protected by a pass phrase", keyPath));
    return base::Error(fmt::format("no private key found in {}", keyPath));
  }
  // Compares the public key in the certificate with the public part of the private key; validity
  // dates and issuer play no part.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error(
        fmt::format("client certificate {} does not match the private key {}", crtPath, keyPath));
  }
  return std::nullopt;
}

// Copies each certificate that parses into a new PEM text and counts it, leaving out other blocks
// and unparsable certificates. Reading stops at the end of the text or at the first block that
// PEM_read_bio can't decode, so certificates behind such a block are not included.
Certificates UsableCertificates(std::string_view pem) {
  BioPtr in = memBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  Certificates found;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) break;
    OpensslPtr<char> nameOwner(name), headerOwner(header);
    OpensslPtr<unsigned char> derOwner(der);
    // A block with header lines, as encrypted PEM has, is skipped too, since its bytes need not be
    // plain DER.
    if (std::strcmp(name, "CERTIFICATE") != 0 || header[0] != '\0') continue;
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    // Counted only once written, so the count agrees with the certificates in the returned text.
    if (cert && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++found.count;
  }
  ERR_clear_error();
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // `data` points into the memory of `out`, so the bytes must be copied before that BIO is freed
  // on return.
  if (data != nullptr && size > 0) found.pem.assign(data, static_cast<size_t>(size));
  return found;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // Only an OpenSSL without SHA-256 gets here.
    return std::string(64, '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives 10 and 15, written "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Returns the 20 raw bytes of the MAC, not hex. An empty string means failure, including a key too
// long for HMAC's int length.
std::string HMACSHA1(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize below drops that zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Requires padded text: an empty text or a length that is no multiple of 4 yields nothing.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 ||
      text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts the padding as data.
  size_t size = static_cast<size_t>(n);
  // "TWE=" decodes to 3 bytes, of which one stands for the "=", leaving the 2 bytes "Ma". The
  // check on `size` keeps it from wrapping below zero.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
}

namespace {

std::string base64Unpadded(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The first whitespace-separated field of `text` from `pos` on, moving
// `pos` past it.
std::string_view nextField(std::string_view text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const size_t start = pos;
  while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
  // Empty when only blanks were left; `start` then equals text.size(), which substr accepts.
  return text.substr(start, pos - start);
}

}  // namespace

// An SSH key blob opens with a four-byte big-endian length and the type name: 0, 0, 0, 11 and then
// "ssh-ed25519". A length that is zero, over 64 or beyond the end of the blob gives an empty
// string.
std::string BlobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
  // The subtraction can't wrap, because blobs under 4 bytes have already returned.
  if (len == 0 || len > blob.size() - 4 || len > 64) return {};
  return std::string(blob.substr(4, len));
}

// Reads the first line only, as type, Base64 blob and optional comment. A line with options before
// the type is refused, because the type is expected as the first field.
base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  // Tested first so that naming the private file by mistake gets a message of its own.
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return base::Error("this is a private key, not a public one");
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t pos = 0;
  PublicKey key;
  key.Type = std::string(nextField(line, pos));
  auto blob = Base64Decode(nextField(line, pos));
  // The written type must equal the one inside the blob, so code that later relies on Type can't
  // disagree with the key itself.
  if (key.Type.empty() || !blob || BlobType(*blob) != key.Type) return base::Error("no public key found");
  key.Blob = std::move(*blob);
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  key.Comment = std::string(line.substr(pos));
  return key;
}

// Takes the decoded blob, not its Base64 text. The 32-byte digest becomes 44 Base64 characters, 43
// without the padding, the form OpenSSH prints. If hashing fails, only the prefix "SHA256:" is
// returned.
std::string Fingerprint(std::string_view blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return "SHA256:" + base64Unpadded(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Matches whole names only; a type not in the table comes back in upper case, so the label is
// empty only for an empty type.
std::string KeyTypeLabel(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"ssh-ed25519", "ED25519"},
      {"ssh-rsa", "RSA"},
      {"rsa-sha2-256", "RSA"},
      {"rsa-sha2-512", "RSA"},
      {"ecdsa-sha2-nistp256", "ECDSA"},
      {"ecdsa-sha2-nistp384", "ECDSA"},
      {"ecdsa-sha2-nistp521", "ECDSA"},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"},
      {"ssh-dss", "DSA"},
  };
  for (auto [name, label] : kLabels) {
    if (name == type) return std::string(label);
  }
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsSecurityKeyType(std::string_view type) { return type.rfind("sk-", 0) == 0; }

// Accepts a point only if it is on the named curve and its coordinates pass the range checks at
// the end. False also covers an unknown curve name and a failed allocation.
bool IsECPublicPoint(std::string_view curve, std::string_view point) {
  const int nid = curve == "nistp256"   ? NID_X9_62_prime256v1
                  : curve == "nistp384" ? NID_secp384r1
                  : curve == "nistp521" ? NID_secp521r1
                                        : NID_undef;
  // 0x04 marks an uncompressed point, with x and y both written out; compressed points, which
  // start with 0x02 or 0x03, are refused.
  if (nid == NID_undef || point.empty() || point.front() != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), &EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), &EC_POINT_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), &BN_free);
  if (!q || !ctx || !x || !y) return false;
  // oct2point refuses a point that is not on the curve.
  if (EC_POINT_oct2point(group.get(), q.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), q.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get()) != 1) {
    return false;
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  std::unique_ptr<BIGNUM, decltype(&BN_free)> last(BN_dup(order), &BN_free);
  if (!last || BN_sub_word(last.get(), 1) != 1) return false;
  // Both coordinates must be longer than half the order's bits and below the order minus one. For
  // nistp256 half is 128, so x and y need at least 129 bits each; for nistp521 it is 260, rounded
  // down.
  const int half = BN_num_bits(order) / 2;
  // Of prime order, so a point on the curve is in the subgroup.
  return BN_num_bits(x.get()) > half && BN_num_bits(y.get()) > half && BN_cmp(x.get(), last.get()) < 0 &&
         BN_cmp(y.get(), last.get()) < 0;
}

}  // namespace orvane::crypto
