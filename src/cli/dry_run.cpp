/*
 * Builds the description of a run that is not made as a vector of lines, then prints it. The hosts
 * are sorted by address once, and the numbering of the groups and the order of the hosts in them
 * follow from that. Each section appends to the same vector, so the order of calls in DryRunPlan
 * is the order on the screen. A known-hosts path or an agent check that fails becomes a yellow
 * line, and the rest of the plan still follows. Hosts are held as pointers into the configuration,
 * which must stay unchanged meanwhile.
 */
#include "cli/internal/dry_run.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/host_text.h"
#include "base/text.h"
#include "cli/internal/console.h"
#include "cli/internal/exit_codes.h"
#include "color/color.h"
#include "config/address_order.h"
#include "config/config.h"
#include "log/log.h"
#include "ssh/ssh.h"
#include "workflow/workflow.h"

namespace orvane::cli::internal {
namespace {

// Compared with std::string sizes, which count bytes, so a character outside ASCII counts for more
// than one.
constexpr size_t kWidth = 80;

// Items joined with ", " into lines of at most kWidth columns after
// `indent`; an item longer than a line gets a line of its own.
std::vector<std::string> wrapItems(const std::vector<std::string>& items, const std::string& indent) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma belongs to the piece, so it counts towards the width and stays at the end of a
    // full line.
    const std::string piece = items[i] + (i + 1 < items.size() ? "," : "");
    if (!line.empty() && indent.size() + line.size() + 1 + piece.size() > kWidth) {
      lines.push_back(indent + line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + piece;
  }
  if (!line.empty()) lines.push_back(indent + line);
  return lines;
}

// Keeps the order of the hosts. One whose IP doesn't parse as IPv4 is left out here, while the
// host counts in the plan come from the host lists themselves.
std::vector<config::IPv4> addressesOf(const std::vector<const config::InventoryHost*>& hosts) {
  std::vector<config::IPv4> out;
  for (const auto* h : hosts) {
    if (auto ip = config::parseIPv4(h->IP)) out.push_back(*ip);
  }
  return out;
}

std::string plural(size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The settings that decide how a host is reached; hosts equal in all of them
// form one group.
using SettingsKey = std::tuple<std::string, std::string, std::string, uint16_t, uint16_t, std::string,
                               std::string, std::string, std::string>;

// Passwords are part of the key, so hosts that differ in nothing else still form two groups. The
// newline keeps the last two settings apart: bastion "a" without an agent gives "a\n", agent "a"
// without a bastion gives "\na". An unset agent equals an empty one.
SettingsKey settingsOf(const config::InventoryHost& h) {
  return {h.SSHUser, h.SSHKey,  h.SSHPassword,
          h.SSHPort, h.APIPort, h.TLSCa,
          h.TLSCrt,  h.TLSKey,  h.BastionName() + "\n" + h.SSHAgent.value_or("")};
}

// The hosts in address order (the map is in text order).
std::vector<const config::InventoryHost*> sortedHosts(const config::Configuration& configs) {
  std::vector<const config::InventoryHost*> hosts;
  hosts.reserve(configs.Hosts.size());
  for (const auto& [ip, host] : configs.Hosts) hosts.push_back(&host);
  config::sortByIP(hosts, [](const config::InventoryHost* h) { return h->IP; });
  return hosts;
}

// Hosts with equal settings. `first` is the host that opened the group and is also in `hosts`;
// since the settings are equal, the plan reads them from it for the whole group.
struct Group {
  const config::InventoryHost* first = nullptr;
  std::vector<const config::InventoryHost*> hosts;
};

// Groups in the order of their lowest address; `hosts` is in address order.
std::vector<Group> groupHosts(const std::vector<const config::InventoryHost*>& hosts) {
  std::map<SettingsKey, size_t> index;
  std::vector<Group> groups;
  for (const auto* h : hosts) {
    // Offers the next free position, which is kept only for new settings; otherwise `it` is the
    // earlier entry. Settings A, B, A give positions 0, 1 and again 0.
    auto [it, fresh] = index.emplace(settingsOf(*h), groups.size());
    // Starts with no hosts, because the push below adds the opening host as it does the later
    // ones.
    if (fresh) groups.push_back({h, {}});
    groups[it->second].hosts.push_back(h);
  }
  return groups;
}

std::string orNone(const std::string& s) { return s.empty() ? "none" : s; }
// Port 0 means that no port is set, so it is not printed as a number.
std::string portText(uint16_t p) { return p == 0 ? "none" : std::to_string(p); }

// "key PATH", "password ********" or both; passwords are never shown, only
// told apart by number when the groups use several.
std::string authText(const config::InventoryHost& h, const std::map<std::string, int>& passwordNumbers) {
  std::vector<std::string> parts;
  const std::string agent = h.SSHAgent.value_or("");
  // With an agent, a key file is shown as a limit on what the agent offers, not as a login method
  // of its own.
  if (!agent.empty()) {
    auto socket = h.AgentSocket();
    // Without a socket to show, the configured agent text stands in for it.
    std::string text = fmt::format("agent {}", socket ? *socket : agent);
    if (agent == config::kAgentOfEnvironment && socket) text += " (SSH_AUTH_SOCK)";
    if (!h.SSHKey.empty()) text += ", only the key of " + h.SSHKey;
    parts.push_back(text);
  } else if (!h.SSHKey.empty()) {
    parts.push_back("key " + h.SSHKey);
  }
  if (!h.SSHPassword.empty()) {
    std::string text = "password ********";
    // at() throws for a password without a number. addGroups numbers the password of each group
    // before it calls this, and addBastions passes an empty map, which skips the lookup.
    if (passwordNumbers.size() > 1) text += fmt::format(" (password {})", passwordNumbers.at(h.SSHPassword));
    parts.push_back(text);
  }
  // A key and a password together read "key PATH + password ********".
  return parts.empty() ? "none" : base::Join(parts, " + ");
}

void addGroups(std::vector<std::string>& out, const std::vector<Group>& groups) {
  // Numbered in the order the groups first use them, which says nothing
  // about the passwords themselves.
  std::map<std::string, int> passwordNumbers;
  for (const auto& g : groups) {
    const std::string& pw = g.first->SSHPassword;
    // The size is taken before the insertion, and emplace leaves a password that is already there
    // alone, so the numbers have no gaps: passwords p, q, p give p 1 and q 2.
    if (!pw.empty()) passwordNumbers.emplace(pw, static_cast<int>(passwordNumbers.size()) + 1);
  }
  out.push_back(fmt::format("Settings: {}", plural(groups.size(), "group", "groups")));
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& h = *groups[i].first;
    out.push_back(fmt::format("  Group {}: {}", i + 1, plural(groups[i].hosts.size(), "host", "hosts")));
    for (auto& line : wrapItems(config::CompactRanges(addressesOf(groups[i].hosts)), "    "))
      out.push_back(std::move(line));
    out.push_back(fmt::format("    User:        {}", orNone(h.SSHUser)));
    out.push_back(fmt::format("    Auth:        {}", authText(h, passwordNumbers)));
    out.push_back(fmt::format("    SSH port:    {}", portText(h.SSHPort)));
    out.push_back(fmt::format("    API port:    {}", portText(h.APIPort)));
    out.push_back(fmt::format("    TLS CA:      {}", h.TLSCa.empty() ? "system roots" : h.TLSCa));
    out.push_back(fmt::format("    Client cert: {}", orNone(h.TLSCrt)));
    out.push_back(fmt::format("    Client key:  {}", orNone(h.TLSKey)));
    if (!h.BastionName().empty()) out.push_back(fmt::format("    Bastion:     {}", h.BastionName()));
  }
}

// A shell command as lines of at most kWidth columns, continued with " \".
std::vector<std::string> commandLines(const std::vector<std::string>& words) {
  const std::string first = "    ";
  const std::string next = "      ";
  std::vector<std::string> lines;
  std::string line = first;
  for (const auto& w : words) {
    // A line that is still just its indent holds no word yet, so the next word needs no blank
    // before it and goes in however long it is.
    bool fresh = line == first || line == next;
    // Counts the blank before the word and the two characters of " \" after it: a line of 60 takes
    // a word of 17 (60 + 1 + 17 + 2 = 80), while one of 18 moves to the next line.
    if (!fresh && line.size() + 1 + w.size() + 2 > kWidth) {
      lines.push_back(line + " \\");
      line = next;
      fresh = true;
    }
    line += (fresh ? "" : " ") + w;
  }
  lines.push_back(line);
  return lines;
}

// What the known-hosts file says of the hosts: those without an entry, by
// SSH port, and a line for each host the run would refuse for another cause.
struct KnownHostsSurvey {
  // Keyed by port because ssh-keyscan takes one -p for all the hosts of a command.
  std::map<uint16_t, std::vector<std::string>> missing;
  std::vector<std::string> refused;
};

KnownHostsSurvey surveyKnownHosts(const std::vector<const config::InventoryHost*>& hosts,
                                  const ssh::KnownHosts& known) {
  KnownHostsSurvey survey;
  for (const auto* h : hosts) {
    const ssh::KnownHosts::Decision d = known.Lookup(h->IP, h->SSHPort);
    switch (d.verdict) {
      case ssh::KnownHosts::Verdict::Known:
      case ssh::KnownHosts::Verdict::Changed:
        break;
      case ssh::KnownHosts::Verdict::Unknown:
        survey.missing[h->SSHPort].push_back(h->IP);
        break;
      case ssh::KnownHosts::Verdict::Revoked:
        survey.refused.push_back(
            fmt::format("  host {} port {}: its key is revoked (line {}) and will be refused", h->IP,
                        h->SSHPort, d.line));
        break;
      case ssh::KnownHosts::Verdict::CertAuthorityOnly:
        survey.refused.push_back(fmt::format(
            "  host {} port {}: known only through the certificate authority in line {}; host certificates "
            "are not supported, so it will be refused",
            h->IP, h->SSHPort, d.line));
        break;
    }
  }
  return survey;
}

// The file as a run reads it; the pre-check refuses a missing file, and a
// plan made without it shows one as empty.
base::Result<ssh::KnownHosts> loadKnownHosts(const std::string& file) {
  // F_OK tests only that the file exists. One that is there but can't be read still goes to Load,
  // whose result the callers check.
  if (::access(file.c_str(), F_OK) != 0) return ssh::KnownHosts::Parse("", file);
  return ssh::KnownHosts::Load(file);
}

void addKnownHosts(std::vector<std::string>& out, const std::vector<const config::InventoryHost*>& hosts,
                   const config::Configuration& configs) {
  auto file = configs.KnownHostsPath();
  if (!file) {
    out.push_back(color::Yellow(fmt::format("Known hosts: {}", file.error().message())));
    return;
  }
  // The path is the operator's text: shown escaped.
  const std::string shown = base::EscapeHostText(*file, SIZE_MAX);
  out.push_back(fmt::format("Known hosts: {}", shown));
  auto known = loadKnownHosts(*file);
  if (!known) {
    out.push_back(color::Yellow(fmt::format("  Warning: {}", known.error().message())));
    return;
  }
  const KnownHostsSurvey survey = surveyKnownHosts(hosts, *known);
  for (const std::string& line : survey.refused) out.push_back(color::Yellow(line));
  // Adds up the hosts over all ports, since the heading speaks of them together while the commands
  // below are split by port.
  size_t count = 0;
  for (const auto& [port, ips] : survey.missing) count += ips.size();
  if (count == 0) {
    // A refused host is not in `missing`, so a count of zero alone doesn't allow this line.
    if (survey.refused.empty()) out.push_back("  Every host has an entry.");
    return;
  }
  out.push_back(color::Yellow(
      fmt::format("  {} no entry. Check the key fingerprints, then add them with:",
                  count == 1 ? std::string("1 host has") : fmt::format("{} hosts have", count))));
  // One command for each port, lowest first: hosts on ports 22 and 2222 give two commands. The
  // ">>" appends, so the entries already in the file stay.
  for (const auto& [port, ips] : survey.missing) {
    std::vector<std::string> words = {"ssh-keyscan", "-p", std::to_string(port)};
    words.insert(words.end(), ips.begin(), ips.end());
    words.push_back(">>");
    words.push_back(shown);
    for (auto& line : commandLines(words)) out.push_back(color::Yellow(line));
  }
}

// Each jump host the hosts go through: where, as whom, how, and whether its
// key is known, with the command that records it when it is not.
void addBastions(std::vector<std::string>& out, const config::Configuration& configs) {
  const config::BastionMap used = configs.UsedBastions();
  // Returns before adding the closing blank line, so a plan without bastions shows no gap here.
  if (used.empty()) return;
  out.push_back(fmt::format("Bastions: {}", used.size()));
  // Left empty so that authText shows a bastion's password without a number; the numbers belong to
  // the groups above.
  const std::map<std::string, int> noNumbers;
  for (const auto& [name, b] : used) {
    const uint16_t port = b.SSHPort;
    config::InventoryHost login;
    // Copies the login settings into an otherwise default host, because authText takes an
    // InventoryHost.
    static_cast<config::SSHConfig&>(login) = b;
    out.push_back(fmt::format("  {}: {} port {}, user {}, auth {}", name, b.Host, port, orNone(b.SSHUser),
                              authText(login, noNumbers)));
    auto file = configs.KnownHostsPath(b);
    if (!file) {
      out.push_back(color::Yellow(fmt::format("    Known hosts: {}", file.error().message())));
      // Only this bastion's check ends here; the others are still listed.
      continue;
    }
    const std::string shown = base::EscapeHostText(*file, SIZE_MAX);
    auto known = loadKnownHosts(*file);
    const auto verdict = known ? known->Lookup(b.Host, port).verdict : ssh::KnownHosts::Verdict::Unknown;
    if (verdict == ssh::KnownHosts::Verdict::Known) {
      out.push_back(fmt::format("    Known hosts: {} (its key is known)", shown));
      continue;
    }
    if (verdict != ssh::KnownHosts::Verdict::Unknown) {
      out.push_back(color::Yellow(fmt::format("    Known hosts: {}: its key will be refused", shown)));
      continue;
    }
    out.push_back(color::Yellow(fmt::format(
        "    Known hosts: {} has no entry for it. Check the key fingerprint, then add it with:", shown)));
    for (auto& line : commandLines({"ssh-keyscan", "-p", std::to_string(port), b.Host, ">>", shown}))
      out.push_back(color::Yellow("  " + line));
  }
  out.push_back("");
}

// Zero and negative values both read as "none", so 0 gives "none" and 30 gives "30 s".
std::string secondsText(int64_t s) { return s <= 0 ? "none" : fmt::format("{} s", s); }

// Each agent the logins use: the keys it offers to whom, and the touches a
// security key asks for.
void addAgents(std::vector<std::string>& out, const config::Configuration& configs) {
  auto agents = workflow::CheckAgents(configs);
  if (!agents) {
    out.push_back(color::Yellow(fmt::format("Agents: {}", agents.error().message())));
    out.push_back("");
    return;
  }
  // Like the bastions, the section adds neither a heading nor a blank line when it is empty.
  if (agents->empty()) return;
  out.push_back(fmt::format("Agents: {}", agents->size()));
  for (const workflow::AgentUse& agent : *agents) {
    out.push_back(fmt::format("  {}", agent.Socket));
    for (const auto& group : agent.Groups) {
      out.push_back(fmt::format("    {}:", plural(group.Count, "login", "logins")));
      for (auto& line : wrapItems(group.Who, "      ")) out.push_back(std::move(line));
      out.push_back(group.Pin.empty() ? "    offer every key of the agent:"
                                      : fmt::format("    offer only the key of {}:", group.Pin));
      for (const std::string& key : group.Keys) out.push_back("      " + key);
      // The note on touches below is for security keys only; other groups end with their keys.
      if (!group.SecurityKey) continue;
      out.push_back(color::Yellow(fmt::format(
          "    A security key: {} asks the token for a touch,",
          group.Count == 1 ? std::string("the login") : fmt::format("each of the {} logins", group.Count))));
      out.push_back(color::Yellow("    one at a time, unless the key was made with no-touch-required."));
    }
  }
  out.push_back("");
}

}  // namespace

// The groups need the hosts already sorted, as they are numbered by first appearance. The bastion
// and agent sections add their own closing blank line, so none is added after them here.
std::vector<std::string> DryRunPlan(const reporter::RunPlan& plan, const config::Configuration& configs) {
  std::vector<std::string> out;
  out.push_back("DRY RUN: no host is contacted and no report is written.");
  out.push_back("");
  out.push_back(fmt::format("Command: {}", reporter::CommandName(plan)));
  const auto facts = reporter::PlanFacts(plan);
  size_t width = 0;
  // The 1 is the colon, which is padded together with its label. With labels of 5 and 9 letters
  // the width is 10, and both values start in column 14.
  for (const auto& [label, value] : facts) width = std::max(width, label.size() + 1);
  for (const auto& [label, value] : facts)
    out.push_back(fmt::format("  {:<{}} {}", label + ":", width, value));
  out.push_back("");
  const auto hosts = sortedHosts(configs);
  out.push_back(fmt::format("Hosts: {}", hosts.size()));
  for (auto& line : wrapItems(config::CompactRanges(addressesOf(hosts)), "  "))
    out.push_back(std::move(line));
  out.push_back("");
  addGroups(out, groupHosts(hosts));
  out.push_back("");
  addKnownHosts(out, hosts, configs);
  out.push_back("");
  addBastions(out, configs);
  addAgents(out, configs);
  // A run without the key still has a deadline; say so.
  std::string deadline = secondsText(plan.OperationTimeout);
  if (plan.OperationTimeoutDefaulted) deadline += " (default)";
  out.push_back(fmt::format("Timeouts: operation_timeout {}, ssh_connect_timeout {}", deadline,
                            secondsText(configs.SSHConnectTimeout)));
  return out;
}

// Warnings in the plan don't change the exit code. The log gets the command name and the host
// count, not the plan's text.
int RunDryRun(const reporter::RunPlan& plan, const config::Configuration& configs) {
  for (const auto& line : DryRunPlan(plan, configs)) Println(line);
  log::Instance().Info("Dry run: no host contacted", {{"command", std::string(reporter::CommandName(plan))},
                                                      {"hosts", static_cast<int64_t>(configs.Hosts.size())}});
  return ExitOK;
}

}  // namespace orvane::cli::internal
