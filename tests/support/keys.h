#pragma once

#include <string>

#include "base/result.h"

namespace orvane::testsupport {

struct KeyOptions {
  std::string type = "ed25519";
  // Empty: the private key is not encrypted.
  std::string passphrase{};
  // The legacy PEM encoding instead of the OpenSSH one.
  bool pem = false;
  // Key derivation rounds of an encrypted key; 0 leaves ssh-keygen's default.
  int rounds = 0;
};

// Makes an SSH key pair with ssh-keygen: <dir>/<name> and <dir>/<name>.pub.
// Returns the private key's path, or an error with ssh-keygen's output.
base::Result<std::string> MakeKeyPair(const std::string& dir, const std::string& name,
                                      const KeyOptions& options = {});

}  // namespace orvane::testsupport
