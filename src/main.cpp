// Program entry: the start-up sequence, then the command tree.

#include <malloc.h>

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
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
  // ./logs is made with the first record; where it can't be, the records
  // are dropped and the run goes on (the fleet commands check it first).
  // A log that another process keeps locked drops records, never holds the run.
  auto onLocked = [](std::string_view file) {
    if (file.starts_with("./")) file.remove_prefix(2);
    orvane::base::Println(orvane::color::Yellow(
        fmt::format("Warning: {} is locked by another process; log records are dropped", file)));
  };
  if (auto err = orvane::log::Init(onLocked); err) {
    fmt::print(stderr, "Warning: logging is disabled: {}\n", err->message());
  }
  // Whatever escapes the commands (a library's bad_alloc, a fault of our
  // own) ends the run with one line and a log record, never with abort().
  std::string what;
  try {
    return orvane::cli::Execute(argc, argv, std::string(orvane::cli::ConfigExample));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  orvane::log::Instance().Error("Internal error", {{"error", what}});
  orvane::base::Println(orvane::color::Red(fmt::format("Error: internal error: {}", what)));
  return 1;  // the exit code of a failed run
}
