/*
 * Turns a JSON description, or just a host count and an address prefix, into a list of simulated
 * hosts with GPUs and faults, and writes such a list back as JSON. Loading runs from LoadFleetFile
 * through FleetFromJson to BuildFleet, which checks the input and fills in what it leaves out.
 * Generated GPUs depend only on the prefix and the host number, so separate processes that build
 * the same fleet agree on them. The first problem found ends the work and comes back as an error,
 * with the host number or file path added on the way up.
 */
#include "sim/model/fleet_model.h"

#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace orvane::sim {
namespace {

// One row of the fault table. ParseFault accepts values from 0 to max_value, and reads max_value
// only when takes_value is set.
struct FaultKind {
  std::string_view name;
  bool takes_value;
  int64_t max_value;
};

// Seconds are capped at an hour: a slower fault would only stall a test run.
constexpr std::array kFaultKinds{
    FaultKind{"http500", false, 0},
    FaultKind{"html", false, 0},
    FaultKind{"json404", false, 0},
    FaultKind{"slow", true, 3600},
    FaultKind{"hang", false, 0},
    FaultKind{"code", true, 4294967295},
    FaultKind{"apply-code", true, 4294967295},
    FaultKind{"wrong-cert", false, 0},
    FaultKind{"refuse", false, 0},
    FaultKind{"blackhole", false, 0},
    FaultKind{"wrong-hostkey", false, 0},
    FaultKind{"mgr-missing", false, 0},
    FaultKind{"mgr-no-token", false, 0},
    FaultKind{"mgr-slow", true, 3600},
    FaultKind{"mgr-stubborn", true, 3600},
    FaultKind{"mgr-linger", true, 3600},
    FaultKind{"drop-syn", false, 0},
    // A busy sshd: the connect is accepted at once, the identification line
    // comes S seconds later.
    FaultKind{"banner-delay", true, 3600},
    // Hosts that send too much, or text meant to break the client.
    FaultKind{"mgr-blanks", true, 100000000},
    FaultKind{"mgr-flood", true, 4096},
    FaultKind{"nested", true, 100000000},
    FaultKind{"endless-body", false, 0},
    FaultKind{"wide-metadata", true, 1000000},
    FaultKind{"wide-keys", true, 100000},
    FaultKind{"many-strings", true, 100000},
    FaultKind{"empty-records", true, 2000000},
    FaultKind{"apply-not-json", false, 0},
    // Hosts as real fleets have them: passwords only through
    // keyboard-interactive (PAM), dropbear instead of OpenSSH, sessions in a
    // German locale.
    FaultKind{"kbd-only", false, 0},
    FaultKind{"dropbear", false, 0},
    FaultKind{"locale-de", false, 0},
    // sshd refuses the pseudo-terminal (PermitTTY no), or runs a forced
    // command that exits at once in place of any command it is asked for.
    FaultKind{"no-tty", false, 0},
    FaultKind{"exec-refused", false, 0},
    // sudo settings of the host's own login user (a Defaults:<user> line,
    // or NOPASSWD on the rule).
    FaultKind{"sudo-insults", false, 0},
    FaultKind{"sudo-badpass", false, 0},
    FaultKind{"sudo-tries1", false, 0},
    FaultKind{"sudo-pwfeedback", false, 0},
    FaultKind{"sudo-lecture", false, 0},
    FaultKind{"sudo-requiretty", false, 0},
    FaultKind{"sudo-use-pty", false, 0},
    FaultKind{"sudo-no-use-pty", false, 0},
    FaultKind{"sudo-nopasswd", false, 0},
    FaultKind{"sudo-timestamp", false, 0},
    // nginx-light answers on the host's API port: requiring a client
    // certificate in front of the service (on the next port), or with a 404
    // or a 302 page of its own.
    FaultKind{"front-client-cert", false, 0},
    FaultKind{"front-404", false, 0},
    FaultKind{"front-302", false, 0},
    // The host's sshd also presents an OpenSSH host certificate of the
    // fleet's host CA (ssh/host_ca.pub) for its own address.
    FaultKind{"host-cert", false, 0},
};

struct Model {
  const char* name;
  const char* series;
  uint32_t device_id;
  uint32_t architecture;
};

// Supported models of several generations, so that model filters have
// something to choose between.
constexpr std::array kSupportedModels{
    Model{"T400", "Quadro", 0x1FB210DE, 6},   Model{"A100", "Tesla", 0x20B010DE, 7},
    Model{"T1000", "Quadro", 0x1FB010DE, 6},  Model{"A10", "Tesla", 0x223610DE, 7},
    Model{"RTX A4000", "RTX", 0x24B010DE, 7}, Model{"A40", "Tesla", 0x223510DE, 7},
    Model{"A2", "Tesla", 0x25B610DE, 7},      Model{"RTX 2000 Ada", "RTX", 0x28B010DE, 8},
};
// Kept out of kSupportedModels so that the modulo choice in generateGpus can't pick it.
constexpr Model kUnsupportedModel{"GeForce RTX 3090", "GeForce", 0x220410DE, 7};

// The SplitMix64 step: spreads nearby seeds over all 64 bits. It keeps no state and relies on
// unsigned wraparound, so a seed gives the same number in every run.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Fills the 8-4-4-4-12 hex digits from two mixed words: a supplies the first 64 bits, b the other
// 64. The XOR gives b an input different from a's.
std::string makeUuid(uint64_t seed) {
  uint64_t a = mix(seed), b = mix(seed ^ 0x5555);
  return fmt::format("GPU-{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                     b >> 48, b & 0xFFFFFFFFFFFFULL);
}

Gpu makeGpu(const Model& m, int host, int index, uint32_t bus, uint64_t fleet_seed) {
  Gpu g;
  g.name = m.name;
  g.series = m.series;
  // Each host has a block of 64 seeds. Indexes stay below 5, so host 3, index 2 gets offset 194
  // and can't meet host 4, which starts at 256.
  uint64_t seed = fleet_seed * 1000003 + static_cast<uint64_t>(host) * 64 + static_cast<uint64_t>(index);
  g.uuid = makeUuid(seed);
  // Host and index alone keep the serials of a fleet apart: host 13, index 1 starts with
  // 165401301, and four mixed digits follow.
  g.serial_number = fmt::format("1654{:03d}{:02d}{:04d}", host, index, mix(seed) % 10000);
  g.pci_device_id = m.device_id;
  g.pci_bus = bus;
  g.architecture = m.architecture;
  return g;
}

// Host i (1-based) gets 1 to 4 supported GPUs on distinct buses between 1 and
// 15, listed out of bus order; every tenth host, starting with the third, also
// has an unsupported GPU on bus 0, below all the others.
std::vector<Gpu> generateGpus(int host, uint64_t fleet_seed) {
  std::vector<Gpu> gpus;
  int count = 1 + static_cast<int>(mix(static_cast<uint64_t>(host) + fleet_seed) % 4);
  for (int j = 0; j < count; ++j) {
    // Consecutive indexes into eight models, so the at most four GPUs here all differ. Host 1
    // starts at index 3, the A10.
    const Model& m = kSupportedModels[static_cast<size_t>(host * 3 + j) % kSupportedModels.size()];
    // The steps 0, 4, 8 and 12 stay distinct modulo 15, and the + 1 leaves bus 0 free. Host 13
    // with four GPUs gets buses 14, 3, 7 and 11.
    uint32_t bus = static_cast<uint32_t>((host + 4 * j) % 15 + 1);
    gpus.push_back(makeGpu(m, host, j, bus, fleet_seed));
  }
  // Passing count as the index continues the numbering, so this GPU shares no seed with the ones
  // above.
  if (host % 10 == 3) gpus.push_back(makeGpu(kUnsupportedModel, host, count, 0, fleet_seed));
  return gpus;
}

// Accepts 531632350 as well as the texts "531632350" and "0x1FB010DE". Negative numbers, fractions
// and values above 32 bits fall through to the one error at the end.
base::Result<uint32_t> readU32(const nlohmann::json& v, const char* key) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= 0xFFFFFFFFULL) return static_cast<uint32_t>(n);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    int base = 10;
    std::string_view digits = s;
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is
    // rejected. A leading zero does not mean octal: "010" is ten.
    if (digits.size() > 2 && (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X")) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // The parse must reach the end of the text, so "7 " or "12abc" fails instead of giving its
    // leading number.
    if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) return n;
  }
  return base::Error(fmt::format("\"{}\" must be an unsigned 32-bit number or a number text", key));
}

