#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Text functions of the SSH client: how connection errors are shown and
// classified, how sudo failures are recognised, and how the terminal's echo
// of the password is taken out of captured output.
namespace orvane::ssh {

// The short operator-facing message for a failed connection: a fixed text
// for the known causes, otherwise "connection failed: <cause>".
base::Status simplifyError(const base::Status& err);

// True when the error means the connection is lost or can't be reached, so
// that a reconnect may help.
bool isConnectionError(const base::Status& err);

// True for an error that simplifyError shows as a failed authentication.
bool isAuthenticationError(const base::Error& err);

// The seven sudo authentication-failure patterns, case-insensitive.
std::vector<std::regex> compileErrorPatterns();
// The same patterns compiled once for the whole program; matching against
// them is read-only and safe from many threads at once.
const std::vector<std::regex>& sharedErrorPatterns();
bool matchesAnyPattern(const std::vector<std::regex>& patterns, std::string_view text);

// The bytes a terminal in its default cooked mode echoes for `password`
// followed by a line feed.
std::string echoedForm(std::string_view password);

// Removes the terminal's echo of the password from captured output, then
// masks any other occurrence of it, so that no result holds the password.
std::string removeEcho(std::string_view output, std::string_view password);

// Rewrites an SSH library error text into the words the classification above
// looks for: a peer that closed the connection reads "EOF", a reset reads
// "connection reset by peer", a time-out "i/o timeout".
std::string mapLibraryError(std::string_view text);

// Why a host key was refused, and how to record the right one.
std::string unknownHostKeyMessage(std::string_view host, uint16_t port, std::string_view file);
std::string changedHostKeyMessage(std::string_view host, uint16_t port, std::string_view file);
std::string missingKnownHostsMessage(std::string_view host, uint16_t port, std::string_view file);

}  // namespace orvane::ssh
