/*
 * Turns the text of a YAML inventory into a Configuration with one settled entry per host address.
 * Decoding comes first: DecodeConfigFile checks the document, resolves merge keys and passes each
 * key to a decoder that fills a ConfigFile, stopping at the first error. Expand then copies the
 * file-wide settings, turns include and exclude entries into octet boxes, applies an optional
 * limit, and builds the hosts with the file's defaults filled in. An entry whose range cannot be
 * parsed does not stop it but is recorded in EntryErrors. The Configuration methods at the end
 * answer lookups on the result.
 */
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/home.h"
#include "base/host_text.h"
#include "base/text.h"
#include "config/internal/ranges.h"

namespace orvane::config {

using namespace internal;
namespace {

// yaml-cpp counts lines from 0, the messages from 1.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

// The line named is the key's, also when the fault lies in a value that starts further down.
base::Error decodeError(const YAML::Node& key, std::string_view what) {
  return base::Error(fmt::format("yaml: line {}: {}", lineOf(key), what));
}

// A key given twice in one mapping is refused: the later one would silently
// win, and a second "excludes:" would drop the hosts the first one spares.
base::Status checkUniqueKeys(const YAML::Node& mapping) {
  // Callers run this on the mapping as written, before resolveMerges, which lets just one of two
  // equal keys through and would hide the repeat. Two "<<" keys count as a repeat too; several
  // sources belong in one list.
  std::unordered_map<std::string, int> seen;  // key, its first line
  for (const auto& kv : mapping) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    auto [it, fresh] = seen.emplace(key, lineOf(kv.first));
    if (!fresh) {
      return base::Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                     lineOf(kv.first), key, it->second));
    }
  }
  return std::nullopt;
}

// The tag as written: "!!binary" for the standard ones.
std::string shownTag(const std::string& tag) {
  constexpr std::string_view kStandard = "tag:yaml.org,2002:";
  if (tag.starts_with(kStandard)) return "!!" + tag.substr(kStandard.size());
  return base::EscapeHostText(tag);
}

// A value whose tag asks for a type the schema has no use for (!!binary,
// !!set, an application's own tag) is refused: read as plain text it would
// not be what the operator wrote. `kinds` are the standard tags that fit.
base::Status checkTag(const YAML::Node& key, const YAML::Node& value,
                      std::initializer_list<std::string_view> kinds) {
  const std::string& tag = value.Tag();
  // "?" is a plain node's and "!" a quoted scalar's.
  if (tag.empty() || tag == "?" || tag == "!") return std::nullopt;
  // An explicit tag passes when the caller lists it. decodeInteger lists "str", so ssh_port: !!str
  // 22 is still read as 22.
  for (std::string_view kind : kinds) {
    if (tag == fmt::format("tag:yaml.org,2002:{}", kind)) return std::nullopt;
  }
  return decodeError(key, fmt::format("{}: the tag {} is not supported; write the value without it",
                                      key.Scalar(), shownTag(tag)));
}

// How deep merge keys may draw on mappings that have merge keys themselves.
constexpr int kMaxMergeDepth = 8;

