/*
 * Builds the SSH client's errors and messages, and sorts errors into kinds that decide how a
 * failure is shown and whether it counts as a lost connection or a final one. A kind travels as
 * the cause of an error: kindError attaches a fixed marker object, and kindOf walks the cause
 * chain to find it again. Errors without a marker are judged by the words of their message
 * instead. Library texts first pass through mapLibraryError, whose fixed wordings libraryFailure
 * turns into kinds. The host-key functions at the end build messages with shell commands in them,
 * and share one phrase with the check that recognises a changed key.
 */
#include "ssh/internal/errors.h"

#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/dialer.h"
#include "base/host_text.h"
#include "base/text.h"

namespace orvane::ssh::internal {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The words of a changed-key reason, by which the run's end finds them.
constexpr std::string_view kChangedKeyWords = "presents a key that differs from the one in";

}  // namespace

namespace {

// One identity per kind: an error of a kind has its kind's value as a cause.
const base::Error& kindMark(FailureKind kind) {
  // Built on the first call and kept for the life of the process, since findKinded compares
  // identity and not text: an error that merely reads "timeout" is not a mark. The position in the
  // table is the kind's numeric value, so a new kind needs its entry at the same place as in the
  // enumeration. The bastion and agent marks have ErrDialFinal as their own cause, so it sits in
  // the chain of every error of those two kinds.
  static const base::Error kMarks[] = {
      base::Error("authentication"),
      base::Error("refused"),
      base::Error("timeout"),
      base::Error("no identification"),
      base::Error("no route"),
      base::Error("unreachable network"),
      base::Error("closed"),
      base::Error("reset"),
      base::Error("broken pipe"),
      base::Error("host key"),
      base::Error("unreachable"),
      base::Error("bastion", base::ErrDialFinal),
      base::Error("agent", base::ErrDialFinal),
      base::Error("other"),
  };
  // This checks the number of entries only, and relies on Other being the last kind; two swapped
  // entries would still compile.
  static_assert(std::size(kMarks) == static_cast<size_t>(FailureKind::Other) + 1);
  return kMarks[static_cast<size_t>(kind)];
}

// In the order of the enumeration, which indexes the marks.
constexpr FailureKind kAllKinds[] = {
    FailureKind::Authentication, FailureKind::Refused,
    FailureKind::Timeout,        FailureKind::NoIdentification,
    FailureKind::NoRoute,        FailureKind::NetworkUnreachable,
    FailureKind::Closed,         FailureKind::Reset,
    FailureKind::BrokenPipe,     FailureKind::HostKey,
    FailureKind::Unreachable,    FailureKind::Bastion,
    FailureKind::Agent,          FailureKind::Other,
};

// Begins with the prefix that simplifyError tests for, so simplifying an authentication error a
// second time returns the same text.
constexpr std::string_view kAuthFailed = "authentication failed: check credentials or key";
constexpr std::string_view kRefused = "connection refused: host may be down or SSH service not running";
constexpr std::string_view kTimedOut = "connection timeout: host unreachable";
constexpr std::string_view kNoRoute = "no route to host: check network connectivity";
constexpr std::string_view kNetUnreachable = "network unreachable";

// The classification by text, for errors that carry no kind.
std::optional<FailureKind> kindFromText(std::string_view message) {
  // Lower-casing first lets the lower-case phrases below match any letter case. The first match
  // wins, so a message with both "connection refused" and "timeout" is Refused.
  const std::string text = base::ToLower(message);
  if (contains(text, "unable to authenticate") || contains(text, "no supported methods remain")) {
    return FailureKind::Authentication;
  }
  if (contains(text, "connection refused")) return FailureKind::Refused;
  if (contains(text, "timeout")) return FailureKind::Timeout;
  if (contains(text, "no route to host")) return FailureKind::NoRoute;
  if (contains(text, "network is unreachable")) return FailureKind::NetworkUnreachable;
  return std::nullopt;
}

}  // namespace