// The result has two layers: an error for a wrong type, and inside a success an empty optional
// when the key is missing or null.
base::Result<std::optional<std::string>> readOptionalText(const nlohmann::json& gpu, const char* key) {
  auto it = gpu.find(key);
  if (it == gpu.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::Error(fmt::format("\"{}\" must be a text or null", key));
  return std::optional<std::string>{it->get<std::string>()};
}

// Stops at the first bad field. Only uuid and serial_number may be missing or null; keys not read
// here are ignored.
base::Result<Gpu> gpuFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("a GPU must be an object");
  Gpu g;
  // Pairs each key with a pointer into g, so one loop body checks and stores several fields.
  for (auto [key, field] : {std::pair{"name", &g.name}, std::pair{"series", &g.series}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return base::Error(fmt::format("GPU \"{}\" must be a text", key));
    *field = it->get<std::string>();
  }
  auto uuid = readOptionalText(j, "uuid");
  if (!uuid) return uuid.error();
  g.uuid = *uuid;
  auto serial = readOptionalText(j, "serial_number");
  if (!serial) return serial.error();
  g.serial_number = *serial;
  for (auto [key, field] : {std::pair{"pci_device_id", &g.pci_device_id}, std::pair{"pci_bus", &g.pci_bus},
                            std::pair{"architecture", &g.architecture}}) {
    auto it = j.find(key);
    if (it == j.end()) return base::Error(fmt::format("GPU \"{}\" is missing", key));
    auto n = readU32(*it, key);
    if (!n) return n.error();
    *field = *n;
  }
  return g;
}

// A missing or null list means no faults. One bad entry fails the whole list; order and duplicates
// are kept.
base::Result<std::vector<Fault>> faultsFromJson(const nlohmann::json& host) {
  std::vector<Fault> faults;
  auto it = host.find("faults");
  if (it == host.end() || it->is_null()) return faults;
  if (!it->is_array()) return base::Error("\"faults\" must be a list of texts");
  for (const auto& f : *it) {
    if (!f.is_string()) return base::Error("\"faults\" must be a list of texts");
    auto fault = ParseFault(f.get<std::string>());
    if (!fault) return fault.error();
    faults.push_back(*fault);
  }
  return faults;
}

}  // namespace