// A plain "<<"; a quoted one is an ordinary key.
bool isMergeKey(const YAML::Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

// The mapping with its merge keys ("<<: *defaults", "<<: [*a, *b]")
// resolved: a key of the mapping itself wins over a merged one, and an
// earlier merged mapping over a later one.
base::Result<YAML::Node> resolveMerges(const YAML::Node& mapping, int depth = 0) {
  const auto merge =
      std::find_if(mapping.begin(), mapping.end(), [](const auto& kv) { return isMergeKey(kv.first); });
  // With no merge key the node itself is returned, not a copy.
  if (merge == mapping.end()) return mapping;
  // The test comes after the search for a merge key, so a chain of eight mappings with merge keys
  // (depths 0 to 7) resolves, and a ninth is refused. It also ends the recursion when a mapping
  // merges itself through its own anchor.
  if (depth >= kMaxMergeDepth) return decodeError(merge->first, "merge keys nested too deep");
  YAML::Node out(YAML::NodeType::Map);
  std::set<std::string> have;
  auto add = [&](const YAML::Node& key, const YAML::Node& value) {
    // The first arrival of a key wins, so the order of the add calls is the precedence.
    // force_insert does not look for an equal key; the set has done that already.
    if (!key.IsScalar() || have.insert(key.Scalar()).second) out.force_insert(key, value);
  };
  // Sources wait here until the mapping's own keys are all in, because "<<" usually stands above
  // the keys that override it: "<<" bringing ssh_port 22, followed by ssh_port: 2222, must give
  // 2222.
  std::vector<YAML::Node> sources;
  for (const auto& kv : mapping) {
    if (!isMergeKey(kv.first)) {
      add(kv.first, kv.second);
      continue;
    }
    const YAML::Node& value = kv.second;
    if (value.IsMap()) {
      sources.push_back(value);
    } else if (value.IsSequence() &&
               std::all_of(value.begin(), value.end(), [](const YAML::Node& n) { return n.IsMap(); })) {
      for (const auto& item : value) sources.push_back(item);
    } else {
      return decodeError(kv.first, "merge key \"<<\" needs a mapping or a list of mappings");
    }
  }
  for (const YAML::Node& source : sources) {
    // Each source is resolved before its keys are added, so that its own keys win over those it
    // merges in turn.
    auto resolved = resolveMerges(source, depth + 1);
    if (!resolved) return resolved.error();
    for (const auto& kv : *resolved) add(kv.first, kv.second);
  }
  return out;
}

// A text value; null leaves it unset.
base::Status decodeText(const YAML::Node& key, const YAML::Node& value, std::string& out) {
  if (auto err = checkTag(key, value, {"str", "null"}); err) return err;
  if (value.IsNull()) {
    // Null and a quoted empty text end alike here. A caller that must tell them apart looks at the
    // node itself, as decodeEntry does for ssh_bastion.
    out.clear();
    return std::nullopt;
  }
  if (!value.IsScalar()) return decodeError(key, fmt::format("{}: expected a text value", key.Scalar()));
  out = value.Scalar();
  return std::nullopt;
}

// A whole number within [min, max], optionally after a "+"; null gives
// `fallback`. `what` names the expected value in the message ("a port number
// (0-65535)").
base::Status decodeInteger(const YAML::Node& key, const YAML::Node& value, int64_t min, int64_t max,
                           std::string_view what, int64_t fallback, int64_t& out) {
  if (auto err = checkTag(key, value, {"int", "str", "null"}); err) return err;
  if (value.IsNull()) {
    out = fallback;
    return std::nullopt;
  }
  auto bad = [&] {
    return decodeError(
        key, fmt::format("{}: cannot use {} as {}", key.Scalar(),
                         value.IsScalar() ? value.Scalar() : std::string("a non-scalar value"), what));
  };
  if (!value.IsScalar()) return bad();
  std::string_view s = value.Scalar();
  // from_chars reads a minus sign but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "22x" is refused because reading stops at the x, and
  // "0x16" because it stops after the 0. A number too large for int64_t comes back as an error in
  // ec. `out` is written only after all the checks pass.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < min || v > max) return bad();
  out = v;
  return std::nullopt;
}

// Null and 0 both store 0, which applyDefaults and globals take as "not given". The range check in
// decodeInteger makes the narrowing cast lossless.
base::Status decodePort(const YAML::Node& key, const YAML::Node& value, uint16_t& out) {
  int64_t port = 0;
  auto err = decodeInteger(key, value, 0, 65535, "a port number (0-65535)", 0, port);
  if (!err) out = static_cast<uint16_t>(port);
  return err;
}

// The bounds are those of int64_t itself, so what is refused is text that is no whole number or
// does not fit; a negative number passes.
base::Status decodeSeconds(const YAML::Node& key, const YAML::Node& value, int64_t fallback, int64_t& out) {
  return decodeInteger(key, value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       "a number of seconds", fallback, out);
}

// Whole seconds within [min, max]; null leaves the default.
base::Status decodeBoundedSeconds(const YAML::Node& key, const YAML::Node& value, int64_t min, int64_t max,
                                  int64_t fallback, int64_t& out) {
  return decodeInteger(key, value, min, max, fmt::format("whole seconds from {} to {}", min, max), fallback,
                       out);
}

// The keys each place of the document knows.
constexpr std::array<std::string_view, 8> kSharedKeys = {"ssh_user",  "ssh_password", "ssh_port", "ssh_key",
                                                         "ssh_agent", "tls_ca",       "tls_crt",  "tls_key"};
// The lists serve the spelling hints in unknownKey; the decoders compare the names themselves. A
// new key therefore needs both a branch and a list entry. With the entry alone it would be refused
// with itself as the suggestion, and with the branch alone its misspellings could slip through as
// warnings.
constexpr std::array<std::string_view, 7> kTopOnlyKeys = {
    "api_port", "operation_timeout", "ssh_known_hosts", "ssh_connect_timeout",
    "hosts",    "ssh_bastions",      "ssh_bastion"};
constexpr std::array<std::string_view, 3> kEntryOnlyKeys = {"ip", "api_port", "ssh_bastion"};
constexpr std::array<std::string_view, 7> kBastionKeys = {
    "host", "ssh_port", "ssh_user", "ssh_password", "ssh_key", "ssh_agent", "ssh_known_hosts"};
constexpr std::array<std::string_view, 2> kHostsKeys = {"includes", "excludes"};

// The key as the schema would spell it: lower case, "_" for "-".
std::string normalisedKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The known key that `key` most likely misspells: the same ignoring case or
// with "-" for "_", or within two edits of a key of six letters or more
// (one edit of a shorter key).
std::optional<std::string_view> likelyMeant(std::string_view key,
                                            std::initializer_list<std::span<const std::string_view>> known) {
  const std::string norm = normalisedKey(key);
  std::optional<std::string_view> best;
  size_t bestDistance = 0;
  for (const auto& keys : known) {
    for (std::string_view k : keys) {
      // "exclude" is one edit from "excludes" and is caught. For "ip" just one edit is allowed,
      // since two would match any other two-letter key.
      const size_t allowed = k.size() >= 6 ? 2 : 1;
      const size_t distance = base::EditDistance(norm, k, allowed);
      // A later key has to be strictly closer, so on a tie the one listed first stays.
      if (distance > allowed || (best && distance >= bestDistance)) continue;
      best = k;
      bestDistance = distance;
    }
  }
  return best;
}

// A key the schema does not know at this place: refused when it is a likely
// typo of a key that belongs here, else kept as a warning.
base::Status unknownKey(const YAML::Node& key, std::initializer_list<std::span<const std::string_view>> known,
                        std::vector<UnknownKey>& unknown) {
  // Only the keys of this place are compared. A misspelt "excludes" has to stop the decoding,
  // because with a mere warning its hosts would stay in the run.
  if (auto meant = likelyMeant(key.Scalar(), known); meant) {
    return decodeError(key, fmt::format("unknown key \"{}\" (did you mean \"{}\"?)",
                                        base::EscapeHostText(key.Scalar()), *meant));
  }
  unknown.push_back({lineOf(key), key.Scalar()});
  return std::nullopt;
}

// ssh_agent: true, false, or the agent's socket; null leaves it unset.
base::Status decodeAgent(const YAML::Node& key, const YAML::Node& value, std::optional<std::string>& out) {
  if (auto err = checkTag(key, value, {"bool", "str", "null"}); err) return err;
  if (value.IsNull()) {
    out.reset();
    return std::nullopt;
  }
  // A list or a mapping becomes the empty text here and so ends in the error branch below, as a
  // quoted empty string does.
  const std::string text = value.IsScalar() ? value.Scalar() : std::string();
  if (text == "true" || text == "True" || text == "TRUE") {
    out = std::string(kAgentOfEnvironment);
  } else if (text == "false" || text == "False" || text == "FALSE") {
    // Set but empty means no agent, which is different from unset: applyDefaults fills in the
    // file's value only when the entry's is unset, so a host can turn off an agent that the top
    // level turns on.
    out = std::string();
  } else if (!text.empty()) {
    out = text;
  } else {
    return decodeError(key, "ssh_agent: expected true, false, or the path of the agent's socket");
  }
  return std::nullopt;
}

// The keys shared by the top level and the host entries. Returns true when
// the key was one of them.
bool decodeShared(const YAML::Node& key, const YAML::Node& value, SSHConfig& ssh, TLSConfig& tls,
                  base::Status& status) {
  // The return value tells only whether the key is known. A known key with a bad value also
  // returns true and leaves its error in `status`, so the caller must check that afterwards.
  const std::string& k = key.Scalar();
  if (k == "ssh_user") {
    status = decodeText(key, value, ssh.SSHUser);
  } else if (k == "ssh_password") {
    status = decodeText(key, value, ssh.SSHPassword);
  } else if (k == "ssh_port") {
    status = decodePort(key, value, ssh.SSHPort);
  } else if (k == "ssh_key") {
    status = decodeText(key, value, ssh.SSHKey);
  } else if (k == "ssh_agent") {
    status = decodeAgent(key, value, ssh.SSHAgent);
  } else if (k == "tls_ca") {
    status = decodeText(key, value, tls.TLSCa);
  } else if (k == "tls_crt") {
    status = decodeText(key, value, tls.TLSCrt);
  } else if (k == "tls_key") {
    status = decodeText(key, value, tls.TLSKey);
  } else {
    return false;
  }
  return true;
}

// Fills one item of includes or excludes. The ip text is stored as it stands; entryBoxes judges it
// later, so a bad range is no decoding error.
base::Status decodeEntry(const YAML::Node& item, InventoryHost& host, std::vector<UnknownKey>& unknown) {
  if (!item.IsMap())
    return base::Error(fmt::format("yaml: line {}: a host entry must be a mapping", lineOf(item)));
  if (auto err = checkUniqueKeys(item); err) return err;
  auto node = resolveMerges(item);
  if (!node) return node.error();
  for (const auto& kv : *node) {
    const YAML::Node& key = kv.first;
    const YAML::Node& value = kv.second;
    if (!key.IsScalar()) continue;
    base::Status status;
    // The host is passed twice because it is both the SSHConfig and the TLSConfig to fill.
    if (decodeShared(key, value, host, host, status)) {
      // handled
    } else if (key.Scalar() == "ip") {
      status = decodeText(key, value, host.IP);
    } else if (key.Scalar() == "api_port") {
      status = decodePort(key, value, host.APIPort);
    } else if (key.Scalar() == "ssh_bastion") {
      std::string name;
      status = decodeText(key, value, name);
      // Null leaves the bastion unset, and the host then takes the top-level one. A quoted empty
      // text sets an empty name, which applyDefaults keeps and UsedBastions skips: that host is
      // reached directly even when the file has a default bastion.
      if (!value.IsNull()) host.SSHBastion = std::move(name);
    } else {
      status = unknownKey(key, {kSharedKeys, kEntryOnlyKeys}, unknown);
    }
    if (status) return status;
  }
  return std::nullopt;
}

// `lines`, when given, receives each entry's file line.
base::Status decodeEntries(const YAML::Node& key, const YAML::Node& value, std::vector<InventoryHost>& out,
                           std::vector<int>* lines, std::vector<UnknownKey>& unknown) {
  out.clear();
  if (lines != nullptr) lines->clear();
  if (value.IsNull()) return std::nullopt;
  if (auto err = checkTag(key, value, {"seq"}); err) return err;
  if (!value.IsSequence())
    return decodeError(key, fmt::format("{}: expected a list of host entries", key.Scalar()));
  for (const auto& item : value) {
    InventoryHost host;
    if (auto err = decodeEntry(item, host, unknown); err) return err;
    out.push_back(std::move(host));
    // Both vectors grow together, so lines[i] belongs to out[i]. addHosts depends on that to name
    // the entries of an overlap.
    if (lines != nullptr) lines->push_back(lineOf(item));
  }
  return std::nullopt;
}

// A name that messages and reports can show as it is.
bool isPlainName(std::string_view name) {
  // The cast is needed because isalnum is undefined for the negative values a char can hold.
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// Unlike ssh_bastions as a whole, a single bastion may not be null: a name with nothing under it
// fails the mapping test. Whether host or ssh_user is present is not checked here.
base::Status decodeBastion(const YAML::Node& name, const YAML::Node& value, BastionConfig& bastion,
                           std::vector<UnknownKey>& unknown) {
  if (auto err = checkTag(name, value, {"map"}); err) return err;
  if (!value.IsMap()) {
    return decodeError(name,
                       fmt::format("ssh_bastions: {}: expected a mapping with host, ssh_user and a key or "
                                   "password",
                                   base::EscapeHostText(name.Scalar())));
  }
  if (auto err = checkUniqueKeys(value); err) return err;
  auto node = resolveMerges(value);
  if (!node) return node.error();
  bastion.Line = lineOf(name);
  for (const auto& kv : *node) {
    const YAML::Node& key = kv.first;
    if (!key.IsScalar()) continue;
    const std::string& k = key.Scalar();
    base::Status status;
    if (k == "host") {
      status = decodeText(key, kv.second, bastion.Host);
    } else if (k == "ssh_port") {
      status = decodePort(key, kv.second, bastion.SSHPort);
    } else if (k == "ssh_user") {
      status = decodeText(key, kv.second, bastion.SSHUser);
    } else if (k == "ssh_password") {
      status = decodeText(key, kv.second, bastion.SSHPassword);
    } else if (k == "ssh_key") {
      status = decodeText(key, kv.second, bastion.SSHKey);
    } else if (k == "ssh_agent") {
      status = decodeAgent(key, kv.second, bastion.SSHAgent);
    } else if (k == "ssh_known_hosts") {
      status = decodeText(key, kv.second, bastion.SSHKnownHosts);
    } else {
      status = unknownKey(key, {kBastionKeys}, unknown);
    }
    if (status) return status;
  }
  return std::nullopt;
}

// The mapping's keys are the bastion names themselves, so they are held to isPlainName instead of
// to a list of known keys. Null gives an empty map.
base::Status decodeBastions(const YAML::Node& key, const YAML::Node& value, BastionMap& bastions,
                            std::vector<UnknownKey>& unknown) {
  bastions.clear();
  if (value.IsNull()) return std::nullopt;
  if (auto err = checkTag(key, value, {"map"}); err) return err;
  if (!value.IsMap()) return decodeError(key, "ssh_bastions: expected a mapping of bastion names");
  if (auto err = checkUniqueKeys(value); err) return err;
  auto all = resolveMerges(value);
  if (!all) return all.error();
  for (const auto& kv : *all) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    if (!isPlainName(name)) {
      return decodeError(kv.first,
                         fmt::format("ssh_bastions: the name \"{}\" must be 1 to 64 letters, digits, "
                                     "\"-\", \"_\" or \".\"",
                                     base::EscapeHostText(name)));
    }
    BastionConfig bastion;
    if (auto err = decodeBastion(kv.first, kv.second, bastion, unknown); err) return err;
    // The name cannot be taken already: checkUniqueKeys refused repeats, and resolveMerges lets
    // each scalar key through once.
    bastions.emplace(name, std::move(bastion));
  }
  return std::nullopt;
}

// Starts from an empty HostsConfig, so a null value or an absent list means no entries.
base::Status decodeHosts(const YAML::Node& key, const YAML::Node& value, HostsConfig& hosts,
                         std::vector<UnknownKey>& unknown) {
  hosts = HostsConfig{};
  if (value.IsNull()) return std::nullopt;
  if (auto err = checkTag(key, value, {"map"}); err) return err;
  if (!value.IsMap()) return decodeError(key, "hosts: expected a mapping with includes and excludes");
  if (auto err = checkUniqueKeys(value); err) return err;
  auto hostsMap = resolveMerges(value);
  if (!hostsMap) return hostsMap.error();
  for (const auto& kv : *hostsMap) {
    if (!kv.first.IsScalar()) continue;
    base::Status status;
    if (kv.first.Scalar() == "includes") {
      status = decodeEntries(kv.first, kv.second, hosts.Includes, &hosts.IncludeLines, unknown);
    } else if (kv.first.Scalar() == "excludes") {
      // No lines are kept for excludes, as overlaps are reported between includes only.
      status = decodeEntries(kv.first, kv.second, hosts.Excludes, nullptr, unknown);
    } else {
      status = unknownKey(kv.first, {kHostsKeys}, unknown);
    }
    if (status) return status;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// One top-level key and its value into `file`.
base::Status decodeTopKey(const YAML::Node& key, const YAML::Node& value, ConfigFile& file) {
  base::Status status;
  const std::string& k = key.Scalar();
  if (decodeShared(key, value, file, file, status)) {
    // handled
  } else if (k == "api_port") {
    status = decodePort(key, value, file.APIPort);
  } else if (k == "operation_timeout") {
    status = decodeSeconds(key, value, kDefaultOperationTimeout, file.OperationTimeout);
    // "operation_timeout:" without a value takes the default and counts as not given, so later
    // code can tell a default from the same number written out.
    file.OperationTimeoutGiven = !value.IsNull();
  } else if (k == "ssh_known_hosts") {
    status = decodeText(key, value, file.SSHKnownHosts);
  } else if (k == "ssh_connect_timeout") {
    status = decodeBoundedSeconds(key, value, kMinSSHConnectTimeout, kMaxSSHConnectTimeout,
                                  kDefaultSSHConnectTimeout, file.SSHConnectTimeout);
  } else if (k == "hosts") {
    status = decodeHosts(key, value, file.Hosts, file.UnknownKeys);
  } else if (k == "ssh_bastions") {
    status = decodeBastions(key, value, file.SSHBastions, file.UnknownKeys);
  } else if (k == "ssh_bastion") {
    status = decodeText(key, value, file.SSHBastion);
  } else {
    status = unknownKey(key, {kSharedKeys, kTopOnlyKeys}, file.UnknownKeys);
  }
  return status;
}

// The file's one document. A second one ("---" and more) is refused: the
// hosts in it would not run, and nothing would say so.
base::Result<YAML::Node> loadDocument(std::string_view yaml) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(yaml));
    for (size_t i = 1; i < documents.size(); ++i) {
      // An empty extra document, such as a closing "---" can leave, hides no hosts and is let
      // through.
      if (documents[i].IsNull()) continue;
      return base::Error(
          fmt::format("yaml: line {}: a second document begins here; the inventory must be one document",
                      std::max(documents[i].Mark().line, 0) + 1));
    }
    return documents.empty() ? YAML::Node() : documents.front();
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this is "bad file". Its position is the
    // scanner's, which may be past the last line.
    int lines = static_cast<int>(std::count(yaml.begin(), yaml.end(), '\n'));
    if (!yaml.empty() && yaml.back() != '\n') ++lines;
    return base::Error(
        fmt::format("yaml: line {}: nesting too deep", std::clamp(e.mark.line + 1, 1, std::max(lines, 1))));
  } catch (const YAML::Exception& e) {
    // DeepRecursion is itself a YAML::Exception, so its handler has to stand before this one.
    return base::Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

}  // namespace

// Decodes only: ranges stay text, "~" stays in the paths, and hosts do not have their defaults
// yet; Expand does all that. An empty or null document is not an error but gives a ConfigFile with
// its initial values.
base::Result<ConfigFile> DecodeConfigFile(std::string_view yaml) {
  auto document = loadDocument(yaml);
  if (!document) return document.error();
  const YAML::Node& root = *document;
  ConfigFile file;
  if (!root || root.IsNull()) return file;
  if (!root.IsMap())
    return base::Error(fmt::format("yaml: line {}: the inventory must be a mapping", lineOf(root)));
  try {
    if (auto err = checkUniqueKeys(root); err) return *err;
    auto merged = resolveMerges(root);
    if (!merged) return merged.error();
    // The order of the keys does not matter. Host entries are stored as written and take the
    // top-level values in Expand, so ssh_user may stand below hosts.
    for (const auto& kv : *merged) {
      if (!kv.first.IsScalar()) continue;
      if (auto err = decodeTopKey(kv.first, kv.second, file); err) return *err;
    }
  } catch (const YAML::Exception& e) {
    // loadDocument has its own handler for parsing; this one covers what yaml-cpp throws while the
    // finished nodes are read.
    return base::Error(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  return file;
}

// Works field by field, so a host with its own ssh_key still takes the file's ssh_password. An
// empty text or a port of 0 counts as unset, and a host therefore can't blank out a file-wide
// password. SSHAgent and SSHBastion are optionals, for which an empty value does override the
// default.
InventoryHost ConfigFile::applyDefaults(const InventoryHost& entry) const {
  InventoryHost h = entry;
  if (h.SSHUser.empty()) h.SSHUser = SSHUser;
  if (h.SSHPort == 0) h.SSHPort = SSHPort;
  if (h.SSHKey.empty()) h.SSHKey = SSHKey;
  if (h.SSHPassword.empty()) h.SSHPassword = SSHPassword;
  if (!h.SSHAgent) h.SSHAgent = SSHAgent;
  if (h.TLSCrt.empty()) h.TLSCrt = TLSCrt;
  if (h.TLSKey.empty()) h.TLSKey = TLSKey;
  if (h.TLSCa.empty()) h.TLSCa = TLSCa;
  if (h.APIPort == 0) h.APIPort = APIPort;
  if (!h.SSHBastion) h.SSHBastion = SSHBastion;
  return h;
}

// Returns a reference, so the empty name for "no bastion" needs an object that outlives the call.
const std::string& InventoryHost::BastionName() const {
  static const std::string kDirect;
  return SSHBastion ? *SSHBastion : kDirect;
}

// Tests one address against the excludes without expanding the inventory. Text that is not an IPv4
// address is never excluded. The entries are parsed again on each call.
bool ConfigFile::isHostExcluded(std::string_view address) const {
  auto ip = parseIPv4(address);
  if (!ip) return false;
  for (const InventoryHost& entry : Hosts.Excludes) {
    auto boxes = parseIPRangeBoxes(entry.IP);
    if (!boxes) continue;  // a rejected entry excludes nothing
    for (const OctetBox& box : *boxes) {
      if (box.Contains(*ip)) return true;
    }
  }
  return false;
}

namespace {

// Ranges are kept as octet boxes: one entry can describe millions of
// addresses, and only the distinct, non-excluded ones are ever counted. An
// entry that can't be expanded adds its error to `errors` and no box.
std::vector<std::vector<OctetBox>> entryBoxes(const std::vector<InventoryHost>& entries,
                                              std::string_view list, std::vector<base::Error>& errors) {
  // One slot per entry, also for a rejected one, whose slot stays empty. The index must keep
  // matching the entry's, because addHosts looks up Hosts.Includes by it.
  std::vector<std::vector<OctetBox>> out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& ip = entries[i].IP;
    if (ip.empty()) {
      errors.emplace_back(fmt::format("[{}[{}]]: ip cannot be empty", list, i));
      continue;
    }
    auto boxes = parseIPRangeBoxes(ip);
    if (!boxes) {
      // The index in the message counts from 0, so the first include is "[includes[0]]". The
      // numbered placeholders put the wrapped error, argument 0, last.
      errors.push_back(base::Wrapf(boxes.error(), "[{1}[{2}]]: invalid IP range '{3}': {0}", list, i, ip));
      continue;
    }
    out[i] = std::move(*boxes);
  }
  return out;
}

// ssh_key and the TLS files with "~" and "~/" put in for the home folder,
// as for ssh_known_hosts.
base::Status expandPaths(SSHConfig& ssh, TLSConfig& tls) {
  std::string none;
  // The loop needs a pointer for each field. An unset agent points to an empty dummy, which is
  // skipped, while a set one points into the optional, so the expanded path lands in the config.
  std::string* agent = ssh.SSHAgent ? &*ssh.SSHAgent : &none;
  for (auto [name, path] :
       {std::pair{"ssh_key", &ssh.SSHKey}, std::pair{"ssh_agent", agent}, std::pair{"tls_ca", &tls.TLSCa},
        std::pair{"tls_crt", &tls.TLSCrt}, std::pair{"tls_key", &tls.TLSKey}}) {
    if (path->empty() || path->front() != '~') continue;
    auto expanded = base::ExpandHome(*path);
    if (!expanded) return base::Wrap(name, expanded.error());
    *path = std::move(*expanded);
  }
  return std::nullopt;
}

// Flattens the boxes for counting and walking. Which entry a box came from is lost here, so Expand
// also keeps the nested form of the includes.
std::vector<OctetBox> joined(const std::vector<std::vector<OctetBox>>& perEntry) {
  std::vector<OctetBox> all;
  for (const auto& boxes : perEntry) all.insert(all.end(), boxes.begin(), boxes.end());
  return all;
}

}  // namespace

// Copies what does not depend on single addresses; Hosts stays empty and paths keep their "~".
// Defaults for bastion ports go into the copy, and the ConfigFile is left as decoded.
Configuration ConfigFile::globals() const {
  Configuration cfg;
  static_cast<SSHConfig&>(cfg) = static_cast<const SSHConfig&>(*this);
  static_cast<TLSConfig&>(cfg) = static_cast<const TLSConfig&>(*this);
  cfg.APIPort = APIPort;
  cfg.OperationTimeout = OperationTimeout;
  cfg.OperationTimeoutGiven = OperationTimeoutGiven;
  cfg.UnknownKeys = UnknownKeys;
  cfg.SSHKnownHosts = SSHKnownHosts;
  cfg.FileSetsPassword = !SSHPassword.empty();
  // A password counts wherever it stands in the file: at the top level, in an include, in an
  // exclude, or in a bastion that no host uses.
  for (const auto* entries : {&Hosts.Includes, &Hosts.Excludes}) {
    for (const InventoryHost& entry : *entries) cfg.FileSetsPassword |= !entry.SSHPassword.empty();
  }
  cfg.SSHConnectTimeout = SSHConnectTimeout;
  cfg.SSHBastions = SSHBastions;
  cfg.SSHBastion = SSHBastion;
  for (auto& [name, bastion] : cfg.SSHBastions) {
    if (bastion.SSHPort == 0) bastion.SSHPort = kDefaultBastionPort;
  }
  for (const auto& [name, bastion] : SSHBastions) {
    cfg.FileSetsPassword |= !bastion.SSHPassword.empty();
    // The top-level bastion counts as used even if every entry names another. This judges the file
    // as written, whereas UsedBastions goes by the expanded hosts.
    const bool used = SSHBastion == name ||
                      std::any_of(Hosts.Includes.begin(), Hosts.Includes.end(),
                                  [&](const InventoryHost& entry) { return entry.SSHBastion == name; });
    if (!used) cfg.UnusedBastions.push_back(name);
  }
  return cfg;
}

// `limit` may be null for the whole inventory. A result can be returned with bad entries in it:
// their errors are in EntryErrors, so a caller has to look there as well as at the Result.
base::Result<Configuration> ConfigFile::Expand(const HostLimit* limit) const {
  Configuration cfg = globals();
  if (auto err = expandPaths(cfg, cfg); err) return *err;
  for (auto& [name, bastion] : cfg.SSHBastions) {
    // A bastion has no TLS files, so expandPaths gets an empty TLSConfig, whose paths it skips.
    TLSConfig none;
    if (auto err = expandPaths(bastion, none); err)
      return base::Wrap(fmt::format("ssh_bastions: {}", name), *err);
  }
  auto includeBoxes = entryBoxes(Hosts.Includes, "includes", cfg.EntryErrors);
  std::vector<OctetBox> allIncludes = joined(includeBoxes);
  std::vector<OctetBox> allExcludes = joined(entryBoxes(Hosts.Excludes, "excludes", cfg.EntryErrors));
  if (limit) {
    // The limit is checked against the full lists before restrictToLimit is given them to narrow.
    // Both forms of the includes are passed, since addHosts walks the flat list but finds an
    // address's entry in the nested one.
    if (auto err = checkLimitMatches(*limit, allIncludes, allExcludes); err) return *err;
    restrictToLimit(*limit, includeBoxes, allIncludes, allExcludes);
  }

  // Counting comes before addHosts, which builds a full InventoryHost for each address, so an
  // oversized range is refused before any is built.
  const uint64_t count = countAddresses(allIncludes, allExcludes);
  if (count > kMaxHosts) return base::Error(fmt::format("maximum 200 hosts supported, current: {}", count));
  if (count == 0 && limit) {
    // Each entry names a host, and together they leave none.
    return base::Error(fmt::format("--limit '{}' leaves no host of the inventory", limit->Given),
                       errLimitMatchesNothing);
  }
  // Without a limit an inventory with no hosts is no error; the global settings and any
  // EntryErrors still reach the caller.
  if (count == 0) return cfg;

  if (auto err = addHosts(includeBoxes, allIncludes, allExcludes, cfg); err) return *err;
  return cfg;
}

namespace {

bool entryHolds(const std::vector<OctetBox>& boxes, IPv4 ip) {
  return std::any_of(boxes.begin(), boxes.end(), [ip](const OctetBox& box) { return box.Contains(ip); });
}

}  // namespace

// Visits each address that is included and not excluded, and builds its host from the last entry
// that holds it. The earlier entries holding it add no settings; they are only counted as
// overlaps.
base::Status ConfigFile::addHosts(const std::vector<std::vector<OctetBox>>& includeBoxes,
                                  const std::vector<OctetBox>& allIncludes,
                                  const std::vector<OctetBox>& allExcludes, Configuration& cfg) const {
  base::Status failure;
  // (earlier entry, the winning entry) -> addresses both name
  std::map<std::pair<size_t, size_t>, uint64_t> overlaps;
  forEachAddress(allIncludes, allExcludes, [&](IPv4 ip) {
    // A later entry wins as a whole; every address is in some entry.
    size_t winner = includeBoxes.size() - 1;
    while (winner > 0 && !entryHolds(includeBoxes[winner], ip)) --winner;
    // Settings come from the winning entry and then the file, never from a losing entry. The range
    // text in IP is replaced by the single address.
    InventoryHost host = applyDefaults(Hosts.Includes[winner]);
    host.IP = formatIPv4(ip);
    // The walk isn't stopped on an error, so the first failure is kept and returned after it.
    if (!failure) failure = expandPaths(host, host);
    cfg.Hosts.emplace(host.IP, host);
    for (size_t i = 0; i < winner; ++i) {
      if (entryHolds(includeBoxes[i], ip)) ++overlaps[{i, winner}];
    }
  });
  if (failure) return failure;
  auto lineOfEntry = [this](size_t i) {
    // Without recorded lines, as in a ConfigFile not filled by the decoder, the entry's position
    // counted from 1 stands in.
    return i < Hosts.IncludeLines.size() ? Hosts.IncludeLines[i] : static_cast<int>(i) + 1;
  };
  // Not a structured binding: clang-tidy 16's optional-access check
  // crashes on one in this function.
  for (const auto& overlap : overlaps) {
    const auto& entries = overlap.first;
    cfg.Overlaps.push_back({lineOfEntry(entries.first), lineOfEntry(entries.second), overlap.second});
  }
  return std::nullopt;
}

// Keys the hosts by their IP field, not by the key they have in Hosts. The hosts are copied, so
// changes to the result do not reach the configuration.
std::map<std::string, InventoryHost> Configuration::GetHostsMap() const {
  std::map<std::string, InventoryHost> out;
  for (const auto& [key, host] : Hosts) out.emplace(host.IP, host);
  return out;
}

// Compares the text exactly, so the address must be spelled as formatIPv4 writes it. Returns a
// copy, or nothing when no host matches.
std::optional<InventoryHost> Configuration::GetHostByIP(std::string_view ip) const {
  for (const auto& [key, host] : Hosts) {
    if (host.IP == ip) return host;
  }
  return std::nullopt;
}

// An unset or switched-off agent gives an empty path, not an error. The environment is read at
// each call, and only when the config asks for the environment's agent.
base::Result<std::string> SSHConfig::AgentSocket() const {
  if (!SSHAgent || *SSHAgent != kAgentOfEnvironment) return SSHAgent.value_or("");
  const char* socket = std::getenv("SSH_AUTH_SOCK");
  if (socket == nullptr || *socket == '\0') {
    return base::Error(
        "ssh_agent is true, and SSH_AUTH_SOCK is not set: start an agent (eval \"$(ssh-agent)\" and "
        "ssh-add), or name its socket in ssh_agent");
  }
  return std::string(socket);
}

// "~" is expanded here at each call, not in expandPaths, so SSHKnownHosts itself keeps the text
// from the file.
base::Result<std::string> Configuration::KnownHostsPath() const {
  if (!SSHKnownHosts.empty()) return base::ExpandHome(SSHKnownHosts);
  return base::DefaultKnownHostsFile();
}

// A bastion without a file of its own shares the one used for the hosts.
base::Result<std::string> Configuration::KnownHostsPath(const BastionConfig& bastion) const {
  if (!bastion.SSHKnownHosts.empty()) return base::ExpandHome(bastion.SSHKnownHosts);
  return KnownHostsPath();
}

// Goes by the expanded hosts, so a bastion needed only by excluded addresses is absent. Several
// hosts behind one bastion give one entry, and a name that SSHBastions does not hold adds nothing.
BastionMap Configuration::UsedBastions() const {
  BastionMap used;
  for (const auto& [ip, host] : Hosts) {
    const std::string& name = host.BastionName();
    if (name.empty()) continue;
    if (auto it = SSHBastions.find(name); it != SSHBastions.end()) used.emplace(name, it->second);
  }
  return used;
}

// Reads, decodes and expands in one go, and returns the first step's error that occurs. The file
// size is capped at kMaxInventoryBytes before any YAML is parsed.
base::Result<Configuration> ParseConfigureFromPath(const std::string& path, const HostLimit* limit) {
  auto data = base::ReadFile(path, kMaxInventoryBytes);
  if (!data) return data.error();
  auto file = DecodeConfigFile(*data);
  if (!file) return file.error();
  return file->Expand(limit);
}

}  // namespace orvane::config
