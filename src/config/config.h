#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace orvane::config {

// Hosts one run may target; a larger fleet is split into several inventories
// so that each report stays reviewable.
inline constexpr uint64_t kMaxHosts = 200;

// ssh_connect_timeout: seconds for one dial's TCP connect and the server's
// identification line. Above a minute a dead host would hold its stage for
// four dials and three pauses, well past any sensible run deadline.
inline constexpr int64_t kDefaultSSHConnectTimeout = 3;
inline constexpr int64_t kMinSSHConnectTimeout = 1;
inline constexpr int64_t kMaxSSHConnectTimeout = 60;

// operation_timeout when the inventory does not set it, as the template
// documents.
inline constexpr int64_t kDefaultOperationTimeout = 30;

// The largest inventory read: 200 host entries with every key set and long
// paths take some 200 KB, and a larger file costs time and memory in the
// YAML reader before any check can refuse it.
inline constexpr size_t kMaxInventoryBytes = base::kMiB;
// The largest licence list read: one row for each of 256 GPUs on each of 200
// hosts takes about 2 MB; four times that leaves room for UUIDs, long keys
// and extra columns.
inline constexpr size_t kMaxLicenseListBytes = 8 * base::kMiB;
// Warnings of one kind about the inventory (unknown keys, overlapping
// entries) named one by one; the rest are counted in one line.
inline constexpr size_t kMaxWarningsOfAKind = 20;

// A key the schema does not know at its place, kept so that the operator is
// told it is ignored.
struct UnknownKey {
  int Line = 0;
  std::string Key;
  bool operator==(const UnknownKey&) const = default;
};

// ssh_agent: true, as it is kept: the agent that SSH_AUTH_SOCK names.
inline constexpr std::string_view kAgentOfEnvironment = "$SSH_AUTH_SOCK";

// SSH settings: YAML keys ssh_user, ssh_password, ssh_port, ssh_key,
// ssh_agent.
struct SSHConfig {
  std::string SSHUser;
  std::string SSHPassword;
  uint16_t SSHPort = 0;
  // A private key file; with ssh_agent, the public key file of the one
  // agent key to offer (none: every key the agent holds).
  std::string SSHKey;
  // ssh_agent: unset (the level above decides), "" for false,
  // kAgentOfEnvironment for true, else the agent's socket.
  std::optional<std::string> SSHAgent{};

  // True when the logins go through an agent.
  bool UsesAgent() const { return SSHAgent && !SSHAgent->empty(); }
  // The agent's socket: the path named, or SSH_AUTH_SOCK's for true
  // (read only then); "ssh_agent is true, and SSH_AUTH_SOCK is not set"
  // otherwise.
  base::Result<std::string> AgentSocket() const;

  bool operator==(const SSHConfig&) const = default;
};

// Files for the HTTPS client: YAML keys tls_ca, tls_crt, tls_key.
struct TLSConfig {
  std::string TLSCa;
  std::string TLSCrt;
  std::string TLSKey;

  bool operator==(const TLSConfig&) const = default;
};

// One host entry of the file (SSH and TLS keys inline) or, after expansion,
// one target host with every field merged and `IP` its address.
struct InventoryHost : SSHConfig, TLSConfig {
  std::string IP;
  uint16_t APIPort = 0;
  // ssh_bastion: the name of the jump host the host is reached through,
  // "" for a direct connection. Unset on an entry that leaves it to the
  // top level; always set after expansion.
  std::optional<std::string> SSHBastion{};

  // The jump host's name, "" when the host is dialled directly.
  const std::string& BastionName() const;

  bool operator==(const InventoryHost&) const = default;
};

// The port of a jump host that does not name one; set when the inventory is
// expanded.
inline constexpr uint16_t kDefaultBastionPort = 22;

