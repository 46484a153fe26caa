#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/host_text.h"

namespace orvane::workflow {

// Why a host fails its GPU stage when a GPU reports an identifier that
// base::IsUsableIdentifier refuses; the identifier is shown escaped.
inline std::string unusableIdentifierReason(uint32_t pciBus, std::string_view id) {
  return fmt::format("GPU {} reported an unusable identifier: {}", pciBus, base::EscapeHostText(id));
}

}  // namespace orvane::workflow
