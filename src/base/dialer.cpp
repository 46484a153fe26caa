/*
 * Defines the shared error that callers recognise by identity, not text.
 */
#include "base/dialer.h"

namespace orvane::base {

const Error ErrDialFinal("the route to the host is closed");

}  // namespace orvane::base
