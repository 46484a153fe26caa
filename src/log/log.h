#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvane::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute value of a record: written as a JSON string, number, bool or
// array of strings.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

using Attrs = std::vector<Attr>;

class WrappedLogger;

// The process-wide logger. Always usable: when the log directory could not be
// created it discards every record.
WrappedLogger& Instance();

}  // namespace orvane::log

#include "log/logger.h"
