#include "ssh/internal/errors.h"

#include <array>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"

namespace orvane::ssh::internal {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Shown in place of a password that the output holds for another reason than
// the echo; a fixed width gives nothing away about its length.
constexpr std::string_view kMask = "********";

}  // namespace

namespace {

// One identity per kind: an error of a kind has its kind's value as a cause.
const base::Error& kindMark(FailureKind kind) {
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
      base::Error("other"),
  };
  static_assert(std::size(kMarks) == static_cast<size_t>(FailureKind::Other) + 1);
  return kMarks[static_cast<size_t>(kind)];
}

// In the order of the enumeration, which indexes the marks.
constexpr FailureKind kAllKinds[] = {
    FailureKind::Authentication,
    FailureKind::Refused,
    FailureKind::Timeout,
    FailureKind::NoIdentification,
    FailureKind::NoRoute,
    FailureKind::NetworkUnreachable,
    FailureKind::Closed,
    FailureKind::Reset,
    FailureKind::BrokenPipe,
    FailureKind::HostKey,
    FailureKind::Unreachable,
    FailureKind::Other,
};

constexpr std::string_view kAuthFailed = "authentication failed: check credentials or key";
constexpr std::string_view kRefused = "connection refused: host may be down or SSH service not running";
constexpr std::string_view kTimedOut = "connection timeout: host unreachable";
constexpr std::string_view kNoRoute = "no route to host: check network connectivity";
constexpr std::string_view kNetUnreachable = "network unreachable";

// The classification by text, for errors that carry no kind.
std::optional<FailureKind> kindFromText(std::string_view message) {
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

base::Error kindError(FailureKind kind, std::string message) {
  return base::Error(std::move(message), kindMark(kind));
}

namespace {

// The error in the chain that carries a kind: the one made by kindError.
base::Error kindedError(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    const std::optional<base::Error> mark = e->cause();
    if (!mark) break;
    for (FailureKind kind : kAllKinds) {
      if (mark->SameAs(kindMark(kind))) return *e;
    }
  }
  return err;
}

}  // namespace

std::optional<FailureKind> kindOf(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    for (FailureKind kind : kAllKinds) {
      if (e->SameAs(kindMark(kind))) return kind;
    }
  }
  return std::nullopt;
}

base::Status simplifyError(const base::Status& err) {
  if (!err) {
    return std::nullopt;
  }
  std::optional<FailureKind> kind = kindOf(*err);
  if (!kind) {
    kind = kindFromText(err->message());
  }
  // The fixed texts keep a kind, so that a rewritten error is still
  // classified as what it was.
  switch (kind.value_or(FailureKind::Other)) {
    case FailureKind::Authentication:
      return kindError(FailureKind::Authentication, std::string(kAuthFailed));
    case FailureKind::Refused:
      return kindError(FailureKind::Refused, std::string(kRefused));
    case FailureKind::Timeout:
      return kindError(FailureKind::Unreachable, std::string(kTimedOut));
    case FailureKind::NoIdentification:
      // The message is already the operator's, and holds the bound.
      return kindedError(*err);
    case FailureKind::NoRoute:
      return kindError(FailureKind::NoRoute, std::string(kNoRoute));
    case FailureKind::NetworkUnreachable:
      return kindError(FailureKind::Unreachable, std::string(kNetUnreachable));
    default:
      return base::Wrap("connection failed", *err);
  }
}

bool isConnectionError(const base::Status& err) {
  if (!err) {
    return false;
  }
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
  const std::string text = base::ToLower(err->message());
  for (std::string_view marker : kMarkers) {
    if (contains(text, marker)) {
      return true;
    }
  }
  return false;
}

bool isAuthenticationError(const base::Error& err) {
  const base::Status simplified = simplifyError(err);
  return simplified && kindOf(*simplified) == FailureKind::Authentication;
}

bool isHostKeyError(const base::Error& err) { return kindOf(err) == FailureKind::HostKey; }

bool isNoIdentificationError(const base::Error& err) {
  return kindOf(err) == FailureKind::NoIdentification;
}

base::Error noIdentificationError(std::chrono::seconds bound) {
  return kindError(FailureKind::NoIdentification,
                   fmt::format("connection timeout: no SSH identification line within {} s", bound.count()));
}

