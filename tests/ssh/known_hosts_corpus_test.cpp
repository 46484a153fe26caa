// The known_hosts reader against the ssh client as the judge. Files of every
// cause the two could read differently, with their neighbours on both sides
// of each limit, and random files built from the same pieces, are decided
// by `ssh -o StrictHostKeyChecking=yes` and by the program (its real dial
// and its dry run's lookup), against two private sshd on loopback: one with
// an ed25519 host key, one with RSA, ECDSA and ed25519 keys, each on port 22
// and on 2299.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "crypto/crypto.h"
#include "ssh/internal/errors.h"
#include "ssh/ssh.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/run.h"
#include "support/ssh_agent.h"
#include "support/ssh_client.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testsupport::WireString;

constexpr uint16_t kOtherPort = 2299;

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "TYPE BASE64" of a .pub file.
std::string keyText(const std::string& pubPath) {
  const std::string line = readLine(pubPath);
  const size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

// A private sshd on ip, ports 22 and 2299, with host keys of the types
// given, that lets root in with a key.
class Sshd {
 public:
  Sshd(std::string ip, const std::vector<std::string>& types) : ip_(std::move(ip)) {
    if (!testsupport::MakeKeyPair(dir_, "user")) return;
    std::filesystem::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
    std::ofstream conf(dir_ + "/sshd_config");
    conf << "ListenAddress " << ip_ << ":22\nListenAddress " << ip_ << ":" << kOtherPort << "\n";
    for (const std::string& type : types) {
      testsupport::KeyOptions options;
      options.type = type;
      if (!testsupport::MakeKeyPair(dir_, "host_" + type, options)) return;
      conf << "HostKey " << dir_ << "/host_" << type << "\n";
      keys_[type] = keyText(dir_ + "/host_" + type + ".pub");
    }
    conf << "PidFile " << dir_ << "/sshd.pid\nAuthorizedKeysFile " << dir_ << "/authorized_keys\n"
         << "PermitRootLogin prohibit-password\nAllowUsers root\nPasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\nUseDNS no\nMaxStartups 64\n";
    conf.close();
    ::mkdir("/run/sshd", 0755);
    if (std::system(("/usr/sbin/sshd -f " + dir_ + "/sshd_config -E " + dir_ + "/log").c_str()) != 0) return;
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
      std::ifstream pidFile(dir_ + "/sshd.pid");
      if (!(pidFile >> pid_)) {
        pid_ = 0;
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~Sshd() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool Up() const { return pid_ > 0; }
  const std::string& IP() const { return ip_; }
  const std::string& Dir() const { return dir_; }
  std::string UserKey() const { return dir_ + "/user"; }
  // "TYPE BASE64" of its host key of this type.
  const std::string& Key(const std::string& type) const { return keys_.at(type); }
  const std::map<std::string, std::string>& Keys() const { return keys_; }

 private:
  std::string ip_;
  testsupport::TempDir tmp_{"orvane-kh-sshd"};
  const std::string dir_ = tmp_.Path();
  std::map<std::string, std::string> keys_;
  pid_t pid_ = 0;
};

struct Target {
  const Sshd* sshd = nullptr;
  uint16_t port = 22;
  std::string Name() const { return port == 22 ? sshd->IP() : fmt::format("[{}]:{}", sshd->IP(), port); }
  std::string Label() const { return fmt::format("{} port {}", sshd->IP(), port); }
};

// The wire form's fields, and back.
std::vector<std::string> fieldsOf(std::string blob) {
  std::vector<std::string> out;
  while (blob.size() >= 4) {
    const size_t len = (size_t{static_cast<unsigned char>(blob[0])} << 24) |
                       (size_t{static_cast<unsigned char>(blob[1])} << 16) |
                       (size_t{static_cast<unsigned char>(blob[2])} << 8) |
                       size_t{static_cast<unsigned char>(blob[3])};
    out.push_back(blob.substr(4, len));
    blob.erase(0, 4 + len);
  }
  return out;
}
std::string blobOf(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += WireString(f);
  return out;
}

// One way of writing a key on a line: its name in the causes, and the text.
struct KeyForm {
  std::string cause;
  std::string text;
};

std::string typeOf(const std::string& key) { return key.substr(0, key.find(' ')); }
std::string blobOfKey(const std::string& key) { return *crypto::Base64Decode(key.substr(key.find(' ') + 1)); }
std::string withBlob(const std::string& type, const std::string& blob) {
  return type + " " + crypto::Base64Encode(blob);
}

// Every way of writing `key` (a host key) that the two readers could
// disagree on.
std::vector<KeyForm> keyForms(const std::string& key) {
  const std::string type = typeOf(key);
  const std::string b64 = key.substr(type.size() + 1);
  const std::string blob = blobOfKey(key);
  auto fields = fieldsOf(blob);
  std::vector<KeyForm> forms = {
      {"as written", key},
      {"= for the first digit", type + " =" + b64.substr(1)},
      {"---- after the base64", key + "----"},
      {"\\v inside the base64", type + " " + b64.substr(0, 10) + "\v" + b64.substr(10)},
      {"\\f inside the base64", type + " " + b64.substr(0, 10) + "\f" + b64.substr(10)},
      {"\\r inside the base64", type + " " + b64.substr(0, 10) + "\r" + b64.substr(10)},
      {"NUL right after the key", key + std::string(1, '\0') + " comment"},
      {"a trailing field in the blob", withBlob(type, blob + WireString("extra"))},
      {"unknown type", "ssh-foo " + b64},
      {"a cut-short base64", type + " " + b64.substr(0, b64.size() - 8)},
      {"unpadded base64", type + " " + b64.substr(0, b64.find('='))},
  };
  if (!fields.empty()) {
    auto renamed = fields;
    std::string upper = type;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    renamed[0] = type == "ssh-ed25519" ? "ED25519" : type == "ssh-rsa" ? "rsa" : upper;
    forms.push_back({"the blob's type in another spelling", withBlob(type, blobOf(renamed))});
  }
  if (b64.back() == '=') {
    // Bits that spill past the last byte set: the digit before the padding.
    std::string spilled = b64;
    const size_t last = spilled.find('=') - 1;
    spilled[last] = spilled[last] == 'A' ? 'B' : static_cast<char>(spilled[last] | 1);
    forms.push_back({"pad bits set", type + " " + spilled});
  }
  if (type == "ssh-ed25519" && fields.size() == 2) {
    forms.push_back({"a 31-byte ed25519 key", withBlob(type, blobOf({fields[0], fields[1].substr(0, 31)}))});
    forms.push_back({"a 33-byte ed25519 key", withBlob(type, blobOf({fields[0], fields[1] + "x"}))});
  }
  if (type == "ssh-rsa" && fields.size() == 3) {
    forms.push_back({"rsa-sha2-512 as the type", "rsa-sha2-512 " + b64});
    forms.push_back({"rsa-sha2-256 as the type", "rsa-sha2-256 " + b64});
    forms.push_back({"a leading zero byte in n",
                     withBlob(type, blobOf({fields[0], fields[1], std::string(1, '\0') + fields[2]}))});
    forms.push_back({"a leading zero byte in e",
                     withBlob(type, blobOf({fields[0], std::string(1, '\0') + fields[1], fields[2]}))});
    forms.push_back(
        {"rsa-sha2-512 as the blob's type", withBlob(type, blobOf({"rsa-sha2-512", fields[1], fields[2]}))});
  }
  if (type.rfind("ecdsa-", 0) == 0 && fields.size() == 3 && !fields[2].empty()) {
    const std::string& point = fields[2];
    const size_t half = (point.size() - 1) / 2;
    const bool odd = (static_cast<unsigned char>(point.back()) & 1) != 0;
    const std::string compressed = std::string(1, odd ? '\x03' : '\x02') + point.substr(1, half);
    forms.push_back({"a compressed ECDSA point", withBlob(type, blobOf({fields[0], fields[1], compressed}))});
  }
  return forms;
}

// A hashed name for `name` with a salt of `bytes` bytes, as ssh-keygen -H
// writes one for 20.
std::string hashed(const std::string& name, size_t bytes, char fill = 's') {
  const std::string salt(bytes, fill);
  return "|1|" + crypto::Base64Encode(salt) + "|" + crypto::Base64Encode(crypto::HMACSHA1(salt, name));
}

// Every way of naming the target in the host field.
std::vector<KeyForm> hostForms(const Target& t, const std::string& otherName) {
  const std::string name = t.Name();
  const std::string ip = t.sshd->IP();
  const std::string wildcard = t.port == 22 ? "127.0.78.*" : fmt::format("[127.0.78.*]:{}", t.port);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string goodHash = hashed(name, 20);
  std::string paddedHash = goodHash;
  paddedHash[paddedHash.size() - 2] = static_cast<char>(paddedHash[paddedHash.size() - 2] | 1);
  return {
      {"the name", name},
      {"the plain address", ip},
      {"a wildcard", wildcard},
      {"*", "*"},
      {"a list with it", otherName + "," + name},
      {"negated first", "!" + name + ",*"},
      {"negated last", "*,!" + name},
      {"upper case", upper},
      {"a 1022-character subpattern after it", name + "," + std::string(1022, 'x')},
      {"a 1023-character subpattern after it", name + "," + std::string(1023, 'x')},
      {"* and a negated 1023-character subpattern", "*,!" + std::string(1023, 'x')},
      {"NUL after another name", otherName + std::string(1, '\0') + "," + name},
      {"NUL after it", name + std::string(1, '\0') + "," + otherName},
      {"NUL before a negation", "*," + std::string(1, '\0') + "!" + name},
      {"hashed", goodHash},
      {"hashed, 16-byte salt", hashed(name, 16)},
      {"hashed, 21-byte salt", hashed(name, 21)},
      {"hashed, 32-byte salt", hashed(name, 32)},
      {"hashed, 1-byte salt", hashed(name, 1)},
      {"hashed, pad bits in the hash", paddedHash},
      {"| in front of a list", "|x," + name},
      {"another host", otherName},
  };
}

const std::vector<KeyForm>& markerForms() {
  static const std::vector<KeyForm> kMarkers = {
      {"", ""},
      {"@revoked", "@revoked "},
      {"@cert-authority", "@cert-authority "},
      {"two markers", "@revoked @revoked "},
      {"an unknown marker", "@foo "},
      {"@revoked and a tab", "@revoked\t"},
  };
  return kMarkers;
}

struct Case {
  std::string cause;
  std::string text;
};

// What a client made of the file: trusted, or refused as a host with no
// entry, a changed key, a revoked key, or something else.
enum class Outcome { Trusted, NoEntry, Changed, Revoked, Other };

std::string_view nameOf(Outcome o) {
  static constexpr std::string_view kNames[] = {"trusts", "has no entry", "says changed", "says revoked",
                                                "refuses"};
  return kNames[static_cast<int>(o)];
}

// ssh's outcome from its exit status and its error lines.
Outcome sshOutcome(const testsupport::RunOutput& out) {
  if (out.exitCode == 0) return Outcome::Trusted;
  if (out.err.find("REVOKED HOST KEY") != std::string::npos) return Outcome::Revoked;
  if (out.err.find("IDENTIFICATION HAS CHANGED") != std::string::npos) return Outcome::Changed;
  if (out.err.find("host key is known for") != std::string::npos) return Outcome::NoEntry;
  return Outcome::Other;
}

// The program's outcome from its dial's reason.
Outcome runOutcome(const base::Status& err) {
  if (!err) return Outcome::Trusted;
  const std::string& why = err->message();
  if (why.find(" is revoked (") != std::string::npos) return Outcome::Revoked;
  if (ssh::IsChangedHostKeyReason(why)) return Outcome::Changed;
  if (why.find("no key for host") != std::string::npos ||
      why.find("certificate authority") != std::string::npos) {
    return Outcome::NoEntry;
  }
  return Outcome::Other;
}

struct Verdicts {
  Outcome ssh = Outcome::Other;
  Outcome run = Outcome::Other;
  ssh::KnownHosts::Verdict lookup = ssh::KnownHosts::Verdict::Unknown;
  std::string why;
};

class Corpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0) return;
    one_ = new Sshd("127.0.78.1", {"ed25519"});
    three_ = new Sshd("127.0.78.2", {"rsa", "ecdsa", "ed25519"});
  }
  static void TearDownTestSuite() {
    delete one_;
    delete three_;
  }
  void SetUp() override {
    if (one_ == nullptr || !one_->Up() || !three_->Up()) GTEST_SKIP() << "no private sshd on this machine";
    auto rogue = testsupport::MakeKeyPair(dir_.Path(), "rogue");
    ASSERT_TRUE(rogue);
    rogue_ = keyText(*rogue + ".pub");
    // The certificate of a host key, for @revoked given as a certificate.
    ASSERT_TRUE(testsupport::MakeKeyPair(dir_.Path(), "ca"));
    targets_ = {{one_, 22}, {one_, kOtherPort}, {three_, 22}, {three_, kOtherPort}};
  }

  // A certificate of the sshd's ed25519 host key.
  std::string certificate(const Sshd& sshd) {
    const std::string pub = dir_.Path() + "/cert-" + sshd.IP() + ".pub";
    std::ofstream(pub) << sshd.Key("ed25519") << "\n";
    testsupport::RunProgram({"ssh-keygen", "-q", "-s", dir_.Path() + "/ca", "-h", "-I", "host", pub});
    return keyText(dir_.Path() + "/cert-" + sshd.IP() + "-cert.pub");
  }

  // How ssh and the program decide the file for the target.
  Verdicts decide(const Target& t, const std::string& file) {
    Verdicts v;
    auto out = testsupport::RunProgram({"ssh",
                                        "-F",
                                        "/dev/null",
                                        "-o",
                                        "StrictHostKeyChecking=yes",
                                        "-o",
                                        "UserKnownHostsFile=" + file,
                                        "-o",
                                        "GlobalKnownHostsFile=/dev/null",
                                        "-o",
                                        "BatchMode=yes",
                                        "-o",
                                        "IdentitiesOnly=yes",
                                        "-o",
                                        "CheckHostIP=no",
                                        "-o",
                                        "ConnectTimeout=10",
                                        "-o",
                                        "LogLevel=ERROR",
                                        "-i",
                                        t.sshd->UserKey(),
                                        "-p",
                                        std::to_string(t.port),
                                        "root@" + t.sshd->IP(),
                                        "true"});
    v.ssh = sshOutcome(out);
    auto client = ssh::NewSSHClient(t.sshd->IP(), t.port,
                                    testsupport::SSHClientConfig("root", t.sshd->UserKey(), "", file));
    if (client) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
      base::Status err = (*client)->Connect(ctx.ctx);
      v.run = runOutcome(err);
      if (err) v.why = err->message();
      (void)(*client)->Close();
    }
    auto known = ssh::KnownHosts::Load(file);
    if (known) v.lookup = known->Lookup(t.sshd->IP(), t.port).verdict;
    return v;
  }

  // Where the program's run or dry run says otherwise than ssh, why.
  static std::optional<std::string> disagreement(const Target& t, const Verdicts& v) {
    using Verdict = ssh::KnownHosts::Verdict;
    if (v.ssh != v.run) {
      return fmt::format("ssh {}, the program {}", nameOf(v.ssh), nameOf(v.run));
    }
    if (v.run == Outcome::Trusted && v.lookup != Verdict::Known)
      return std::string("the dry run finds no key");
    // Off port 22 a plain line with another key is an entry to the dry run,
    // which has no key to compare, and none to ssh's second look.
    if (v.run == Outcome::NoEntry && t.port == 22 && v.lookup == Verdict::Known) {
      return std::string("the dry run finds an entry");
    }
    return std::nullopt;
  }

  // Decides every case for every target, one thread per target.
  void run(const std::vector<Case>& cases) {
    std::vector<std::thread> workers;
    for (size_t ti = 0; ti < targets_.size(); ++ti) {
      workers.emplace_back([&, ti] {
        const Target& t = targets_[ti];
        for (size_t ci = 0; ci < cases.size(); ++ci) {
          const std::string file = fmt::format("{}/kh-{}-{}", dir_.Path(), ti, ci);
          std::ofstream(file, std::ios::binary) << cases[ci].text;
          const Verdicts v = decide(t, file);
          std::lock_guard<std::mutex> lock(mu_);
          ++total_;
          if (v.ssh == Outcome::Other || v.run == Outcome::Other) {
            ADD_FAILURE() << t.Label() << ": " << cases[ci].cause << ": refused for another cause: " << v.why;
            continue;
          }
          // Stricter than ssh on purpose: a malformed revocation that ssh
          // skips revokes one of the host's keys for the program, which
          // then refuses it, or asks for another key that it does not know.
          if (v.ssh != v.run && v.run != Outcome::Trusted && stricterRevocation(t, file)) {
            ++stricter_;
            continue;
          }
          auto why = disagreement(t, v);
          if (!why) continue;
          ++disagree_[fmt::format("{}: {}", cases[ci].cause, *why)];
          ADD_FAILURE() << t.Label() << ": " << cases[ci].cause << ": " << *why << " (" << v.why << ")";
        }
      });
    }
    for (auto& w : workers) w.join();
  }

  // True when the program refuses the target's key through a revocation
  // that ssh skips as malformed.
  static bool stricterRevocation(const Target& t, const std::string& file) {
    auto known = ssh::KnownHosts::Load(file);
    if (!known) return false;
    for (const auto& entry : t.sshd->Keys()) {
      const auto d = known->Check(t.sshd->IP(), t.port, blobOfKey(entry.second));
      if (d.verdict == ssh::KnownHosts::Verdict::Revoked && d.stricter) return true;
    }
    return false;
  }

  void report(const char* what) {
    size_t disagreements = 0;
    for (const auto& [cause, n] : disagree_) disagreements += n;
    std::printf("%s: %zu cases, %zu agree, %zu disagree, %zu stricter than ssh on purpose\n", what, total_,
                total_ - disagreements - stricter_, disagreements, stricter_);
    for (const auto& [cause, n] : disagree_) std::printf("  %zu  %s\n", n, cause.c_str());
  }

  static Sshd* one_;
  static Sshd* three_;
  testsupport::TempDir dir_{"orvane-kh-corpus"};
  std::string rogue_;
  std::vector<Target> targets_;
  std::mutex mu_;
  size_t total_ = 0;
  size_t stricter_ = 0;
  std::map<std::string, size_t> disagree_;
};