// One entry of ssh_bastions: a jump host and how to log in to it (ssh_user
// with ssh_key or ssh_password, as for hosts), with the known-hosts file its
// key is checked against (empty: the run's).
struct BastionConfig : SSHConfig {
  // host: an IPv4 address or a DNS name.
  std::string Host{};
  std::string SSHKnownHosts{};
  // Its line in the file, for messages.
  int Line = 0;

  bool operator==(const BastionConfig&) const = default;
};

using BastionMap = std::map<std::string, BastionConfig>;

struct HostsConfig {
  std::vector<InventoryHost> Includes;
  // The file line of each include entry, when read from a file.
  std::vector<int> IncludeLines;
  // Only the `IP` of an exclusion entry is used.
  std::vector<InventoryHost> Excludes;
};

// An IPv4 address as a number, first octet in the high byte.
using IPv4 = uint32_t;

// The address in standard dotted-decimal notation (four numbers 0-255
// without leading zeros), or its IPv4-mapped IPv6 form; nothing otherwise.
std::optional<IPv4> parseIPv4(std::string_view text);
std::string formatIPv4(IPv4 ip);

// An inclusive range of values of one octet.
struct OctetRange {
  int start = 0;
  int end = 0;
  bool operator==(const OctetRange&) const = default;
};

// A box of addresses: every combination of the four octet ranges.
struct OctetBox {
  std::array<OctetRange, 4> octets;
  bool Contains(IPv4 ip) const;
  uint64_t Size() const;
  bool operator==(const OctetBox&) const = default;
};

// One entry of a host limit, in the inventory's range syntax.
struct LimitEntry {
  // The addresses as given, without a leading "!".
  std::string Text;
  // Where the entry came from, for messages: "" on the command line, else
  // "FILE line N".
  std::string Origin;
  std::vector<OctetBox> Boxes;
  // "!ADDR": the entry leaves its addresses out instead of keeping them.
  bool Exclude = false;
};

// A restriction of a run to the inventory hosts that match one of its
// keeping entries (every host when it has none), less the addresses of its
// "!" entries. A limit never adds hosts.
struct HostLimit {
  // The list as the operator gave it ("10.0.0.1-4,!10.0.0.3" or "@FILE").
  std::string Given;
  std::vector<LimitEntry> Entries;
};

// The cause of every "matches no host" error, so callers can tell a limit
// that selects nothing from a broken inventory.
extern const base::Error errLimitMatchesNothing;
// The cause of an entry that is not an address or range. The error's
// message shows the entry's length and its first three characters; its
// cause's message, which is what may be logged, shows neither.
extern const base::Error errLimitEntryRejected;

// Parses a limit: comma-separated entries, or "@FILE" with one entry per
// line, where blank lines and "#" comments are skipped; an entry that begins
// with "!" leaves its addresses out. Errors name the file line or the
// entry's place in the list, never more of a rejected entry than its length
// and first three characters: "@FILE" may name any file the user can read.
base::Result<HostLimit> ParseLimit(std::string_view given);

// The addresses written back in the range syntax, ascending: runs of
// consecutive last octets under one prefix become one range, so
// 10.0.0.1 ... 10.0.0.40 and 10.0.1.7 read "10.0.0.1-40", "10.0.1.7".
std::vector<std::string> CompactRanges(std::vector<IPv4> addresses);

// The identifier column shared by the GPU identifier file and the licence
// list, so that a collected file can be completed with keys and fed back.
inline constexpr std::string_view kIdentifierHeader = "GPU Serial Number/UUID";
inline constexpr std::string_view kLicenseHeader = "License Key";

// Licence key by GPU identifier; identifiers are exact texts.
using LicenseMap = std::map<std::string, std::string>;

// One row of a licence list: its number (the rows after the header count
// from 1) and its identifier. The key stays in the map only.
struct LicenseRow {
  int Number = 0;
  std::string ID;
  bool operator==(const LicenseRow&) const = default;
};

