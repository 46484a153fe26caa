#pragma once

#include <cstdint>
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

// Finds sudo's authentication-failure phrases, in any letter case, in output
// that arrives in pieces. The phrases, with any run of white space where a
// blank is shown and any run of digits for N:
//   "sorry[,] try again", "incorrect password", "authentication failure",
//   "sudo: a password is required", "sudo: N incorrect password attempt",
//   "access denied", "permission denied".
// Each byte is looked at once, whatever was fed before: no backtracking, no
// recursion, and a partial phrase at the end of one piece is completed by
// the next.
class SudoFailureScanner {
 public:
  SudoFailureScanner();
  // Scans `more`, the output that follows what was fed before. True once a
  // phrase has been seen, in this piece or an earlier one.
  bool Feed(std::string_view more);
  bool Found() const { return found_; }

  struct State {
    uint8_t element = 0;
    uint8_t offset = 0;
  };

 private:
  std::vector<State> states_;
  bool found_ = false;
};

// True when `text` holds one of the phrases.
bool matchesSudoFailure(std::string_view text);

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