Sshd* Corpus::one_ = nullptr;
Sshd* Corpus::three_ = nullptr;

// Each cause on its own line, and beside the right line.
TEST_F(Corpus, EveryCauseIsDecidedAsSSHDecidesIt) {
  std::vector<Case> cases;
  const std::string other = "[127.0.78.9]:22";
  for (const Target& t : targets_) {
    const std::string name = t.Name();
    for (const auto& [type, key] : t.sshd->Keys()) {
      const std::string right = name + " " + key + "\n";
      for (const KeyForm& form : keyForms(key)) {
        cases.push_back({"key " + type + ": " + form.cause, name + " " + form.text + "\n"});
        cases.push_back({"key " + type + ": " + form.cause + ", as @revoked beside the right line",
                         right + "@revoked " + name + " " + form.text + "\n"});
      }
      // A malformed line for another type before a correct line: the type
      // negotiated follows what each reads.
      cases.push_back({"a cut-short ed25519 line before a " + type + " line",
                       name + " " + t.sshd->Key("ed25519").substr(0, 40) + "\n" + right});
      cases.push_back({"a line over 8 KB before a " + type + " line",
                       name + " ssh-ed25519 " + std::string(9000, 'A') + "\n" + right});
    }
    const std::string key = t.sshd->Key("ed25519");
    for (const KeyForm& host : hostForms(t, other)) {
      for (const KeyForm& marker : markerForms()) {
        cases.push_back({fmt::format("{}{}{}", marker.cause, marker.cause.empty() ? "" : " ", host.cause),
                         marker.text + host.text + " " + key + "\n"});
      }
      cases.push_back({"@revoked " + host.cause + " beside the right line",
                       name + " " + key + "\n@revoked " + host.text + " " + key + "\n"});
    }
    cases.push_back({"a certificate on a plain line", name + " " + certificate(*t.sshd) + "\n"});
    cases.push_back({"@revoked as the host's certificate",
                     name + " " + key + "\n@revoked " + name + " " + certificate(*t.sshd) + "\n"});
    cases.push_back({"only @revoked lines", "@revoked " + name + " " + key + "\n"});
    cases.push_back({"another key", name + " " + rogue_ + "\n"});
    cases.push_back(
        {"another key, then the right one", name + " " + rogue_ + "\n" + name + " " + key + "\n"});
    cases.push_back({"the plain address revoked, the port named",
                     "@revoked " + t.sshd->IP() + " " + key + "\n" + t.sshd->IP() + " " + key + "\n"});
  }
  run(cases);
  report("hand-picked");
}

