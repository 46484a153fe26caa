#include "base/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane::base {

void Println(std::string_view line) {
  static std::mutex mu;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane::base
