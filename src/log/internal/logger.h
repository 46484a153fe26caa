#pragma once

// How the log module formats records and where it writes them. Only the log
// module and its tests include this header; everyone else uses log/log.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/log.h"

namespace orvane::log::internal {

// The settings a logger is built from. Field order and JSON keys: level,
// environment, filename, max_size, max_backups, max_age, compress,
// local_time, enable_console, simple_console_output, add_source.
struct LogConfig {
  orvane::log::Level Level = orvane::log::Level::Info;
  // "production" selects JSON console records; anything else key=value text.
  std::string Environment = "development";
  // Empty: no file output.
  std::string Filename = "./logs/app.log";
  int MaxSize = 100;  // megabytes (1 MB = 1,048,576 bytes)
  int MaxBackups = 5;
  int MaxAge = 30;  // days
  bool Compress = true;
  bool LocalTime = true;
  bool EnableConsole = false;
  bool SimpleConsoleOutput = false;
  bool AddSource = false;
};

// "DEBUG", "INFO", "WARN", "ERROR"; other values as "INFO+2", "DEBUG-1".
std::string LevelString(Level level);

// The settings NewDefault uses.
LogConfig DefaultConfig();
// The config as a JSON object with the keys above, in that order.
std::string ToJSON(const LogConfig& config);

struct Record {
  std::chrono::system_clock::time_point time;
  orvane::log::Level level = orvane::log::Level::Info;
  std::string message;
  Attrs attrs;
  std::source_location source;
};

// A sink for whole records: each call is one record, written as one unit.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard output), one write
// per record under a lock.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
  std::mutex mu_;
};

// The contract of every log handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(orvane::log::Level level) const = 0;
  virtual base::Status Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

struct HandlerOptions {
  orvane::log::Level level = orvane::log::Level::Info;
  bool addSource = false;
};

// Attributes and groups added by WithAttrs/WithGroup, shared by the JSON and
// text handlers.
struct HandlerScope {
  struct Frame {
    std::string group;  // empty for the top level
    Attrs attrs;
  };
  std::vector<Frame> frames{Frame{}};
};

// The scope with more attributes in its innermost group.
HandlerScope withAttrs(HandlerScope scope, const Attrs& attrs);
// The scope with a new innermost group; an empty name adds none.
HandlerScope withGroup(HandlerScope scope, std::string_view name);

// A handler that writes each record as one line to its writer; `Derived`
// gives the line (`std::string Format(const Record&) const`, with its final
// line feed).
template <typename Derived>
class LineHandler : public Handler {
 public:
  LineHandler(std::shared_ptr<Writer> writer, HandlerOptions options)
      : writer_(std::move(writer)), options_(options) {}
  bool Enabled(orvane::log::Level level) const override { return level >= options_.level; }
  base::Status Handle(const Record& record) override { return writer_->Write(self().Format(record)); }
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    auto h = std::make_shared<Derived>(self());
    static_cast<LineHandler&>(*h).scope_ = withAttrs(scope_, attrs);
    return h;
  }
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<Derived>(self());
    static_cast<LineHandler&>(*h).scope_ = withGroup(scope_, name);
    return h;
  }

 protected:
  const HandlerOptions& options() const { return options_; }
  const HandlerScope& scope() const { return scope_; }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }

  std::shared_ptr<Writer> writer_;
  HandlerOptions options_;
  HandlerScope scope_;
};

// One JSON object per line: time, level, msg, source (when enabled), then the
// attributes in call order.
class JSONHandler : public LineHandler<JSONHandler> {
 public:
  using LineHandler::LineHandler;
  // The line Handle writes, with its final line feed.
  std::string Format(const Record& record) const;
};

// key=value records: time=... level=INFO msg="..." key=value.
class TextHandler : public LineHandler<TextHandler> {
 public:
  using LineHandler::LineHandler;
  std::string Format(const Record& record) const;
};

// Bare messages, one per line; attributes and groups are dropped.
class SimpleConsoleHandler : public Handler {
 public:
  SimpleConsoleHandler(std::shared_ptr<Writer> writer, orvane::log::Level level)
      : writer(std::move(writer)), level(level) {}
  bool Enabled(orvane::log::Level l) const override;
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

  std::shared_ptr<Writer> writer;
  orvane::log::Level level;
};

// Fans each record out to its handlers in order; stops at the first error.
class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers(std::move(handlers)) {}
  bool Enabled(orvane::log::Level level) const override;
  base::Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

  std::vector<std::shared_ptr<Handler>> handlers;
};

struct RotatingFileOptions {
  std::string filename;
  // Rotate before a record would take the file past this many bytes.
  int64_t maxSizeBytes = int64_t{100} * 1024 * 1024;
  int maxBackups = 5;   // 0: keep all
  int maxAgeDays = 30;  // 0: no age limit
  bool compress = true;
  bool localTime = true;
  // The clock for backup names and ages; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // How long a record waits while another process holds the file's lock;
  // after that it is dropped. While the lock stays held, the records after
  // a dropped one try once and do not wait.
  std::chrono::milliseconds lockWait{2000};
  // Called once, on the first record dropped for the lock.
  std::function<void()> onLocked;
};

// A size-rotating log file: opened on the first record, rotated to
// "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" backups that a background pass prunes
// and gzips. Each record is one write under the writer's lock.
class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  base::Status Write(std::string_view data) override;
  // Blocks until no background pass is pending or running.
  void WaitForMaintenance();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds a logger from the settings (DefaultConfig() when none). Fails only
// when the log file's directory can't be created. `onLocked` is called once,
// when the log file's lock has made a record be dropped.
base::Result<WrappedLogger> New(const std::optional<LogConfig>& config = std::nullopt,
                                std::function<void()> onLocked = {});
base::Result<WrappedLogger> NewDefault(std::function<void()> onLocked = {});

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, and the
// zone offset ("Z" for UTC), in local time.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace orvane::log::internal
