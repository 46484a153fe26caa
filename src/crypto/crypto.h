#pragma once

// Keys, certificates and digests: the one place that parses private keys and
// certificates, so that every part of the program words a bad key alike.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

// The SSH library's key object; only the session code looks inside.
struct ssh_key_struct;

namespace orvane::crypto {

// A private key for SSH public-key authentication.
class SSHKey {
 public:
  explicit SSHKey(ssh_key_struct* key) : key_(key) {}
  ~SSHKey();
  SSHKey(const SSHKey&) = delete;
  SSHKey& operator=(const SSHKey&) = delete;

  // The SSH library's handle, owned by this key.
  ssh_key_struct* Native() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// Parses an unencrypted private key in OpenSSH or PEM form. Nothing ever
// asks for a pass phrase: a key that has one is refused with "the private
// key is protected by a pass phrase"; anything else that is not a usable key
// gives "no valid private key found".
base::Result<std::shared_ptr<const SSHKey>> ParseSSHKey(const std::string& pem);

// Checks that a PEM certificate and an unencrypted PEM private key load and
// belong together; the paths only name the files in the messages:
// "no certificate found in CRT", "no private key found in KEY",
// "private key in KEY is protected by a pass phrase",
// "client certificate CRT does not match the private key KEY".
base::Status CheckKeyPair(const std::string& crtPath, std::string_view crtPem, const std::string& keyPath,
                          std::string_view keyPem);

// The certificates of a PEM file, written out again as PEM, and how many
// there are. Blocks of other types, blocks with headers and certificates that
// don't parse are skipped, so the text holds exactly the usable certificates
// (possibly none).
struct Certificates {
  std::string pem;
  int count = 0;
};
Certificates UsableCertificates(std::string_view pem);

// The SHA-256 digest of `data` as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

// The 20-byte HMAC-SHA1 of `data` under `key`, as OpenSSH hashes the names
// in a known_hosts file.
std::string HMACSHA1(std::string_view key, std::string_view data);

// Padded standard base64 of the bytes.
std::string Base64Encode(std::string_view data);

// The bytes of padded standard base64, or none when `text` is not that.
std::optional<std::string> Base64Decode(std::string_view text);

// A public key as one line of a .pub file or of authorized_keys holds it:
// the type name, the key in its wire form, and the comment after it.
struct PublicKey {
  std::string Type;
  std::string Blob;
  std::string Comment;
};

// The first line of `text` read as "TYPE BASE64 [COMMENT]", where the wire
// form names the same type. A private key gets "this is a private key, not
// a public one"; anything else "no public key found".
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// The key's fingerprint as ssh-keygen -l prints it: "SHA256:" and the
// unpadded base64 of the wire form's SHA-256 digest.
std::string Fingerprint(std::string_view blob);

// The type name inside a wire form ("ssh-ed25519"), or empty when the form
// does not start with one.
std::string BlobType(std::string_view blob);

// The key type as ssh-keygen -l words it: "ED25519", "RSA", "ECDSA",
// "ED25519-SK", "ECDSA-SK", "DSA"; other names upper-cased.
std::string KeyTypeLabel(std::string_view type);

// True when `point` is an uncompressed point (0x04, X, Y) of the NIST
// curve "nistp256", "nistp384" or "nistp521" that OpenSSH takes as a
// public key: on the curve, not at infinity, and with coordinates of more
// than half the order's bits.
bool IsECPublicPoint(std::string_view curve, std::string_view point);

// True for a key held by a security token (sk-ssh-ed25519@openssh.com,
// sk-ecdsa-sha2-nistp256@openssh.com), whose every signature may ask for a
// touch.
bool IsSecurityKeyType(std::string_view type);

}  // namespace orvane::crypto