// The result has the mark as its direct cause, so an earlier error survives only as far as its
// text was put into the message.
base::Error kindError(FailureKind kind, std::string message) {
  return base::Error(std::move(message), kindMark(kind));
}

namespace {

// The outermost error of the chain that kindError made, with its kind: the
// one whose cause is a kind's mark.
struct Kinded {
  // The error that carries the mark, not the mark itself, so its message can be shown without the
  // text of outer wrappers.
  base::Error error;
  FailureKind kind;
};
std::optional<Kinded> findKinded(const base::Error& err) {
  // Looks one step ahead: at each error it tests whether the cause is a mark. When kinded errors
  // are nested, the outer one decides, so a bastion error around a refused connection is a Bastion
  // error.
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    const std::optional<base::Error> mark = e->cause();
    // An error without a cause ends the chain, and cannot have a mark.
    if (!mark) break;
    for (FailureKind kind : kAllKinds) {
      if (mark->SameAs(kindMark(kind))) return Kinded{*e, kind};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FailureKind> kindOf(const base::Error& err) {
  if (auto found = findKinded(err)) return found->kind;
  return std::nullopt;
}

base::Status simplifyError(const base::Status& err) {
  // No error means success, which is passed on unchanged.
  if (!err) {
    return std::nullopt;
  }
  // A mark takes precedence over the text. An error marked Other therefore goes to the default
  // case, even if its words would match a phrase in kindFromText.
  std::optional<FailureKind> kind = kindOf(*err);
  if (!kind) {
    kind = kindFromText(err->message());
  }
  // The fixed texts keep a kind, so that a rewritten error is still
  // classified as what it was.
  switch (kind.value_or(FailureKind::Other)) {
    case FailureKind::Authentication: {
      // A refusal that names the server's methods and how each went says
      // more than the fixed text; it begins with the same words.
      auto found = findKinded(*err);
      // A search with rfind from position 0 can match only at the start, so this is a prefix test.
      // The kinded error is returned rather than the outer one, which leaves out any wrapper's
      // text.
      if (found && found->error.message().rfind("authentication failed: ", 0) == 0) return found->error;
      return kindError(FailureKind::Authentication, std::string(kAuthFailed));
    }
    case FailureKind::Refused:
      return kindError(FailureKind::Refused, std::string(kRefused));
    case FailureKind::Timeout:
      // The result is of kind Unreachable, not Timeout. isConnectionError is true for a Timeout
      // error but false for this simplified form, so the order of the two calls matters. An
      // unreachable network below is treated the same way.
      return kindError(FailureKind::Unreachable, std::string(kTimedOut));
    case FailureKind::NoIdentification:
    case FailureKind::Bastion:
    case FailureKind::Agent: {
      // The message is already the operator's: it holds the bound, or
      // names the bastion and what it said.
      auto found = findKinded(*err);
      return found ? found->error : *err;
    }
    case FailureKind::NoRoute:
      return kindError(FailureKind::NoRoute, std::string(kNoRoute));
    case FailureKind::NetworkUnreachable:
      return kindError(FailureKind::Unreachable, std::string(kNetUnreachable));
    default:
      // Takes the closed, reset, broken-pipe, host-key, unreachable and other kinds, as well as
      // errors that neither a mark nor the text could class.
      return base::Wrap("connection failed", *err);
  }
}

bool isConnectionError(const base::Status& err) {
  if (!err) {
    return false;
  }
  // With a kind present the text is not consulted: a bastion error whose message quotes
  // "connection refused" gives false.
  if (std::optional<FailureKind> kind = kindOf(*err)) {
    switch (*kind) {
      case FailureKind::Refused:
      case FailureKind::Timeout:
      case FailureKind::NoRoute:
      case FailureKind::NetworkUnreachable:
      case FailureKind::Closed:
      case FailureKind::Reset:
      case FailureKind::BrokenPipe:
        return true;
      default:
        return false;
    }
  }
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "connection lost",
      "broken pipe",
      "eof",
      "connection reset by peer",
      "use of closed network connection",
      "network is unreachable",
      "connection refused",
      "i/o timeout",
      "no route to host",
  };
  // The markers are written in lower case to match this lowered text, so "EOF" is found by "eof".
  const std::string text = base::ToLower(err->message());
  for (std::string_view marker : kMarkers) {
    if (contains(text, marker)) {
      return true;
    }
  }
  return false;
}

bool isAuthenticationError(const base::Error& err) {
  // Going through simplifyError also catches errors without a mark: "unable to authenticate" is
  // recognised by its text and comes back with the Authentication kind.
  const base::Status simplified = simplifyError(err);
  return simplified && kindOf(*simplified) == FailureKind::Authentication;
}

bool isHostKeyError(const base::Error& err) { return kindOf(err) == FailureKind::HostKey; }

bool isNoIdentificationError(const base::Error& err) { return kindOf(err) == FailureKind::NoIdentification; }

bool isFinalDialError(const base::Error& err) {
  return isAuthenticationError(err) || isHostKeyError(err) || isNoIdentificationError(err) ||
         kindOf(err) == FailureKind::Agent;
}

base::Error bastionError(std::string message) { return kindError(FailureKind::Bastion, std::move(message)); }

bool isBastionError(const base::Error& err) { return kindOf(err) == FailureKind::Bastion; }

base::Error setupStalledError(std::chrono::seconds bound) {
  // Uses NoIdentification rather than Timeout, so that simplifyError shows this text with its
  // bound instead of the fixed time-out text, and isFinalDialError is true for it. A bound of 30
  // seconds reads "within 30 s".
  return kindError(
      FailureKind::NoIdentification,
      fmt::format("connection timeout: the SSH set-up did not finish within {} s", bound.count()));
}

base::Error noIdentificationError(std::chrono::seconds bound) {
  return kindError(FailureKind::NoIdentification,
                   fmt::format("connection timeout: no SSH identification line within {} s", bound.count()));
}

std::string mapLibraryError(std::string_view text) {
  const std::string lower = base::ToLower(text);
  // The tests run in order and the first match decides: a text with both "disconnected" and
  // "timeout" becomes "EOF". The strings returned here must stay equal to those libraryFailure
  // compares with, and contain the markers of isConnectionError.
  if (contains(lower, "disconnected") || contains(lower, "connection closed") ||
      contains(lower, "closed by") || contains(lower, "socket closed") ||
      contains(lower, "remote channel is closed") || contains(lower, "channel is closed")) {
    return "EOF";
  }
  if (contains(lower, "connection reset")) {
    return "connection reset by peer";
  }
  if (contains(lower, "broken pipe")) {
    return "broken pipe";
  }
  if (contains(lower, "timeout") || contains(lower, "timed out")) {
    return "i/o timeout";
  }
  if (contains(lower, "connection refused")) {
    return "connection refused";
  }
  // The library's texts quote the peer (its banner, the methods it offers).
  return base::EscapeHostText(text);
}

base::Error libraryFailure(std::string_view text) {
  std::string mapped = mapLibraryError(text);
  FailureKind kind = FailureKind::Other;
  // Whole-string comparison, so only the fixed wordings get a specific kind. For example, "Socket
  // closed" is mapped to "EOF" and becomes Closed, while an unrecognised text keeps its escaped
  // wording and the kind Other.
  if (mapped == "EOF") {
    kind = FailureKind::Closed;
  } else if (mapped == "connection reset by peer") {
    kind = FailureKind::Reset;
  } else if (mapped == "broken pipe") {
    kind = FailureKind::BrokenPipe;
  } else if (mapped == "i/o timeout") {
    kind = FailureKind::Timeout;
  } else if (mapped == "connection refused") {
    kind = FailureKind::Refused;
  }
  return kindError(kind, std::move(mapped));
}

namespace {

std::string howToAdd(std::string_view host, uint16_t port, std::string_view file) {
  // Numbered placeholders let host and port appear twice: {0} is the host, {1} the port and {2}
  // the file. The first command only prints the fingerprint; the second appends to the file, so
  // existing entries stay.
  return fmt::format(
      "check the host's key fingerprint (ssh-keyscan -p {1} {0} | ssh-keygen -lf -) against the host itself, "
      "then add it with: ssh-keyscan -p {1} {0} >> {2}",
      host, port, file);
}

}  // namespace

std::string unknownHostKeyMessage(std::string_view host, uint16_t port, std::string_view file) {
  return fmt::format("host key verification failed: no key for host {} port {} in {}; {}", host, port, file,
                     howToAdd(host, port, file));
}

// The phrase between port and file comes from kChangedKeyWords, which IsChangedHostKeyReason
// searches for; the fixed prefix is needed for that check too.
std::string changedHostKeyMessage(std::string_view host, uint16_t port, std::string_view file, size_t line) {
  // What to do about it is said once after the run (ChangedHostKeyAdvice):
  // a reinstalled fleet has hundreds of such hosts.
  return fmt::format(
      "host key verification failed: host {} port {} {} {} line {}, so the host may be impersonated", host,
      port, kChangedKeyWords, file, line);
}

std::string revokedHostKeyMessage(std::string_view host, std::string_view file, size_t line) {
  return fmt::format("host key verification failed: host key for {} is revoked ({} line {})", host, file,
                     line);
}

std::string certAuthorityMessage(std::string_view host, uint16_t port, std::string_view file, size_t line) {
  return fmt::format(
      "host key verification failed: host {} port {} is known only through the certificate authority in {} "
      "line {}, and host certificates are not supported; {}",
      host, port, file, line, howToAdd(host, port, file));
}

std::string missingKnownHostsMessage(std::string_view host, uint16_t port, std::string_view file) {
  // The directory is created before the file, with modes 700 and 600, because the append in the
  // last command needs the directory to exist. For /home/u/.ssh/known_hosts the directory is
  // /home/u/.ssh.
  return fmt::format(
      "host key verification failed: known hosts file {} does not exist for host {} port {}; create it "
      "(install -d -m 700 {} && install -m 600 /dev/null {}), then {}",
      file, host, port, std::filesystem::path(file).parent_path().string(), file, howToAdd(host, port, file));
}

base::Error hostKeyError(std::string message) { return kindError(FailureKind::HostKey, std::move(message)); }

}  // namespace orvane::ssh::internal

namespace orvane::ssh {

using internal::kChangedKeyWords;

std::string ChangedHostKeyAdvice(size_t hosts, std::string_view file) {
  // The parts in angle brackets are printed literally for the operator to fill in, since one text
  // covers all the hosts. Only the count and the file, used three times, are filled in here.
  return fmt::format(
      "{} presented a key that differs from the one in {}. Treat that as an attack until you know why. If "
      "the keys were changed on purpose (the hosts were reinstalled), remove each old entry (ssh-keygen -R "
      "'[<ip>]:<port>' -f {}), check each new key's fingerprint (ssh-keyscan -p <port> <ip> | ssh-keygen -lf "
      "-) "
      "against the host itself, then add it (ssh-keyscan -p <port> <ip> >> {})",
      hosts == 1 ? std::string("1 host") : fmt::format("{} hosts", hosts), file, file, file);
}

bool IsChangedHostKeyReason(std::string_view reason) {
  // Both phrases may stand anywhere in the reason, so text put in front of the message does no
  // harm. Requiring the prefix as well keeps out ChangedHostKeyAdvice, whose wording is "presented
  // a key".
  return reason.find(kChangedKeyWords) != std::string_view::npos &&
         reason.find("host key verification failed: ") != std::string_view::npos;
}

}  // namespace orvane::ssh
