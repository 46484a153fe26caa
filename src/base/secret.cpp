#include "base/secret.h"

#include <string.h>

namespace orvane::base {

void Wipe(std::string& text) {
  // explicit_bzero is never optimised away, unlike a memset before a free.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace orvane::base
