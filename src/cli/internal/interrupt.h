#pragma once

#include "base/context.h"

namespace orvane::cli::internal {

// A context that the first SIGINT, SIGTERM or SIGHUP cancels, so that a run winds
// down (remote commands get TERM, hosts end as cancelled) and still leaves
// its report. A second signal ends the process at once with exit code 1.
// Installs the handlers on first use.
base::Context InterruptContext();

// True once a signal has cancelled the context.
bool Interrupted();

}  // namespace orvane::cli::internal