// Random files from the same pieces: one to four lines each.
TEST_F(Corpus, RandomFilesAreDecidedAsSSHDecidesThem) {
  std::mt19937 rng(20261218);
  std::vector<Case> cases;
  for (int i = 0; i < 60; ++i) {
    const Target& t = targets_[rng() % targets_.size()];
    const auto& keys = t.sshd->Keys();
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::string text;
    const size_t lines = 1 + pick(4);
    for (size_t l = 0; l < lines; ++l) {
      auto it = std::next(keys.begin(), static_cast<long>(pick(keys.size())));
      const auto forms = keyForms(it->second);
      const auto hosts = hostForms(t, "[127.0.78.9]:22");
      const KeyForm& key = pick(3) == 0 ? forms[pick(forms.size())] : forms[0];
      const KeyForm& host = pick(3) == 0 ? hosts[pick(hosts.size())] : hosts[pick(3)];
      const KeyForm& marker = pick(4) == 0 ? markerForms()[pick(markerForms().size())] : markerForms()[0];
      text +=
          marker.text + host.text + " " + (pick(8) == 0 ? rogue_ : key.text) + (pick(5) == 0 ? "\r\n" : "\n");
    }
    cases.push_back({fmt::format("random file {}", i), text});
  }
  run(cases);
  report("random");
}

}  // namespace
}  // namespace orvane