// With "slow:1" and "slow:5" on one host, the first wins. The pointer leads into faults and lasts
// only while that vector is unchanged.
const Fault* Host::FindFault(std::string_view kind) const {
  for (const auto& f : faults)
    if (f.kind == kind) return &f;
  return nullptr;
}

// Compares text, not addresses, so callers need the spelling BuildFleet produces. The pointer
// leads into hosts; null means no such host.
const Host* Fleet::FindHost(std::string_view ip) const {
  for (const auto& h : hosts)
    if (h.ip == ip) return &h;
  return nullptr;
}

// Accepts one spelling per address, which lets FindHost compare plain strings.
bool IsCanonicalIPv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('.', pos);
    std::string_view part =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Three digits at most keep v at 999 or below. An empty part covers "1..2.3" and a trailing
    // dot; "0" passes but "01" does not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

// Splits at the first colon: "slow:30" gives kind slow and value 30. A kind that takes a value is
// never returned without one, and the management command relies on this when it dereferences the
// value unchecked.
base::Result<Fault> ParseFault(std::string_view text) {
  std::string_view name = text;
  std::optional<std::string_view> value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
  }
  for (const auto& kind : kFaultKinds) {
    if (kind.name != name) continue;
    if (!kind.takes_value) {
      // The optional tells "hang" from "hang:": the second has a value, though an empty one, and
      // is refused.
      if (value) return base::Error(fmt::format("fault \"{}\" takes no value", text));
      return Fault{std::string(name), std::nullopt};
    }
    // -1 stands for a missing, malformed or overflowing value, so all of them reach the same error
    // as a negative number. Zero is accepted.
    int64_t n = -1;
    if (value) {
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || p != value->data() + value->size()) n = -1;
    }
    if (n < 0 || n > kind.max_value)
      return base::Error(
          fmt::format("fault \"{}\" needs a number from 0 to {} after \"{}:\"", text, kind.max_value, name));
    return Fault{std::string(name), n};
  }
  return base::Error(fmt::format("unknown fault \"{}\"", text));
}

// Inverse of ParseFault: the text it returns parses back to the same kind and value.
std::string FaultText(const Fault& fault) {
  return fault.value ? fmt::format("{}:{}", fault.kind, *fault.value) : fault.kind;
}

