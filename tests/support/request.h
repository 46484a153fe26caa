#pragma once

#include <functional>
#include <string>

namespace orvane::testsupport {

// A request as the workflows shape theirs: comparable, hashable, printable.
struct Req {
  std::string IP;
  int Port = 22;
  bool operator==(const Req&) const = default;
  std::string String() const { return IP; }
};

}  // namespace orvane::testsupport

template <>
struct std::hash<orvane::testsupport::Req> {
  size_t operator()(const orvane::testsupport::Req& r) const {
    return std::hash<std::string>()(r.IP) ^ (std::hash<int>()(r.Port) << 1);
  }
};