// A licence list as read, with what the operator should hear of before any
// host is contacted.
struct LicenseList {
  LicenseMap Map;
  // Every row, in file order.
  std::vector<LicenseRow> Rows;
  // The row numbers of each key that more than one row holds, in order of
  // the key's first row.
  std::vector<std::vector<int>> SharedKeys;
};

// Reads the licence list. Fails with the file's read or CSV error, with
// "license list row N holds an unusable GPU identifier: ID" (N counts the
// rows after the header from 1; see base::IsUsableIdentifier), with
// "duplicate serial number found in license list: ID" or with
// "empty license key for serial number: ID" (a key of only blanks is
// empty), whichever comes first in file order (a row's identifier check,
// then its duplicate check, then its key check). When the header lacks a
// column, the last two end with the cause: ' (the header has no "License
// Key" column; it reads: ...)'.
base::Result<LicenseList> ReadLicenseList(const std::string& path);
// The same checks over the file's bytes, with the CSV error when they are not
// a valid list.
base::Result<LicenseList> DecodeLicenseList(std::string_view data);
// The map of ReadLicenseList.
base::Result<LicenseMap> ParseApplyLicenseListFromPath(const std::string& path);
base::Result<LicenseMap> ParseApplyLicenseList(std::string_view data);

// The rows whose identifier is none of `seen`, the identifiers (serial
// numbers and UUIDs) of the GPUs that the run's hosts listed.
std::vector<LicenseRow> UnusedRows(const LicenseList& list, const std::set<std::string>& seen);

// Writes the GPU identifier file: the header "GPU Serial Number/UUID" and
// one row per identifier, in order. Creates (0644) or truncates the file.
base::Status WriteGPUIdentifierFile(const std::vector<std::string>& identifiers, const std::string& path);
// The same into an output checked before the run.
base::Status WriteGPUIdentifierFile(const std::vector<std::string>& identifiers, base::OutputFile& output);

struct Configuration;

// The document as read; SSH and TLS keys sit at the top level.
struct ConfigFile : SSHConfig, TLSConfig {
  uint16_t APIPort = 0;
  // Seconds for a whole run; 0 or less means no limit. A missing or null
  // key gives the default.
  int64_t OperationTimeout = kDefaultOperationTimeout;
  // False when the key is missing or null, so the default applies.
  bool OperationTimeoutGiven = false;
  // Path of the known-hosts file checked by the SSH client; empty means the
  // user's own. "~/" stands for the running user's home.
  std::string SSHKnownHosts;
  // Whole seconds, 1 to 60.
  int64_t SSHConnectTimeout = kDefaultSSHConnectTimeout;
  HostsConfig Hosts;
  // ssh_bastions, by name, and ssh_bastion at the top level: the default
  // of every host ("" for a direct connection).
  BastionMap SSHBastions{};
  std::string SSHBastion{};
  // Keys that are ignored, in document order.
  std::vector<UnknownKey> UnknownKeys;

  // One merged record per distinct, non-excluded address of the includes.
  // Fails with "maximum 200 hosts supported, current: N" beyond the limit.
  // Entries whose ip is empty or rejected contribute nothing and are kept
  // as EntryErrors of the result, for the pre-check to report. With a
  // limit, only the hosts it matches are kept (and counted against the
  // maximum); an entry of it that matches no host fails the expansion.
  base::Result<Configuration> Expand(const HostLimit* limit = nullptr) const;
  // The expanded inventory's global settings, with no host yet.
  Configuration globals() const;
  // The entry with every unset field taken from the globals; IP untouched.
  InventoryHost applyDefaults(const InventoryHost& entry) const;
  // True when the address is one of some exclusion entry's addresses.
  bool isHostExcluded(std::string_view address) const;

 private:
  // One merged record per address of the includes outside the excludes
  // (each include entry's boxes given), and the entries that overlap.
  base::Status addHosts(const std::vector<std::vector<OctetBox>>& includeBoxes,
                        const std::vector<OctetBox>& allIncludes, const std::vector<OctetBox>& allExcludes,
                        Configuration& cfg) const;
};

