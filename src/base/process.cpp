/*
 * Applies each process-wide setting in turn and ignores every call's result, so a refused step
 * stops nothing.
 */
#include "base/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

namespace orvane::base {

void HardenProcess() {
  struct rlimit none {};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("SSLKEYLOGFILE");
}

}  // namespace orvane::base
