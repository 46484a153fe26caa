#include "reporter/report_text.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::reporter {

Instant RealClock() { return Instant{WallClock::now(), MonoClock::now()}; }

namespace {

// Dotted decimal with four fields 0 to 255 and no leading zeros.
std::optional<std::string> parseIPv4(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out.push_back(static_cast<char>(static_cast<unsigned char>(value)));
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::string> parseIPv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return std::nullopt;  // zoned: not an address
  std::string text(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return std::nullopt;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return std::string(reinterpret_cast<const char*>(buf + 12), 4);
  }
  return std::string(reinterpret_cast<const char*>(buf), 16);
}

}  // namespace

std::string ipToSortable(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return *v4;
  if (text.find(':') != std::string_view::npos) {
    if (auto v6 = parseIPv6(text)) return *v6;
  }
  return std::string(text);
}

std::string formatReportTime(std::optional<WallClock::time_point> t) {
  if (!t) return "0001-01-01 00:00:00";
  std::time_t secs = WallClock::to_time_t(*t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string formatReportDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kNsPerMs = 1000000;
  int64_t ns = d.count();
  int64_t ms = ns >= 0 ? (ns + kNsPerMs / 2) / kNsPerMs : -((-ns + kNsPerMs / 2) / kNsPerMs);
  return base::FormatDuration(std::chrono::milliseconds(ms));
}

std::string formatPercent(int32_t count, int32_t total) {
  double pct = static_cast<double>(count) / static_cast<double>(total) * 100;
  return fmt::format("{:.1f}", pct);
}

}  // namespace orvane::reporter
