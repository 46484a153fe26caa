#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Text functions of the SSH client: how connection errors are shown and
// classified (sudo's output has sudo_output.h).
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
  Bastion,             // the jump host itself failed or refused the route: final, shown as it is
  Agent,               // the ssh-agent refused to sign, or went away: final, shown as it is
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
// True for a dial failure that another dial would meet again: a refused
// login or host key, a server that never identified itself, an agent that
// would not sign.
bool isFinalDialError(const base::Error& err);
// The operator's words for a server that sent no identification line within
// `bound`: "connection timeout: no SSH identification line within 10 s".
base::Error noIdentificationError(std::chrono::seconds bound);
// The same for a server that identified itself and then did not finish key
// exchange and login within `bound`: "connection timeout: the SSH set-up did
// not finish within 20 s".
base::Error setupStalledError(std::chrono::seconds bound);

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
// An error of kind Bastion: final for the host (base::ErrDialFinal is in its
// chain), and shown to the operator in its own words.
base::Error bastionError(std::string message);
bool isBastionError(const base::Error& err);

// One of the messages above as an error of kind HostKey.
base::Error hostKeyError(std::string message);

}  // namespace orvane::ssh::internal
