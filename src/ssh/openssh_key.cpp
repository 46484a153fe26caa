/*
 * Turns the base64 of a known_hosts key into bytes, and those bytes into a typed key that can be
 * compared by value. A caller decodes with DecodeBase64 and hands the result to ReadKeyBlob, which
 * takes the type from the leading name, then consumes the rest field by field through one Fields
 * cursor. Both the name on a line and the name inside the blob resolve through the same table, so
 * their types can be compared directly. Field order is the wire order, and a short field, a wrong
 * size or a leftover byte refuses the whole key. A certificate's signing key goes through
 * ReadKeyBlob again. The only shared state is a constant table.
 */
#include "ssh/internal/openssh_key.h"

#include <strings.h>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"

namespace orvane::ssh::internal {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The bits of a base64 digit, or -1.
int digit(char c) {
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// After the first "=": one more "=" (after a group of two digits) and then
// only white space.
bool validPadding(std::string_view rest, int state) {
  size_t i = 0;
  // `state` is the number of digits in the unfinished group. With none or one there is no whole
  // byte to pad, so "=" is refused there.
  if (state < 2) return false;
  if (state == 2) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    if (i == rest.size() || rest[i] != '=') return false;
    ++i;
  }
  for (; i < rest.size(); ++i) {
    if (!isSpace(rest[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  int state = 0;
  unsigned pending = 0;  // the bits of the byte being filled
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // A NUL ends the text as its end would, so what follows it is never looked at.
    if (c == '\0') break;
    if (isSpace(c)) continue;
    if (c == '=') break;
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    const auto v = static_cast<unsigned>(d);
    // Each digit brings 6 bits, and `pending` keeps those not yet written, already shifted to the
    // top of the next byte. "TWE=" has digits 19, 22 and 4: 76, then 76|1 = 77 ("M") with 96
    // pending, then 96|1 = 97 ("a") with 0 pending. "TWF=" would leave 64 pending and is refused
    // below.
    switch (state) {
      case 0:
        pending = v << 2;
        break;
      case 1:
        out += static_cast<char>(pending | (v >> 4));
        pending = (v & 0x0f) << 4;
        break;
      case 2:
        out += static_cast<char>(pending | (v >> 2));
        pending = (v & 0x03) << 6;
        break;
      default:
        out += static_cast<char>(pending | v);
        pending = 0;
        break;
    }
    state = (state + 1) % 4;
  }
  if (i < text.size() && text[i] == '=') {
    // The bits that spill past the last whole byte must be zero.
    if (!validPadding(text.substr(i + 1, text.find('\0', i + 1) - (i + 1)), state) || (pending & 0xff) != 0) {
      return std::nullopt;
    }
    return out;
  }
  // Without padding the last group must be full: "TWE" is refused, while empty text decodes to an
  // empty string.
  if (state != 0) return std::nullopt;
  return out;
}

namespace {

// One key implementation of OpenSSH: its name, its short name, and its type.
struct Impl {
  std::string_view name;
  std::string_view shortName;
  KeyType type;
};

// Several names share one KeyType: a line that says "rsa-sha2-512" therefore agrees with a blob
// that says "ssh-rsa". The curve is set for the ECDSA rows only.
const std::array<Impl, 21>& impls() {
  static const std::array<Impl, 21> kImpls = {{
      {"ssh-ed25519", "ED25519", {KeyKind::Ed25519, false, ""}},
      {"ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT", {KeyKind::Ed25519, true, ""}},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK", {KeyKind::SkEd25519, false, ""}},
      {"sk-ssh-ed25519-cert-v01@openssh.com", "ED25519-SK-CERT", {KeyKind::SkEd25519, true, ""}},
      {"ecdsa-sha2-nistp256", "ECDSA", {KeyKind::Ecdsa, false, "nistp256"}},
      {"ecdsa-sha2-nistp384", "ECDSA", {KeyKind::Ecdsa, false, "nistp384"}},
      {"ecdsa-sha2-nistp521", "ECDSA", {KeyKind::Ecdsa, false, "nistp521"}},
      {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-CERT", {KeyKind::Ecdsa, true, "nistp256"}},
      {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ECDSA-CERT", {KeyKind::Ecdsa, true, "nistp384"}},
      {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ECDSA-CERT", {KeyKind::Ecdsa, true, "nistp521"}},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK", {KeyKind::SkEcdsa, false, "nistp256"}},
      {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-SK-CERT", {KeyKind::SkEcdsa, true, "nistp256"}},
      {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK", {KeyKind::SkEcdsa, false, "nistp256"}},
      {"ssh-dss", "DSA", {KeyKind::Dsa, false, ""}},
      {"ssh-dss-cert-v01@openssh.com", "DSA-CERT", {KeyKind::Dsa, true, ""}},
      {"ssh-rsa", "RSA", {KeyKind::Rsa, false, ""}},
      {"rsa-sha2-256", "RSA", {KeyKind::Rsa, false, ""}},
      {"rsa-sha2-512", "RSA", {KeyKind::Rsa, false, ""}},
      {"ssh-rsa-cert-v01@openssh.com", "RSA-CERT", {KeyKind::Rsa, true, ""}},
      {"rsa-sha2-256-cert-v01@openssh.com", "RSA-CERT", {KeyKind::Rsa, true, ""}},
      {"rsa-sha2-512-cert-v01@openssh.com", "RSA-CERT", {KeyKind::Rsa, true, ""}},
  }};
  return kImpls;
}

// sshkey_type_from_name: the exact name, or a plain type's short name in
// any case. An ECDSA key's curve comes from its exact name only, so a short
// name gives no curve and no ECDSA key.
std::optional<KeyType> typeOfBlobName(std::string_view name) {
  const std::string text(name);
  for (const Impl& impl : impls()) {
    if (impl.name == name) return impl.type;
    // strcasecmp needs terminated strings, hence the copies. The name comes from cstring(), so it
    // holds no NUL that would cut the comparison short.
    if (!impl.type.cert && ::strcasecmp(std::string(impl.shortName).c_str(), text.c_str()) == 0) {
      KeyType type = impl.type;
      // "ecdsa" meets the nistp256 row first; returning that row's type would give the key a curve
      // it never named.
      if (type.kind == KeyKind::Ecdsa || type.kind == KeyKind::SkEcdsa) return std::nullopt;
      return type;
    }
  }
  return std::nullopt;
}

// Reads the wire form's fields off the front.
class Fields {
 public:
  // Holds a view only: the blob must outlive the cursor and the views that string() and cstring()
  // return.
  explicit Fields(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::optional<std::string_view> string() {
    if (data_.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(data_.data());
    // A big-endian 32-bit length. The bytes are read as unsigned, since a negative char would
    // spread its sign over the higher bits.
    const size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
    // The 4 is subtracted from the size, known to be at least 4 here, and not added to the
    // untrusted length, so the comparison can't wrap.
    if (len > data_.size() - 4) return std::nullopt;
    std::string_view s = data_.substr(4, len);
    data_.remove_prefix(4 + len);
    return s;
  }
  // A string without a NUL in it, as sshbuf_get_cstring takes one.
  std::optional<std::string_view> cstring() {
    auto s = string();
    if (!s || s->find('\0') != std::string_view::npos) return std::nullopt;
    return s;
  }
  // An unsigned number as sshbuf_get_bignum2 takes one: not negative, at
  // most 16384 bits, its leading zero bytes taken off.
  std::optional<std::string> bignum() {
    auto s = string();
    if (!s) return std::nullopt;
    // A set top bit marks a negative number; a positive one with that bit set is written with a
    // zero byte in front.
    if (!s->empty() && (static_cast<unsigned char>(s->front()) & 0x80) != 0) return std::nullopt;
    // 16384 bits are 2048 bytes, so a 2049th is accepted only as that leading zero. The size is
    // tested before zeros are stripped, so longer zero padding is refused too.
    if (s->size() > 2049 || (s->size() == 2049 && s->front() != '\0')) return std::nullopt;
    while (!s->empty() && s->front() == '\0') s->remove_prefix(1);
    // Zero comes out as an empty string.
    return std::string(*s);
  }
  bool skip(size_t bytes) {
    if (data_.size() < bytes) return false;
    data_.remove_prefix(bytes);
    return true;
  }

 private:
  std::string_view data_;
};

// Expects a number without leading zeros, as bignum() returns it. The bytes 05 00 give 8 + 3 = 11
// bits.
size_t bitLength(std::string_view number) {
  if (number.empty()) return 0;
  size_t bits = (number.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(number.front()); top != 0; top >>= 1) ++bits;
  return bits;
}

// The key's own fields after its type (and a certificate's nonce).
bool readParts(const KeyType& type, Fields& f, std::vector<std::string>& parts) {
  switch (type.kind) {
    case KeyKind::Ed25519:
    case KeyKind::SkEd25519: {
      auto pk = f.string();
      if (!pk || pk->size() != 32) return false;
      parts.emplace_back(*pk);
      break;
    }
    case KeyKind::Ecdsa:
    case KeyKind::SkEcdsa: {
      auto curve = f.cstring();
      auto point = f.string();
      // The blob names its curve a second time, and it must agree with the one in the type name
      // before the point is checked against it.
      if (!curve || *curve != type.curve || !point || !crypto::IsECPublicPoint(type.curve, *point))
        return false;
      parts.emplace_back(*point);
      break;
    }
    case KeyKind::Dsa:
      for (int i = 0; i < 4; ++i) {
        auto n = f.bignum();
        if (!n) return false;
        parts.push_back(std::move(*n));
      }
      break;
    case KeyKind::Rsa: {
      // The exponent comes before the modulus on the wire; only the modulus has a minimum length.
      auto e = f.bignum();
      auto n = f.bignum();
      if (!e || !n || bitLength(*n) < 1024) return false;
      parts.push_back(std::move(*e));
      parts.push_back(std::move(*n));
      break;
    }
  }
  if (type.kind == KeyKind::SkEd25519 || type.kind == KeyKind::SkEcdsa) {
    auto application = f.cstring();
    if (!application) return false;
    // The application is part of the key's value: two security keys with the same point but
    // different applications do not compare equal.
    parts.emplace_back(*application);
  }
  return true;
}

// A certificate's fields after its key: serial, type, key id, principals,
// validity, options, extensions, reserved, the signing key (a plain key
// itself) and the signature; nothing after them.
bool readCertificate(Fields& f) {
  // The fixed-size fields carry no length prefix: 8 bytes of serial and 4 of type here, two 8-byte
  // times for the validity below.
  if (!f.skip(8 + 4)) return false;
  for (int i = 0; i < 2; ++i) {
    if (!f.string()) return false;
  }
  if (!f.skip(16)) return false;
  for (int i = 0; i < 3; ++i) {
    if (!f.string()) return false;
  }
  auto signer = f.string();
  if (!signer) return false;
  auto signerKey = ReadKeyBlob(*signer);
  // The signature is read only to step over it, so that the final test can demand that nothing
  // follows.
  if (!signerKey || signerKey->type.cert || !f.string()) return false;
  return f.empty();
}

}  // namespace

// Case matters here and short names are not taken: "ED25519" is a type inside a blob but not on a
// line.
std::optional<KeyType> TypeOfLineName(std::string_view name) {
  for (const Impl& impl : impls()) {
    if (impl.name == name) return impl.type;
  }
  return std::nullopt;
}

// The parts are copied out of the blob, so the key may outlive it.
std::optional<PublicKey> ReadKeyBlob(std::string_view blob) {
  Fields f(blob);
  auto name = f.cstring();
  if (!name) return std::nullopt;
  auto type = typeOfBlobName(*name);
  if (!type) return std::nullopt;
  PublicKey key;
  key.type = *type;
  if (type->cert && !f.string()) return std::nullopt;  // the nonce
  if (!readParts(*type, f, key.parts)) return std::nullopt;
  if (type->cert) {
    if (!readCertificate(f)) return std::nullopt;
  } else if (!f.empty()) {
    return std::nullopt;
  }
  return key;
}

// Leaves `cert` out, so revoking a plain key also catches a certificate that carries it.
bool SamePublicKey(const PublicKey& a, const PublicKey& b) {
  return a.type.kind == b.type.kind && a.type.curve == b.type.curve && a.parts == b.parts;
}

bool SameKey(const PublicKey& a, const PublicKey& b) { return a.type == b.type && SamePublicKey(a, b); }

// Ignores `cert`. An RSA key yields both SHA-2 names, whichever RSA name its blob used; a nistp384
// key yields "ecdsa-sha2-nistp384".
std::vector<std::string> AlgorithmsOf(const KeyType& type) {
  switch (type.kind) {
    case KeyKind::Ed25519:
      return {"ssh-ed25519"};
    case KeyKind::Ecdsa:
      return {"ecdsa-sha2-" + type.curve};
    case KeyKind::Rsa:
      return {"rsa-sha2-512", "rsa-sha2-256"};
    case KeyKind::SkEd25519:
      return {"sk-ssh-ed25519@openssh.com"};
    case KeyKind::SkEcdsa:
      return {"sk-ecdsa-sha2-nistp256@openssh.com"};
    case KeyKind::Dsa:
      return {"ssh-dss"};
  }
  return {};
}

}  // namespace orvane::ssh::internal
