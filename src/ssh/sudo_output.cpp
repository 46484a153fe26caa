#include "ssh/internal/sudo_output.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

// What sudo prints on a terminal: its refusal phrases, found as they
// arrive, and the echo of the password, taken out of what is kept.
namespace orvane::ssh::internal {

namespace {

// Shown in place of a password that the output holds for another reason than
// the echo; a fixed width gives nothing away about its length.
constexpr std::string_view kMask = "********";

}  // namespace

namespace {

// One step of a phrase, as its regular expression has it: a letter, ",?",
// "\s*", "\d" or "\d*" ("\d+" is the last two).
enum class Atom : uint8_t { Letter, OptionalComma, Blanks, Digit, Digits };

struct PhraseAtoms {
  std::vector<Atom> kind;
  std::string letter;  // the letter of each Letter atom, else 0
};

// White space as the C locale has it: blank, \t, \n, \v, \f, \r.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A phrase written with "_" for "\s*", "?" for ",?" and "#" for "\d+".
PhraseAtoms compile(std::string_view pattern) {
  PhraseAtoms p;
  auto add = [&p](Atom kind, char letter) {
    p.kind.push_back(kind);
    p.letter.push_back(letter);
  };
  for (char c : pattern) {
    switch (c) {
      case '_':
        add(Atom::Blanks, 0);
        break;
      case '?':
        add(Atom::OptionalComma, 0);
        break;
      case '#':
        add(Atom::Digit, 0);
        add(Atom::Digits, 0);
        break;
      default:
        add(Atom::Letter, c);
    }
  }
  return p;
}

const std::vector<PhraseAtoms>& phrases() {
  static const std::vector<PhraseAtoms> all = [] {
    std::vector<PhraseAtoms> out;
    for (std::string_view pattern :
         {"sorry?_try_again", "incorrect_password", "authentication_failure", "sudo:_a_password_is_required",
          "sudo:_#_incorrect_password_attempt", "access_denied", "permission_denied"}) {
      out.push_back(compile(pattern));
      // One bit per position in a 64-bit set, the end included.
      if (out.back().kind.size() >= 64) std::abort();
    }
    return out;
  }();
  return all;
}

bool skippable(Atom a) { return a == Atom::OptionalComma || a == Atom::Blanks || a == Atom::Digits; }

// Adds the positions reached by skipping atoms that may match nothing.
uint64_t closure(const PhraseAtoms& p, uint64_t set) {
  for (size_t i = 0; i < p.kind.size(); ++i) {
    if ((set >> i & 1) != 0 && skippable(p.kind[i])) set |= uint64_t{1} << (i + 1);
  }
  return set;
}

// The positions after reading `c` from the positions in `set`. Bit i is set
// when the first i atoms have matched the text read last.
uint64_t advance(const PhraseAtoms& p, uint64_t set, char c) {
  uint64_t next = 0;
  for (size_t i = 0; i < p.kind.size(); ++i) {
    if ((set >> i & 1) == 0) continue;
    switch (p.kind[i]) {
      case Atom::Letter:
        if (c == p.letter[i]) next |= uint64_t{1} << (i + 1);
        break;
      case Atom::OptionalComma:
        if (c == ',') next |= uint64_t{1} << (i + 1);
        break;
      case Atom::Blanks:
        if (isBlank(c)) next |= uint64_t{1} << i;
        break;
      case Atom::Digit:
        if (isDigit(c)) next |= uint64_t{1} << (i + 1);
        break;
      case Atom::Digits:
        if (isDigit(c)) next |= uint64_t{1} << i;
        break;
    }
  }
  return next;
}

}  // namespace

SudoFailureScanner::SudoFailureScanner() : states_(phrases().size(), 0) {}

// Every partial match of every phrase is followed at once, as a set of
// positions: a match may start at any byte, also inside a broken one
// ("authenticauthentication failure"), and each byte costs the same.
bool SudoFailureScanner::Feed(std::string_view more) {
  if (found_) return true;
  const auto& all = phrases();
  for (char raw : more) {
    const char c = lowerASCII(raw);
    for (size_t i = 0; i < all.size(); ++i) {
      const PhraseAtoms& p = all[i];
      // A new match may begin at this byte.
      const uint64_t from = closure(p, states_[i] | 1);
      states_[i] = closure(p, advance(p, from, c));
      if ((states_[i] >> p.kind.size() & 1) != 0) {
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
  // Built in one pass: replacing in place moves the rest of the text for
  // every occurrence.
  std::string masked;
  masked.reserve(out.size());
  size_t from = 0;
  for (size_t pos = out.find(password); pos != std::string::npos; pos = out.find(password, from)) {
    masked.append(out, from, pos - from).append(kMask);
    from = pos + password.size();
  }
  masked.append(out, from, std::string::npos);
  return masked;
}

}  // namespace orvane::ssh::internal
