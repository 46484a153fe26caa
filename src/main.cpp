// Program entry: the start-up sequence, then the command tree.

#include <fmt/format.h>

#include "base/process.h"
#include "cli/cli.h"
#include "color/color.h"
#include "log/log.h"

int main(int argc, char** argv) {
  namespace orvane = ::orvane;
  // First, while this is the only thread.
  orvane::base::HardenProcess();
  orvane::color::Init();
  // Creates ./logs; without it the program still runs, with logging off.
  if (auto err = orvane::log::Init()) {
    fmt::print(stderr, "Warning: logging is disabled: {}\n", err->message());
  }
  return orvane::cli::Execute(argc, argv, std::string(orvane::cli::ConfigExample));
}
