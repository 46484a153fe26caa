#pragma once

namespace orvane::cli::internal {

inline constexpr int ExitOK = 0;
// An unsuccessful outcome after hosts were contacted, an unwritable template,
// or a parser error of the root command or init-config.
inline constexpr int ExitFailure = 1;
// Invalid input found before any host is contacted.
inline constexpr int ExitInvalidInput = 2;

}  // namespace orvane::cli::internal
