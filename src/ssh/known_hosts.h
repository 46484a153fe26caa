#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace orvane::ssh {

// Whether the known-hosts file holds a key for the host at this port, by the
// same lookup a connection makes: the bare address for port 22, else
// "[address]:port", hashed entries included. Only reads the file: no
// connection is made. A missing file holds no entry.
base::Result<bool> HasKnownHostsEntry(const std::string& host, uint16_t port,
                                      const std::string& knownHostsFile);

}  // namespace orvane::ssh
