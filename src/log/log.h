#pragma once

// The logging module's face: levels, attributes and the process-wide
// logger. How records are formatted and where they go is the module's own
// business (log/internal/logger.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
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

namespace internal {
class Handler;
struct LogConfig;
}  // namespace internal

// The logger the program uses: a handler and the config it was built from.
class WrappedLogger {
 public:
  // A logger that is enabled for no level and writes nothing.
  WrappedLogger();
  WrappedLogger(std::shared_ptr<internal::Handler> handler, internal::LogConfig config);

  void Debug(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const;
  void Info(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const;
  void Warn(std::string_view msg, Attrs attrs = {},
            std::source_location loc = std::source_location::current()) const;
  void Error(std::string_view msg, Attrs attrs = {},
             std::source_location loc = std::source_location::current()) const;
  // Write errors are discarded: logging never fails the caller.
  void Log(orvane::log::Level level, std::string_view msg, Attrs attrs,
           std::source_location loc = std::source_location::current()) const;
  bool Enabled(orvane::log::Level level) const;

  WrappedLogger With(const Attrs& attrs) const;
  WrappedLogger WithGroup(std::string_view name) const;

  const std::shared_ptr<internal::Handler>& handler() const { return handler_; }
  // The settings the logger was built from.
  const internal::LogConfig& config() const;

 private:
  std::shared_ptr<internal::Handler> handler_;
  std::shared_ptr<const internal::LogConfig> config_;
};

// The process-wide logger. Always usable: when the log directory could not be
// created it discards every record.
WrappedLogger& Instance();

// Builds the process-wide logger from the default settings (creating ./logs). Called
// once by the program at start-up, before any other thread runs. On failure
// Instance() keeps discarding records and the error is returned.
// `onLocked`, when given, is called once with the log file's name, the first
// time a record is dropped because another process held the file's lock for
// more than 2 s.
base::Status Init(const std::function<void(std::string_view)>& onLocked = {});

}  // namespace orvane::log
