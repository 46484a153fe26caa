#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "ssh/ssh.h"

namespace orvane::ssh {
namespace {

// A known_hosts file is a few lines per host; one of a megabyte is not one.
constexpr size_t kMaxKnownHostsBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next field of a line: the text up to a blank, with the blanks after it
// taken off the rest.
std::string_view nextField(std::string_view& rest) {
  size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  return field;
}

uint32_t readLength(std::string_view data) {
  return (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(data[2])} << 8) | uint32_t{static_cast<unsigned char>(data[3])};
}

// Whether `blob` is a key of `type` in the protocol's wire form: a run of
// length-prefixed fields, the first of them the type, that ends exactly at
// the end. A line cut short in its key fails here.
bool isKeyBlob(std::string_view blob, std::string_view type) {
  bool first = true;
  while (!blob.empty()) {
    if (blob.size() < 4) return false;
    const uint32_t len = readLength(blob);
    blob.remove_prefix(4);
    if (len > blob.size()) return false;
    if (first && blob.substr(0, len) != type) return false;
    first = false;
    blob.remove_prefix(len);
  }
  return !first;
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

// A hashed name, "|1|<salt>|<hash>": the HMAC-SHA1 of the name under the salt.
bool hashedMatch(std::string_view field, std::string_view name) {
  field.remove_prefix(3);
  const size_t bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = crypto::Base64Decode(field.substr(0, bar));
  auto hash = crypto::Base64Decode(field.substr(bar + 1));
  return salt && hash && crypto::HMACSHA1(*salt, name) == *hash;
}

// A comma-separated list of patterns matches when one of them does and no
// negated one ("!pattern") does.
bool patternsMatch(std::string_view patterns, const std::string& name) {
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

bool isHashed(std::string_view field) { return field.rfind("|1|", 0) == 0; }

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

KnownHosts KnownHosts::Parse(std::string_view text, std::string path) {
  KnownHosts known;
  known.path_ = std::move(path);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // CRLF and trailing blanks, as an editor on another system leaves them.
    while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;

    Entry entry;
    entry.line = number;
    std::string_view rest = line;
    if (rest.front() == '@') {
      const std::string_view marker = nextField(rest);
      if (marker == "@cert-authority") {
        entry.marker = Marker::CertAuthority;
      } else if (marker == "@revoked") {
        entry.marker = Marker::Revoked;
      } else {
        known.skipped_.push_back({number, "an unknown marker"});
        continue;
      }
    }
    entry.patterns = std::string(nextField(rest));
    const std::string_view type = nextField(rest);
    const std::string_view encoded = nextField(rest);
    auto blob = crypto::Base64Decode(encoded);
    if (entry.patterns.empty() || type.empty() || !blob || !isKeyBlob(*blob, type)) {
      known.skipped_.push_back({number, "not a host and a key"});
      continue;
    }
    entry.blob = std::move(*blob);
    known.entries_.push_back(std::move(entry));
  }
  return known;
}

bool KnownHosts::matches(const Entry& entry, const std::string& name) {
  return isHashed(entry.patterns) ? hashedMatch(entry.patterns, name) : patternsMatch(entry.patterns, name);
}

std::optional<size_t> KnownHosts::revokedLine(const std::string& name, std::string_view blob) const {
  for (const Entry& e : entries_) {
    if (e.marker == Marker::Revoked && e.blob == blob && matches(e, name)) return e.line;
  }
  return std::nullopt;
}

KnownHosts::Decision KnownHosts::Check(std::string_view host, uint16_t port, std::string_view blob) const {
  // A revoked key is refused whatever else the file says of it, whether its
  // line names this host or a pattern that covers it.
  const std::string name = LookupName(host, port);
  if (auto line = revokedLine(name, blob)) return {Verdict::Revoked, *line};
  std::optional<size_t> firstOwn, firstAuthority;
  for (const Entry& e : entries_) {
    if (e.marker == Marker::Revoked || !matches(e, name)) continue;
    if (e.marker == Marker::CertAuthority) {
      if (!firstAuthority) firstAuthority = e.line;
      continue;
    }
    if (e.blob == blob) return {Verdict::Known, e.line};
    if (!firstOwn) firstOwn = e.line;
  }
  if (firstOwn) return {Verdict::Changed, *firstOwn};
  if (firstAuthority) return {Verdict::CertAuthorityOnly, *firstAuthority};
  return {Verdict::Unknown, 0};
}

KnownHosts::Decision KnownHosts::Lookup(std::string_view host, uint16_t port) const {
  const std::string name = LookupName(host, port);
  std::optional<Decision> revoked;
  std::optional<size_t> firstAuthority;
  for (const Entry& e : entries_) {
    if (e.marker == Marker::Revoked || !matches(e, name)) continue;
    if (e.marker == Marker::CertAuthority) {
      if (!firstAuthority) firstAuthority = e.line;
      continue;
    }
    auto line = revokedLine(name, e.blob);
    if (!line) return {Verdict::Known, e.line};
    if (!revoked) revoked = Decision{Verdict::Revoked, *line};
  }
  if (revoked) return *revoked;
  if (firstAuthority) return {Verdict::CertAuthorityOnly, *firstAuthority};
  return {Verdict::Unknown, 0};
}

}  // namespace orvane::ssh
