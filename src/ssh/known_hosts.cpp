#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "ssh/internal/openssh_key.h"
#include "ssh/ssh.h"

// Every rule here is OpenSSH 9.2's (hostfile.c, match.c, sshkey.c), so that
// a line is trusted when, and only when, the ssh client trusts it.
namespace orvane::ssh {
namespace {

using internal::PublicKey;

// A known_hosts file is a few lines per host; one of a megabyte is not one.
constexpr size_t kMaxKnownHostsBytes = 1 << 20;
// A subpattern this long or longer makes its whole list match nothing.
constexpr size_t kMaxSubpattern = 1023;
// A hashed name's salt, and the length of its encoded salt at most.
constexpr size_t kSaltBytes = 20;
constexpr size_t kMaxEncodedSalt = 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

size_t skipBlanks(std::string_view line, size_t at) {
  while (at < line.size() && isBlank(line[at])) ++at;
  return at;
}

// The end of a field: the first blank, NUL or the end of the line.
size_t fieldEnd(std::string_view line, size_t at) {
  while (at < line.size() && !isBlank(line[at]) && line[at] != '\0') ++at;
  return at;
}

// OpenSSH's pattern match: "*" any run of characters, "?" any one.
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// match_pattern_list: the comma-separated subpatterns in order, each
// lowered; a negated one that matches ends it with no match, and a
// subpattern of kMaxSubpattern characters or more makes the whole list
// match nothing from where it stands.
bool patternsMatch(std::string_view patterns, const std::string& name) {
  bool positive = false;
  size_t i = 0;
  while (i < patterns.size()) {
    const bool negated = patterns[i] == '!';
    if (negated) ++i;
    std::string sub;
    while (i < patterns.size() && sub.size() < kMaxSubpattern && patterns[i] != ',') {
      sub += static_cast<char>(std::tolower(static_cast<unsigned char>(patterns[i])));
      ++i;
    }
    if (sub.size() >= kMaxSubpattern) return false;
    if (i < patterns.size() && patterns[i] == ',') ++i;
    if (wildcardMatch(name, sub)) {
      if (negated) return false;
      positive = true;
    }
  }
  return positive;
}

// The salt of a hashed name, "|1|SALT|HASH", as extract_salt takes it: any
// name that starts with "|" is one, and one whose salt is not 20 bytes of
// base64 makes its line no entry.
std::optional<std::string> hashSalt(std::string_view field) {
  if (field.rfind("|1|", 0) != 0) return std::nullopt;
  field.remove_prefix(3);
  const size_t bar = field.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > kMaxEncodedSalt) return std::nullopt;
  auto salt = internal::DecodeBase64(field.substr(0, bar));
  if (!salt || salt->size() != kSaltBytes) return std::nullopt;
  return salt;
}

// A hashed name matches when it is, character for character, what hashing
// the name under its salt writes.
bool hashedMatch(const KnownHosts::Entry& entry, const std::string& name) {
  return entry.patterns == "|1|" + crypto::Base64Encode(entry.salt) + "|" +
                               crypto::Base64Encode(crypto::HMACSHA1(entry.salt, name));
}

// Markers as check_markers reads them: each ends at the line's first space
// (or, without one, its first tab), and there is one at most.
std::optional<KnownHosts::Marker> readMarkers(std::string_view line, size_t& at, bool& bad) {
  std::optional<KnownHosts::Marker> marker;
  const std::string_view text = line.substr(0, line.find('\0'));
  while (at < text.size() && text[at] == '@') {
    size_t sp = text.find(' ', at);
    if (sp == std::string_view::npos) sp = text.find('\t', at);
    const std::string_view name =
        sp == std::string_view::npos ? std::string_view() : text.substr(at, sp - at);
    if (marker || name.size() < 2 || name.size() >= 32) {
      bad = true;
      return std::nullopt;
    }
    if (name == "@cert-authority") {
      marker = KnownHosts::Marker::CertAuthority;
    } else if (name == "@revoked") {
      marker = KnownHosts::Marker::Revoked;
    } else {
      bad = true;
      return std::nullopt;
    }
    at = skipBlanks(text, sp);
  }
  return marker;
}

// The key after the host field as sshkey_read reads it: the type name, a
// blank, the base64 of the wire form (up to a blank or NUL), of a key of
// that type.
std::optional<std::string> readKey(std::string_view line, size_t at, std::string& why) {
  std::string_view text = line.substr(at);
  text = text.substr(0, text.find('\0'));
  const size_t typeEnd = text.find_first_of(" \t");
  if (text.empty() || text.front() == '#') {
    why = "no key after the host";
    return std::nullopt;
  }
  if (typeEnd == std::string_view::npos) {
    why = "cut short in its key type";
    return std::nullopt;
  }
  auto type = internal::TypeOfLineName(text.substr(0, typeEnd));
  const size_t start = skipBlanks(text, typeEnd);
  if (!type || start == text.size()) {
    why = type ? "no key after its type" : "an unknown key type";
    return std::nullopt;
  }
  auto blob = internal::DecodeBase64(text.substr(start, text.find_first_of(" \t", start) - start));
  auto key = blob ? internal::ReadKeyBlob(*blob) : std::nullopt;
  if (!key || key->type.kind != type->kind || key->type.cert != type->cert ||
      key->type.curve != type->curve) {
    why = !blob ? "a key that is not base64" : "not a key of its type";
    return std::nullopt;
  }
  return blob;
}

std::optional<PublicKey> keyOf(std::string_view blob) { return internal::ReadKeyBlob(blob); }

// The lenient reading that a revocation gets besides ssh's: the line split
// at blanks (a NUL is a character like any other), the base64 decoded as
// OpenSSL's block decoder takes it, a hashed name under a salt of any
// length, and a pattern list with no bound on its items.
std::string_view nextBlankField(std::string_view& rest) {
  size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  return field;
}

bool lenientMatch(std::string_view patterns, const std::string& name) {
  if (patterns.rfind("|1|", 0) == 0) {
    std::string_view field = patterns.substr(3);
    const size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = crypto::Base64Decode(field.substr(0, bar));
    auto hash = crypto::Base64Decode(field.substr(bar + 1));
    return salt && hash && crypto::HMACSHA1(*salt, name) == *hash;
  }
  bool found = false;
  for (const std::string& raw : base::Split(std::string(patterns), ",")) {
    std::string_view pattern = raw;
    const bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (wildcardMatch(name, base::ToLower(pattern))) {
      if (negated) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace

std::string KnownHosts::LookupName(std::string_view host, uint16_t port) {
  const std::string lower = base::ToLower(host);
  return port == 22 ? lower : fmt::format("[{}]:{}", lower, port);
}

base::Result<KnownHosts> KnownHosts::Load(const std::string& path) {
  auto text = base::ReadFile(path, kMaxKnownHostsBytes);
  if (!text) return text.error();
  return Parse(*text, path);
}

std::optional<KnownHosts::Entry> KnownHosts::parseLine(std::string_view line, size_t number,
                                                       std::string& why) {
  size_t at = skipBlanks(line, 0);
  if (at == line.size() || line[at] == '\0' || line[at] == '#') return std::nullopt;
  bool badMarker = false;
  Entry entry;
  entry.line = number;
  entry.marker = readMarkers(line, at, badMarker).value_or(Marker::None);
  if (badMarker) {
    why = "an unknown or doubled marker";
    return lenientRevocation(line, number);
  }
  const size_t end = fieldEnd(line, at);
  entry.patterns = std::string(line.substr(at, end - at));
  if (!entry.patterns.empty() && entry.patterns.front() == '|') {
    auto salt = hashSalt(entry.patterns);
    if (!salt) {
      why = "a hashed name that is not |1|, 20 bytes of salt and the hash";
      return entry.marker == Marker::Revoked ? lenientRevocation(line, number) : std::nullopt;
    }
    entry.salt = std::move(*salt);
  }
  // The key starts after the character that ended the host field.
  auto blob = end < line.size() ? readKey(line, skipBlanks(line, end + 1), why) : std::nullopt;
  if (!blob) {
    if (why.empty()) why = "no key after the host";
    return entry.marker == Marker::Revoked ? lenientRevocation(line, number) : std::nullopt;
  }
  entry.blob = std::move(*blob);
  return entry;
}

std::optional<KnownHosts::Entry> KnownHosts::lenientRevocation(std::string_view line, size_t number) {
  while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  std::string_view rest = line;
  if (nextBlankField(rest) != "@revoked") return std::nullopt;
  Entry entry;
  entry.line = number;
  entry.marker = Marker::Revoked;
  entry.lenient = true;
  entry.patterns = std::string(nextBlankField(rest));
  const std::string_view type = nextBlankField(rest);
  auto blob = crypto::Base64Decode(nextBlankField(rest));
  if (!blob || entry.patterns.empty() || crypto::BlobType(*blob) != type || !keyOf(*blob))
    return std::nullopt;
  entry.blob = std::move(*blob);
  return entry;
}

KnownHosts KnownHosts::Parse(std::string_view text, std::string path) {
  KnownHosts known;
  known.path_ = std::move(path);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string why;
    auto entry = parseLine(line, number, why);
    // A revocation that only the lenient reading takes is applied, and
    // still named: ssh skips it.
    if ((!entry || entry->lenient) && !why.empty())
      known.skipped_.push_back({number, why, entry.has_value()});
    if (entry) known.entries_.push_back(std::move(*entry));
  }
  return known;
}

bool KnownHosts::namesExactly(const Entry& entry, const std::string& name) {
  if (!entry.salt.empty()) return hashedMatch(entry, name);
  for (const std::string& item : base::Split(entry.patterns, ",")) {
    if (base::ToLower(item) == name) return matches(entry, name);
  }
  return false;
}

bool KnownHosts::matches(const Entry& entry, const std::string& name) {
  if (entry.lenient) return false;
  return entry.salt.empty() ? patternsMatch(entry.patterns, name) : hashedMatch(entry, name);
}

std::optional<KnownHosts::Decision> KnownHosts::revocation(const std::string& name,
                                                           std::string_view blob) const {
  auto key = keyOf(blob);
  if (!key) return std::nullopt;
  std::optional<Decision> lenient;
  for (const Entry& e : entries_) {
    if (e.marker != Marker::Revoked) continue;
    // By value: a certificate's key, another spelling of the same key.
    auto revoked = keyOf(e.blob);
    if (!revoked || !internal::SamePublicKey(*key, *revoked)) continue;
    if (!e.lenient && matches(e, name)) return Decision{Verdict::Revoked, e.line, false};
    if (!lenient && lenientMatch(e.patterns, name)) lenient = Decision{Verdict::Revoked, e.line, true};
  }
  return lenient;
}

std::optional<size_t> KnownHosts::revokedLine(const std::string& name, std::string_view blob) const {
  auto d = revocation(name, blob);
  if (!d) return std::nullopt;
  return d->line;
}

KnownHosts::Decision KnownHosts::checkName(const std::string& name, std::string_view blob) const {
  // A revoked key is refused whatever else the file says of it, whether its
  // line names this host or a pattern that covers it.
  if (auto revoked = revocation(name, blob)) return *revoked;
  auto key = keyOf(blob);
  std::optional<size_t> firstOwn, firstAuthority;
  for (const Entry& e : entries_) {
    if (e.marker == Marker::Revoked || !matches(e, name)) continue;
    if (e.marker == Marker::CertAuthority) {
      if (!firstAuthority) firstAuthority = e.line;
      continue;
    }
    auto own = keyOf(e.blob);
    if (key && own && internal::SameKey(*key, *own)) return {Verdict::Known, e.line};
    if (!firstOwn) firstOwn = e.line;
  }
  if (firstOwn) return {Verdict::Changed, *firstOwn};
  if (firstAuthority) return {Verdict::CertAuthorityOnly, *firstAuthority};
  return {Verdict::Unknown, 0};
}

KnownHosts::Decision KnownHosts::Check(std::string_view host, uint16_t port, std::string_view blob) const {
  Decision decision = checkName(LookupName(host, port), blob);
  if (decision.verdict != Verdict::Unknown && decision.verdict != Verdict::CertAuthorityOnly) return decision;
  if (port == 22) return decision;
  // Off port 22, a file with no line for "[host]:port" is asked again for
  // the plain host, as ssh does ("checking without port identifier"); only
  // a match counts, a revocation there is one too.
  const Decision plain = checkName(LookupName(host, 22), blob);
  if (plain.verdict == Verdict::Known || plain.verdict == Verdict::Revoked) return plain;
  return decision;
}

KnownHosts::Decision KnownHosts::lookupName(const std::string& name) const {
  std::optional<Decision> revoked;
  std::optional<size_t> firstAuthority;
  for (const Entry& e : entries_) {
    if (!matches(e, name)) continue;
    if (e.marker == Marker::CertAuthority) {
      if (!firstAuthority) firstAuthority = e.line;
      continue;
    }
    if (e.marker == Marker::Revoked) {
      // A host whose only lines revoke a key by its own name has that key
      // revoked, not none; a wildcard's revocation says nothing of it.
      if (!revoked && namesExactly(e, name)) revoked = Decision{Verdict::Revoked, e.line};
      continue;
    }
    auto line = revokedLine(name, e.blob);
    if (!line) return {Verdict::Known, e.line};
    revoked = Decision{Verdict::Revoked, *line};
  }
  if (revoked) return *revoked;
  if (firstAuthority) return {Verdict::CertAuthorityOnly, *firstAuthority};
  return {Verdict::Unknown, 0};
}

KnownHosts::Decision KnownHosts::Lookup(std::string_view host, uint16_t port) const {
  Decision decision = lookupName(LookupName(host, port));
  if (port == 22 ||
      (decision.verdict != Verdict::Unknown && decision.verdict != Verdict::CertAuthorityOnly)) {
    return decision;
  }
  const Decision plain = lookupName(LookupName(host, 22));
  return plain.verdict == Verdict::Known || plain.verdict == Verdict::Revoked ? plain : decision;
}

std::string KnownHosts::HostKeyAlgorithms(std::string_view host, uint16_t port) const {
  // What the library offers by default, best first (no certificates: the
  // library never asks for them).
  static const std::vector<std::string> kDefault = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                                    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                                    "rsa-sha2-512",        "rsa-sha2-256"};
  const std::string name = LookupName(host, port);
  std::vector<std::string> known;
  for (const Entry& e : entries_) {
    if (e.marker != Marker::None || !matches(e, name) || revokedLine(name, e.blob)) continue;
    if (auto key = keyOf(e.blob)) {
      for (const std::string& alg : internal::AlgorithmsOf(key->type)) known.push_back(alg);
    }
  }
  // As ssh orders them: the algorithms of the keys the file holds for the
  // host first, each group in the default order.
  std::vector<std::string> first, last;
  for (const std::string& alg : kDefault) {
    (std::find(known.begin(), known.end(), alg) != known.end() ? first : last).push_back(alg);
  }
  first.insert(first.end(), last.begin(), last.end());
  return base::Join(first, ",");
}

}  // namespace orvane::ssh
