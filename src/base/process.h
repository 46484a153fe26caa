#pragma once

namespace orvane::base {

// Settings of the process made before any other thread runs: no core file
// and no ptrace or /proc/<pid>/mem access by other processes of the same
// user (the process holds passwords, tokens and keys), writes to a closed
// pipe fail with EPIPE instead of ending the process, and SSLKEYLOGFILE is
// removed so that no TLS library writes session keys to a file.
void HardenProcess();

}  // namespace orvane::base