namespace {

// One step of a phrase: a word, an optional comma, white space (possibly
// none) or at least one digit.
struct Element {
  enum Kind : uint8_t { Word, OptionalComma, Spaces, Digits };
  Kind kind;
  std::string_view word;
};

using Phrase = std::vector<Element>;

const std::vector<Phrase>& phrases() {
  using E = Element;
  static const std::vector<Phrase> all = {
      {{E::Word, "sorry"},
       {E::OptionalComma, ""},
       {E::Spaces, ""},
       {E::Word, "try"},
       {E::Spaces, ""},
       {E::Word, "again"}},
      {{E::Word, "incorrect"}, {E::Spaces, ""}, {E::Word, "password"}},
      {{E::Word, "authentication"}, {E::Spaces, ""}, {E::Word, "failure"}},
      {{E::Word, "sudo:"},
       {E::Spaces, ""},
       {E::Word, "a"},
       {E::Spaces, ""},
       {E::Word, "password"},
       {E::Spaces, ""},
       {E::Word, "is"},
       {E::Spaces, ""},
       {E::Word, "required"}},
      {{E::Word, "sudo:"},
       {E::Spaces, ""},
       {E::Digits, ""},
       {E::Spaces, ""},
       {E::Word, "incorrect"},
       {E::Spaces, ""},
       {E::Word, "password"},
       {E::Spaces, ""},
       {E::Word, "attempt"}},
      {{E::Word, "access"}, {E::Spaces, ""}, {E::Word, "denied"}},
      {{E::Word, "permission"}, {E::Spaces, ""}, {E::Word, "denied"}},
  };
  return all;
}

// White space as the C locale has it: blank, \t, \n, \v, \f, \r.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Advances one phrase's partial match by the byte `c`; true when the phrase
// is complete. A byte that breaks a partial match is tried again as the
// first byte of a new one. No later start inside the broken part can match:
// no phrase's first word occurs in the phrase again after its start, so
// starting over at the breaking byte finds every match a search from each
// position would.
bool step(const Phrase& phrase, SudoFailureScanner::State& st, char c) {
  for (;;) {
    const Element& e = phrase[st.element];
    const bool atStart = st.element == 0 && st.offset == 0;
    auto advance = [&] {
      ++st.element;
      st.offset = 0;
    };
    switch (e.kind) {
      case Element::Word:
        if (c == e.word[st.offset]) {
          if (++st.offset == e.word.size()) {
            advance();
            if (st.element == phrase.size()) {
              st = {};
              return true;
            }
          }
          return false;
        }
        break;
      case Element::OptionalComma:
        advance();
        if (c == ',') return false;
        continue;
      case Element::Spaces:
        if (isBlank(c)) return false;
        advance();
        continue;
      case Element::Digits:
        if (isDigit(c)) {
          st.offset = 1;
          return false;
        }
        if (st.offset == 1) {
          advance();
          continue;
        }
        break;
    }
    // The byte breaks the partial match.
    st = {};
    if (atStart) return false;
  }
}

}  // namespace

SudoFailureScanner::SudoFailureScanner() : states_(phrases().size()) {}

bool SudoFailureScanner::Feed(std::string_view more) {
  if (found_) return true;
  const auto& all = phrases();
  for (char raw : more) {
    const char c = lowerASCII(raw);
    for (size_t i = 0; i < all.size(); ++i) {
      if (step(all[i], states_[i], c)) {
        found_ = true;
        return true;
      }
    }
  }
  return false;
}

bool matchesSudoFailure(std::string_view text) {
  SudoFailureScanner scanner;
  return scanner.Feed(text);
}

std::string echoedForm(std::string_view password) {
  std::string typed(password);
  typed += '\n';
  std::string echo;
  for (char c : typed) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      // Input CR becomes LF, and an echoed LF is written as CR LF.
      echo += "\r\n";
    } else if (byte < 0x20 && c != '\t') {
      // Control characters echo as ^X.
      echo += '^';
      echo += static_cast<char>(byte + 0x40);
    } else {
      echo += c;
    }
  }
  return echo;
}

std::string removeEcho(std::string_view output, std::string_view password) {
  std::string out(output);
  if (password.empty()) {
    return out;
  }
  // The terminal echoes what we write at most once; drop that line.
  const std::string echo = echoedForm(password);
  if (size_t pos = out.find(echo); pos != std::string::npos) {
    out.erase(pos, echo.size());
  } else if (std::string_view(out).ends_with(password)) {
    // The echo of the line feed may not have been captured.
    out.erase(out.size() - password.size());
  }
  for (size_t pos = out.find(password); pos != std::string::npos;
       pos = out.find(password, pos + kMask.size())) {
    out.replace(pos, password.size(), kMask);
  }
  return out;
}

std::string mapLibraryError(std::string_view text) {
  const std::string lower = base::ToLower(text);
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

std::string changedHostKeyMessage(std::string_view host, uint16_t port, std::string_view file) {
  return fmt::format(
      "host key verification failed: host {0} port {1} presents a key that differs from the one in {2}, "
      "so the host may be impersonated; if its key was changed on purpose, remove the old entry "
      "(ssh-keygen -R '{4}' -f {2}), {3}",
      host, port, file, howToAdd(host, port, file),
      port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port));
}

std::string missingKnownHostsMessage(std::string_view host, uint16_t port, std::string_view file) {
  return fmt::format(
      "host key verification failed: known hosts file {} does not exist for host {} port {}; {}", file, host,
      port, howToAdd(host, port, file));
}

base::Error hostKeyError(std::string message) { return kindError(FailureKind::HostKey, std::move(message)); }

}  // namespace orvane::ssh::internal