// Addresses of the run that two include entries name: they take the later
// entry's settings as a whole.
struct EntryOverlap {
  int EarlierLine = 0;
  int LaterLine = 0;
  uint64_t Addresses = 0;
  bool operator==(const EntryOverlap&) const = default;
};

// The expanded inventory.
struct Configuration : SSHConfig, TLSConfig {
  uint16_t APIPort = 0;
  // From the file, where a missing key gave kDefaultOperationTimeout; a
  // configuration built in code has no limit unless it sets one.
  int64_t OperationTimeout = 0;
  bool OperationTimeoutGiven = false;
  std::vector<UnknownKey> UnknownKeys;
  std::string SSHKnownHosts;
  int64_t SSHConnectTimeout = kDefaultSSHConnectTimeout;
  // The jump hosts with "~/" expanded, and the top level's default.
  BastionMap SSHBastions{};
  std::string SSHBastion{};
  // Jump hosts that neither the top level nor any include entry names.
  std::vector<std::string> UnusedBastions{};
  // Keyed by canonical dotted-decimal address; each record's IP is its key.
  std::map<std::string, InventoryHost> Hosts;
  // Include and exclude entries that could not be expanded, in file order:
  // "[includes[3]]: ip cannot be empty" or
  // "[excludes[0]]: invalid IP range '...': cause".
  std::vector<base::Error> EntryErrors;
  // True when the file sets a non-empty ssh_password, at the top level or on
  // any include or exclude entry.
  bool FileSetsPassword = false;
  // Pairs of include entries that name the same hosts, by the earlier
  // entry's line, then the later one's.
  std::vector<EntryOverlap> Overlaps;

  size_t GetHostCount() const { return Hosts.size(); }
  bool isHostCountEmpty() const { return Hosts.empty(); }
  // A copy of every host record, keyed by the record's IP.
  std::map<std::string, InventoryHost> GetHostsMap() const;
  // The record whose IP equals `ip` exactly.
  std::optional<InventoryHost> GetHostByIP(std::string_view ip) const;
  // The known-hosts file to check host keys against: ssh_known_hosts with a
  // leading "~/" expanded, else the running user's ~/.ssh/known_hosts (the
  // SSH client resolves the path the same way).
  base::Result<std::string> KnownHostsPath() const;
  // The known-hosts file of a jump host: its own ssh_known_hosts, else the
  // run's.
  base::Result<std::string> KnownHostsPath(const BastionConfig& bastion) const;
  // The jump hosts that the run's hosts go through, by name.
  BastionMap UsedBastions() const;

  // The first problem that makes the configuration unusable, or nothing.
  base::Status PreCheck() const;

 private:
  // Every jump host named is defined, and every one the hosts use can be
  // logged in to: a user, a key or password, a known-hosts file.
  base::Status checkBastions(const std::vector<const InventoryHost*>& ordered) const;
};

// Decodes YAML text into a ConfigFile. A key the schema does not know at its
// place is refused when it looks like a typo of one it knows there
// ("yaml: line 7: unknown key "exclude" (did you mean "excludes"?)") and
// kept in UnknownKeys otherwise. Errors are one line naming the line (and
// the key, for a value that does not fit).
base::Result<ConfigFile> DecodeConfigFile(std::string_view yaml);

// Reads, decodes and expands the inventory file, keeping only the hosts of
// `limit` when there is one.
base::Result<Configuration> ParseConfigureFromPath(const std::string& path, const HostLimit* limit = nullptr);

// Same as cfg.PreCheck().
inline base::Status PreCheck(const Configuration& cfg) { return cfg.PreCheck(); }

base::Status validate(const SSHConfig& ssh);
base::Status validate(const BastionConfig& bastion);
base::Status validate(const TLSConfig& tls);

}  // namespace orvane::config
