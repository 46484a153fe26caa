// Program entry: the start-up sequence, then the command tree.

#include <malloc.h>

#include <fmt/format.h>

#include "base/process.h"
#include "cli/cli.h"
#include "color/color.h"
#include "log/log.h"

int main(int argc, char** argv) {
  namespace orvane = ::orvane;
  // First, while this is the only thread.
  orvane::base::HardenProcess();
  // Buffers of 256 KiB and more (a flooding host's output or body) come from
  // the kernel and go back to it when freed. Without a fixed threshold the
  // allocator raises it after the first such free, and what one stage's
  // floods held stays resident, spread over the workers' arenas, through the
  // rest of the run.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  orvane::color::Init();
  // Creates ./logs; without it the program still runs, with logging off.
  if (auto err = orvane::log::Init(); err) {
    fmt::print(stderr, "Warning: logging is disabled: {}\n", err->message());
  }
  return orvane::cli::Execute(argc, argv, std::string(orvane::cli::ConfigExample));
}
