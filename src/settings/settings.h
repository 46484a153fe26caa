#pragma once

namespace orvane::settings {

// The program's version text, set by the build.
extern const char* const Version;

}  // namespace orvane::settings
