#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace orvane::base {

// Opens a connected stream socket to host:port by a route of its own (a
// forwarded connection through a jump host, say) in place of a direct TCP
// connect. The connect must be done by `connectDeadline`; the caller owns
// the socket it returns, and reads and writes it as a TCP connection to
// the host.
using Dialer = std::function<Result<Fd>(const Context& ctx, const std::string& host, uint16_t port,
                                        Clock::time_point connectDeadline)>;

// The cause in the chain of a dialer's error that another dial can't mend:
// the route itself is down or refuses the host. Callers give up at once
// instead of trying again.
extern const Error ErrDialFinal;  // "the route to the host is closed"

}  // namespace orvane::base
