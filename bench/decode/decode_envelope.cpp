// Time to decode a 4 MiB response body of each shape a host may send, and
// the outcome. Run: build/bench/decode-envelope [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/internal/http.h"

namespace {

// Target size: 4 << 20 is 4194304 bytes. Bodies are built to land close to it, not exactly on it.
constexpr size_t kBody = 4 << 20;

// Repeats `item` after `head`, joined by commas, until the body is near
// 4 MiB, then closes it with `tail`.
std::string filled(const std::string& head, const std::function<std::string(size_t)>& item,
                   const std::string& tail) {
  std::string out = head;
  // The size is tested before an item is added, so the result passes kBody - 64 by at most one
  // item and its comma.
  for (size_t i = 0; out.size() + tail.size() < kBody - 64; ++i) {
    if (i > 0) out += ',';
    out += item(i);
  }
  return out + tail;
}

// One table row: a literal as the label and the complete JSON text that is decoded.
struct Shape {
  const char* name;
  std::string body;
};

std::vector<Shape> shapes() {
  const std::string gpu =
      R"({"name":"NVIDIA A100","series":"Tesla","uuid":"GPU-0b0e5f3a-7c2d-4e51-9a1b-2c3d4e5f6a7b",)"
      R"("serial_number":"1324021045781","pci_device_id":548409566,"pci_bus":3,"architecture":7})";
  std::vector<Shape> all;
  all.push_back({"a GPU list of 4 records", R"({"code":0,"data":[)" + gpu + "," + gpu + "," + gpu + "," +
                                                gpu + R"(],"metadata":{"host":"h","request_id":"r"}})"});
  all.push_back(
      {"metadata with many members", filled(R"({"code":0,"data":[],"metadata":{)",
                                            [](size_t i) { return fmt::format("\"m{}\":0", i); }, "}}")});
  all.push_back({"many empty records", filled(R"({"code":0,"data":[)", [](size_t) { return "{}"; }, "]}")});
  all.push_back({"many numbers", filled(R"({"code":0,"data":[)", [](size_t) { return "7"; }, "]}")});
  // Head and tail add 34 bytes to the kBody - 64 letters, so this body is 4194274 bytes long.
  all.push_back(
      {"one long string", R"({"code":0,"data":[],"metadata":")" + std::string(kBody - 64, 'x') + R"("})"});
  // The same key repeats, unlike the m0, m1, m2 members above: a long text whose object has only
  // one distinct name.
  all.push_back({"many members of one key", filled(R"({"code":0,"data":[],"metadata":{)",
                                                   [](size_t) { return std::string("\"k\":0"); }, "}}")});
  all.push_back({"many GPU records", filled(R"({"code":0,"data":[)", [&](size_t) { return gpu; }, "]}")});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that atoi reads as 0 or less becomes 1 round, so ms is never empty when its median is
  // taken.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("%-28s %9s %10s  %s\n", "shape", "bytes", "median ms", "outcome");
  for (const Shape& s : shapes()) {
    std::vector<double> ms;
    std::string outcome;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto env = orvane::api::internal::decodeEnvelope(s.body);
      // The clock is read before env goes out of scope, so freeing the decoded result is not
      // counted.
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // A rejected body is a result too: its time counts and its message is printed.
      outcome = env ? "decoded" : env.error().message();
    }
    std::sort(ms.begin(), ms.end());
    // Five rounds give index 2, the middle; four also give index 2, the upper of the two middle
    // times.
    std::printf("%-28s %9zu %10.2f  %s\n", s.name, s.body.size(), ms[ms.size() / 2], outcome.c_str());
  }
  return 0;
}
