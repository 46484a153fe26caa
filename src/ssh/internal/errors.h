#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Text functions of the SSH client: how connection errors are shown and
// classified, how sudo failures are recognised, and how the terminal's echo
// of the password is taken out of captured output.
namespace orvane::ssh::internal {

// What went wrong with a connection, decided where the socket or the SSH
// library reports the failure. The classification below reads this kind,
// never the message, which may hold a known-hosts path or other user data.
enum class FailureKind {
  Authentication,      // the server accepted none of the login methods
  Refused,             // nothing listens on the port
  Timeout,             // the TCP connect or a step took too long
  NoIdentification,    // TCP was accepted, but the identification line or the set-up did not come in time
  NoRoute,             // no route to the host
  NetworkUnreachable,  // the host's network can't be reached
  Closed,              // the peer closed the connection ("EOF")
  Reset,               // the peer reset the connection
  BrokenPipe,          // written after the peer had gone
  HostKey,             // the host key is unknown, changed, or the file is missing
  Unreachable,         // a series of dials that timed out, as shown to the operator
  Other,               // any other failure of the socket or the library
};

// An error with the message and the kind; the kind stays reachable through
// every wrap of the error.
base::Error kindError(FailureKind kind, std::string message);
// The kind of the outermost error in the chain that has one.
std::optional<FailureKind> kindOf(const base::Error& err);

// The short operator-facing message for a failed connection: a fixed text
// for the known causes, otherwise "connection failed: <cause>". An error
// without a kind (one made outside the connection code) is classified by
// its text.
base::Status simplifyError(const base::Status& err);

// True when the error means the connection is lost or can't be reached, so
// that a reconnect may help.
bool isConnectionError(const base::Status& err);

// True for an error that simplifyError shows as a failed authentication.
bool isAuthenticationError(const base::Error& err);
// True for a refused host key. Like a refused login it is final: another
// dial gets the same key and the same answer.
bool isHostKeyError(const base::Error& err);
// True for a server that took the connection and never identified itself.
// Final as well: another dial would find the same hung server, and would
// make a busy one fork again.
bool isNoIdentificationError(const base::Error& err);
// The operator's words for a server that sent no identification line within
// `bound`: "connection timeout: no SSH identification line within 10 s".
base::Error noIdentificationError(std::chrono::seconds bound);
// The same for a server that identified itself and then did not finish key
// exchange and login within `bound`: "connection timeout: the SSH set-up did
// not finish within 20 s".
base::Error setupStalledError(std::chrono::seconds bound);

// Finds sudo's authentication-failure phrases, in any letter case, in output
// that arrives in pieces. The phrases, with any run of white space where a
// blank is shown and any run of digits for N:
//   "sorry[,] try again", "incorrect password", "authentication failure",
//   "sudo: a password is required", "sudo: N incorrect password attempt",
//   "access denied", "permission denied".
// It finds what the seven regular expressions find, overlapping starts
// included, and looks at each byte once: no backtracking, no recursion, and a
// partial phrase at the end of one piece is completed by the next.
class SudoFailureScanner {
 public:
  SudoFailureScanner();
  // Scans `more`, the output that follows what was fed before. True once a
  // phrase has been seen, in this piece or an earlier one.
  bool Feed(std::string_view more);
  bool Found() const { return found_; }

 private:
  // Per phrase, the set of positions its partial matches have reached.
  std::vector<uint64_t> states_;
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

// Rewrites an SSH library error text into the words the operator knows from
// a socket: a peer that closed the connection reads "EOF", a reset reads
// "connection reset by peer", a time-out "i/o timeout".
std::string mapLibraryError(std::string_view text);
// The library's error as an error of its kind, in the words above.
base::Error libraryFailure(std::string_view text);

// Why a host key was refused, and how to record the right one.
std::string unknownHostKeyMessage(std::string_view host, uint16_t port, std::string_view file);
std::string changedHostKeyMessage(std::string_view host, uint16_t port, std::string_view file, size_t line);
std::string revokedHostKeyMessage(std::string_view host, std::string_view file, size_t line);
std::string certAuthorityMessage(std::string_view host, uint16_t port, std::string_view file, size_t line);
std::string missingKnownHostsMessage(std::string_view host, uint16_t port, std::string_view file);
// One of the messages above as an error of kind HostKey.
base::Error hostKeyError(std::string message);

}  // namespace orvane::ssh::internal
