// Loads and pre-checks an inventory the way the fleet commands begin, and
// reports the outcome in the commands' words and exit codes.
#include <cstdio>

#include <fmt/format.h>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} INVENTORY\n", argv[0]);
    return 2;
  }
  auto cfg = orvane::config::ParseConfigureFromPath(argv[1]);
  if (!cfg) {
    fmt::print("Error: {}\n", cfg.error().message());
    return 2;
  }
  if (auto err = cfg->PreCheck()) {
    fmt::print("Error: Configuration pre-check failed: {}\n", err->message());
    return 2;
  }
  fmt::print("{} host(s)\n", cfg->GetHostCount());
  return 0;
}
