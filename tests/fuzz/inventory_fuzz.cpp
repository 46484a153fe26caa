// The inventory loader from bytes: decode, expand and, when the inventory
// names no key or certificate file, the pre-check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/internal/ranges.h"
#include "fuzz_check.h"

namespace {

using namespace orvane::config;

bool namesFiles(const SSHConfig& ssh, const TLSConfig& tls) {
  return !ssh.SSHKey.empty() || !tls.TLSCa.empty() || !tls.TLSCrt.empty() || !tls.TLSKey.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = DecodeConfigFile(text);
  if (!file) {
    FUZZ_CHECK(!file.error().message().empty());
    return 0;
  }
  auto cfg = file->Expand();
  if (!cfg) {
    FUZZ_CHECK(cfg.error().message().rfind("maximum 200 hosts supported, current: ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(cfg->GetHostCount() <= kMaxHosts);
  FUZZ_CHECK(cfg->SSHUser == file->SSHUser && cfg->APIPort == file->APIPort);
  bool files = namesFiles(*cfg, *cfg);
  for (const auto& [key, host] : cfg->Hosts) {
    FUZZ_CHECK(key == host.IP);
    auto ip = parseIPv4(key);
    FUZZ_CHECK(ip.has_value() && formatIPv4(*ip) == key);
    FUZZ_CHECK(!file->isHostExcluded(key));
    FUZZ_CHECK(cfg->GetHostByIP(key).has_value());
    // Merged records take the globals where the entry left a field unset.
    FUZZ_CHECK(!host.SSHUser.empty() || file->SSHUser.empty());
    FUZZ_CHECK(host.APIPort != 0 || file->APIPort == 0);
    files = files || namesFiles(host, host);
  }
  FUZZ_CHECK(cfg->GetHostsMap().size() == cfg->GetHostCount());
  // The pre-check reads the files the inventory names; the fuzzer must not
  // pick paths on this machine.
  if (!files) (void)cfg->PreCheck();
  return 0;
}
