#pragma once

#include <string_view>

namespace orvane::cli::internal {

// Writes one console line (the text and a line feed) to standard output and
// flushes it, so lines keep their order with the workflows' progress output.
void Println(std::string_view line);
// The same on standard error, for the parser's own error output.
void Eprintln(std::string_view line);

}  // namespace orvane::cli::internal
