#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Public keys and base64 read exactly as OpenSSH 9.2 reads them in a
// known_hosts file, so that the program trusts a line when, and only when,
// the ssh client would.
namespace orvane::ssh::internal {

// The bytes of base64 as OpenSSH's b64_pton decodes them: white space
// (" \t\n\v\f\r") is skipped anywhere; "=" only as the padding of the last
// group, whose unused bits must be zero; nothing else but the alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

// The key types OpenSSH knows, certificates apart.
enum class KeyKind { Ed25519, SkEd25519, Ecdsa, SkEcdsa, Dsa, Rsa };

// A key type as a name names it.
struct KeyType {
  KeyKind kind = KeyKind::Ed25519;
  bool cert = false;
  // The curve of an ECDSA type ("nistp256"), empty for the others.
  std::string curve{};
  bool operator==(const KeyType&) const = default;
};

// The type that a known_hosts line's type field names: the exact name of a
// key, certificate or signature type ("ssh-rsa", "rsa-sha2-512",
// "ssh-ed25519-cert-v01@openssh.com"); none for another.
std::optional<KeyType> TypeOfLineName(std::string_view name);

// A public key by value: its type and its public parts, in the form that
// two spellings of one key share (RSA and DSA numbers without leading
// zeros).
struct PublicKey {
  KeyType type;
  std::vector<std::string> parts;
};

// The key in a wire form as OpenSSH's sshkey_fromb reads it: the type name
// exact, or a plain type's short name in any case ("ED25519", "rsa"); an
// ed25519 key of 32 bytes; an ECDSA curve that the name names and an
// uncompressed point on it; RSA of 1024 bits or more; nothing after the
// last field. None where OpenSSH refuses the form. A certificate gives its
// key and type; its signature is not checked.
std::optional<PublicKey> ReadKeyBlob(std::string_view blob);

// OpenSSH's sshkey_equal (the same type, certificates told apart) and
// sshkey_equal_public (the same key, a certificate's or not).
bool SameKey(const PublicKey& a, const PublicKey& b);
bool SamePublicKey(const PublicKey& a, const PublicKey& b);

// The host key algorithm names that negotiate a key of this plain type.
std::vector<std::string> AlgorithmsOf(const KeyType& type);

}  // namespace orvane::ssh::internal