// Entries in "hosts" describe the first hosts in order; the rest up to host_count are generated. A
// null input means that all are generated, and a host_count of 0 or less means as many as are
// listed.
base::Result<Fleet> BuildFleet(const nlohmann::json& input, int host_count, const std::string& prefix) {
  const nlohmann::json* listed = nullptr;
  if (!input.is_null()) {
    if (!input.is_object()) return base::Error("the fleet file must hold a JSON object");
    auto it = input.find("hosts");
    if (it != input.end()) {
      if (!it->is_array()) return base::Error("\"hosts\" must be a list");
      listed = &*it;
    }
  }
  int listed_count = listed ? static_cast<int>(listed->size()) : 0;
  if (host_count <= 0) host_count = listed_count;
  if (host_count < 1 || host_count > kMaxHosts)
    return base::Error(fmt::format("the fleet must have 1 to {} hosts, not {}", kMaxHosts, host_count));
  if (listed_count > host_count)
    return base::Error(
        fmt::format("the fleet file lists {} hosts but the fleet has only {}", listed_count, host_count));
  if (!IsCanonicalIPv4(prefix + "1") || !IsCanonicalIPv4(prefix + "200") || prefix.rfind("127.", 0) != 0)
    return base::Error(fmt::format("prefix \"{}\" must be three octets of 127.0.0.0/8 and a dot", prefix));

  uint64_t fleet_seed = 0;
  // Hashes the prefix into the seed, so the generated GPUs depend on the address range as well as
  // the host number.
  for (char c : prefix) fleet_seed = fleet_seed * 131 + static_cast<unsigned char>(c);
  Fleet fleet;
  fleet.prefix = prefix;
  for (int i = 1; i <= host_count; ++i) {
    Host h;
    h.ip = prefix + std::to_string(i);
    const nlohmann::json* entry =
        (listed && i <= listed_count) ? &(*listed)[static_cast<size_t>(i - 1)] : nullptr;
    if (entry && !entry->is_object())
      return base::Error(fmt::format("host {}: an entry must be an object", i));
    // Without an entry this iterator belongs to no container, so the test below must check entry
    // before comparing it.
    auto gpus = entry ? entry->find("gpus") : nlohmann::json::const_iterator{};
    // An explicit empty list gives a host without GPUs; only a missing key brings generated ones.
    // A null is an error here, unlike for "faults".
    if (entry && gpus != entry->end()) {
      if (!gpus->is_array()) return base::Error(fmt::format("host {}: \"gpus\" must be a list", i));
      for (const auto& gj : *gpus) {
        auto g = gpuFromJson(gj);
        if (!g) return base::Wrap(fmt::format("host {}", i), g.error());
        h.gpus.push_back(*g);
      }
    } else {
      h.gpus = generateGpus(i, fleet_seed);
    }
    if (entry) {
      auto faults = faultsFromJson(*entry);
      if (!faults) return base::Wrap(fmt::format("host {}", i), faults.error());
      h.faults = *faults;
    }
    fleet.hosts.push_back(std::move(h));
  }
  return fleet;
}

nlohmann::json GpuToJson(const Gpu& g) {
  nlohmann::json j;
  j["name"] = g.name;
  j["series"] = g.series;
  // An absent value is written as null, which readOptionalText turns back into an empty optional.
  j["uuid"] = g.uuid ? nlohmann::json(*g.uuid) : nlohmann::json(nullptr);
  j["serial_number"] = g.serial_number ? nlohmann::json(*g.serial_number) : nlohmann::json(nullptr);
  j["pci_device_id"] = g.pci_device_id;
  j["pci_bus"] = g.pci_bus;
  j["architecture"] = g.architecture;
  return j;
}

// Writes "gpus" even when it is empty. If the key were left out, reading the description back
// would generate GPUs for that host.
nlohmann::json FleetToJson(const Fleet& fleet) {
  nlohmann::json hosts = nlohmann::json::array();
  for (const auto& h : fleet.hosts) {
    nlohmann::json gpus = nlohmann::json::array();
    for (const auto& g : h.gpus) gpus.push_back(GpuToJson(g));
    nlohmann::json faults = nlohmann::json::array();
    for (const auto& f : h.faults) faults.push_back(FaultText(f));
    // Each inner pair starts with a string, so the JSON library builds an object here, not a list
    // of lists.
    hosts.push_back({{"ip", h.ip}, {"gpus", gpus}, {"faults", faults}});
  }
  return {{"prefix", fleet.prefix}, {"hosts", hosts}};
}

base::Result<Fleet> FleetFromJson(const nlohmann::json& doc) {
  if (!doc.is_object() || !doc.contains("prefix") || !doc["prefix"].is_string())
    return base::Error("the fleet description has no \"prefix\"");
  std::string prefix = doc["prefix"].get<std::string>();
  // A count of 0 takes the number of listed hosts, so a description that lists none is refused.
  auto fleet = BuildFleet(doc, 0, prefix);
  if (!fleet) return fleet;
  // BuildFleet succeeded with count 0, so "hosts" exists, is a non-empty list of objects and
  // matches fleet->hosts in length. This lookup on a const document and the indexing below depend
  // on that.
  const auto& listed = doc["hosts"];
  for (size_t i = 0; i < listed.size(); ++i) {
    auto ip = listed[i].find("ip");
    // BuildFleet derives addresses from position and ignores "ip", so a reordered or edited list
    // is caught here: under prefix "127.0.0." the third entry must say 127.0.0.3.
    if (ip == listed[i].end() || *ip != fleet->hosts[i].ip)
      return base::Error(
          fmt::format("host {} of the fleet description is not {}", i + 1, fleet->hosts[i].ip));
  }
  return fleet;
}

base::Result<Fleet> LoadFleetFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Error(fmt::format("cannot open {}", path));
  // The false turns parse exceptions off; bad JSON then comes back as a discarded value, which the
  // next line tests.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return base::Error(fmt::format("{} is not valid JSON", path));
  auto fleet = FleetFromJson(doc);
  if (!fleet) return base::Wrap(path, fleet.error());
  return fleet;
}

}  // namespace orvane::sim
