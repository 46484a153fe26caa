#include "cli/internal/console.h"

#include <cstdio>

namespace orvane::cli::internal {
namespace {

void writeLine(std::FILE* f, std::string_view line) {
  // One locked stdio sequence per line, so concurrent lines never mix;
  // standard error never holds the waiting line.
  flockfile(f);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
  funlockfile(f);
}

}  // namespace

void Eprintln(std::string_view line) { writeLine(stderr, line); }

}  // namespace orvane::cli::internal
