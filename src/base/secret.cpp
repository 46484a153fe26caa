#include "base/secret.h"

#include <openssl/crypto.h>

namespace orvane::base {

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace orvane::base
