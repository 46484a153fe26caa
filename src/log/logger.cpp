/*
 * Turns log calls into formatted lines and hands them to writers. A WrappedLogger call checks its
 * handler's level, packs a Record and passes it to Handle, which formats it as JSON, key=value
 * text or a bare message. New chooses the handlers from a LogConfig and joins them in a
 * MultiHandler unless there is exactly one. Adding attributes or a group builds a new handler that
 * shares the old one's writer, so the original logger is unaffected. Init replaces the
 * process-wide logger, which discards records until then.
 */
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/host_text.h"
#include "log/internal/logger.h"

namespace orvane::log::internal {
namespace {

using Json = nlohmann::ordered_json;

// From Info up, a value is named after the nearest level at or below it plus the distance: 2 gives
// "INFO+2", 9 gives "ERROR+1". Everything below Info is measured from Debug, so -3 gives "DEBUG+1"
// and -5 gives "DEBUG-1".
std::string levelName(Level level) {
  auto n = static_cast<int>(level);
  auto with = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  if (n < static_cast<int>(Level::Info)) return with("DEBUG", n - static_cast<int>(Level::Debug));
  if (n < static_cast<int>(Level::Warn)) return with("INFO", n - static_cast<int>(Level::Info));
  if (n < static_cast<int>(Level::Error)) return with("WARN", n - static_cast<int>(Level::Warn));
  return with("ERROR", n - static_cast<int>(Level::Error));
}

Json toJson(const Value& v) {
  return std::visit([](const auto& x) -> Json { return Json(x); }, v);
}

// Compact output escapes line feeds inside strings, so a record stays on one line. The replace
// handler turns invalid UTF-8 into U+FFFD; the default one would throw out of the log call.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json sourceJson(const std::source_location& loc) {
  Json s = Json::object();
  s["function"] = loc.function_name();
  s["file"] = loc.file_name();
  s["line"] = loc.line();
  return s;
}

void addAttrs(Json& obj, const Attrs& attrs) {
  // Assigning by key means a repeated key keeps its first position and takes the last value.
  for (const auto& a : attrs) obj[a.key] = toJson(a.value);
}

// The attributes of frame i and every deeper frame; the record's own
// attributes belong to the innermost group. Empty groups are left out.
void fillScope(Json& obj, const HandlerScope& scope, size_t i, const Attrs& recordAttrs) {
  addAttrs(obj, scope.frames[i].attrs);
  if (i + 1 < scope.frames.size()) {
    Json inner = Json::object();
    fillScope(inner, scope, i + 1, recordAttrs);
    // The inner object is filled before it is attached, so a chain of groups without attributes
    // vanishes whole. Group "a" holding k=1, then group "b" with a record's x=2, gives
    // {"a":{"k":1,"b":{"x":2}}}.
    if (!inner.empty()) obj[scope.frames[i + 1].group] = std::move(inner);
  } else {
    addAttrs(obj, recordAttrs);
  }
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // The bytes must be unsigned: as signed chars, the bytes of non-ASCII UTF-8 would be negative
  // and count as <= ' '.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

std::string textValue(const Value& v) {
  std::string s = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // A list of a and b becomes [a b], which the space then causes to be quoted; a list of
          // just a stays [a].
          return fmt::format("[{}]", fmt::join(x, " "));
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
  // Quoting uses JSON escapes, so a line feed in a value can't split the record.
  return needsQuoting(s) ? dumpJson(Json(s)) : s;
}

std::string timeText(std::chrono::system_clock::time_point t) { return FormatRFC3339Nano(t); }

}  // namespace

HandlerScope withAttrs(HandlerScope scope, const Attrs& attrs) {
  // back() relies on frames never being empty: a HandlerScope starts with one frame and withGroup
  // only adds. The scope was taken by value, so the caller's handler keeps its own.
  auto& dst = scope.frames.back().attrs;
  dst.insert(dst.end(), attrs.begin(), attrs.end());
  return scope;
}

HandlerScope withGroup(HandlerScope scope, std::string_view name) {
  if (!name.empty()) scope.frames.push_back({std::string(name), {}});
  return scope;
}

std::string LevelString(Level level) { return levelName(level); }

LogConfig DefaultConfig() { return LogConfig{}; }

std::string ToJSON(const LogConfig& c) {
  Json j = Json::object();
  // Written as a number: Warn gives 4, not "WARN".
  j["level"] = static_cast<int>(c.Level);
  j["environment"] = c.Environment;
  j["filename"] = c.Filename;
  j["max_size"] = c.MaxSize;
  j["max_backups"] = c.MaxBackups;
  j["max_age"] = c.MaxAge;
  j["compress"] = c.Compress;
  j["local_time"] = c.LocalTime;
  j["enable_console"] = c.EnableConsole;
  j["simple_console_output"] = c.SimpleConsoleOutput;
  j["add_source"] = c.AddSource;
  return dumpJson(j);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives second 0 and
  // fraction -1, corrected to second -1 and fraction 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 120,000,000 ns gives ".12" and 5,000,000 gives
    // ".005". A nonzero fraction has a nonzero digit, so the trimming loop can't empty the string.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that both parts come out positive: -12600 seconds gives
    // "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

base::Status FdWriter::Write(std::string_view data) {
  // Held for the whole record, so threads sharing this FdWriter don't interleave lines. The mutex
  // belongs to the object, not to the descriptor.
  std::lock_guard lock(mu_);
  return base::WriteAll(fd_, data, fmt::format("fd {}", fd_));
}

// JSONHandler

namespace {
// The longest record line, its line feed aside; as the other outputs' lines.
constexpr size_t kMaxLineBytes = 2047;
}  // namespace

std::string JSONHandler::Format(const Record& r) const {
  Json j = Json::object();
  j["time"] = timeText(r.time);
  j["level"] = levelName(r.level);
  j["msg"] = r.message;
  if (options().addSource) j["source"] = sourceJson(r.source);
  fillScope(j, scope(), 0, r.attrs);
  std::string line = dumpJson(j);
  // A record that quotes what hosts sent may be longer than a line may be:
  // its longest text (an attribute, or an entry of a list) is cut until the
  // line fits, as written.
  Attrs attrs;
  // Only the record's own attributes are cut, never the message or the attributes added by
  // WithAttrs, so the limit on tries also ends the loop when those alone are too long.
  for (int tries = 0; line.size() > kMaxLineBytes && tries < 64; ++tries) {
    // Cuts are made on a copy, since the record is const; later tries go on cutting the same copy.
    if (attrs.empty()) attrs = r.attrs;
    std::string* longest = nullptr;
    auto consider = [&longest](std::string& text) {
      if (longest == nullptr || text.size() > longest->size()) longest = &text;
    };
    for (Attr& a : attrs) {
      if (auto* text = std::get_if<std::string>(&a.value)) consider(*text);
      if (auto* list = std::get_if<std::vector<std::string>>(&a.value)) {
        for (std::string& entry : *list) consider(entry);
      }
    }
    // No text is left to choose from, for example when the attributes are all numbers.
    if (longest == nullptr) break;
    // The cut is reckoned in escaped bytes, as the line is; the 2 are the quotes. With a line of
    // 2147 bytes the excess is 100, so a text of 500 escaped bytes gets a limit of 400.
    const size_t escaped = dumpJson(Json(*longest)).size() - 2;
    const size_t excess = line.size() - kMaxLineBytes;
    *longest = base::CapForJSON(std::move(*longest), escaped > excess ? escaped - excess : 0);
    // The object is rebuilt because the cut text may sit inside nested groups; the fixed fields
    // are reused from the first one.
    Json shorter = Json::object();
    shorter["time"] = j["time"];
    shorter["level"] = j["level"];
    shorter["msg"] = j["msg"];
    if (j.contains("source")) shorter["source"] = j["source"];
    fillScope(shorter, scope(), 0, attrs);
    line = dumpJson(shorter);
  }
  // Added after the length check, so a line that fits is at most 2048 bytes with it.
  line.push_back('\n');
  return line;
}

// TextHandler

std::string TextHandler::Format(const Record& r) const {
  std::string line = fmt::format("time={} level={} msg={}", timeText(r.time), levelName(r.level),
                                 textValue(Value(r.message)));
  if (options().addSource) {
    line += fmt::format(" source={}",
                        textValue(Value(fmt::format("{}:{}", r.source.file_name(), r.source.line()))));
  }
  std::string prefix;
  for (size_t i = 0; i < scope().frames.size(); ++i) {
    const auto& f = scope().frames[i];
    // The prefix grows with each frame: groups "a" and "b" write key k as a.b.k. After the loop it
    // names the innermost group, where the record's own attributes belong.
    if (!f.group.empty()) prefix += f.group + ".";
    for (const auto& a : f.attrs) line += fmt::format(" {}{}={}", prefix, a.key, textValue(a.value));
  }
  for (const auto& a : r.attrs) line += fmt::format(" {}{}={}", prefix, a.key, textValue(a.value));
  line.push_back('\n');
  return line;
}

// SimpleConsoleHandler

bool SimpleConsoleHandler::Enabled(Level l) const { return l >= level; }

base::Status SimpleConsoleHandler::Handle(const Record& r) {
  std::string line = r.message;
  line.push_back('\n');
  return writer->Write(line);
}

std::shared_ptr<Handler> SimpleConsoleHandler::WithAttrs(const Attrs&) const {
  // A copy shares the writer and level, and gives the caller a handler it can own, which a const
  // method can't make from `this`.
  return std::make_shared<SimpleConsoleHandler>(*this);
}

std::shared_ptr<Handler> SimpleConsoleHandler::WithGroup(std::string_view) const {
  return std::make_shared<SimpleConsoleHandler>(*this);
}

// MultiHandler

bool MultiHandler::Enabled(Level level) const {
  for (const auto& h : handlers) {
    if (h->Enabled(level)) return true;
  }
  // Without handlers no level is enabled, which is what keeps a default-built WrappedLogger
  // silent.
  return false;
}

base::Status MultiHandler::Handle(const Record& r) {
  for (const auto& h : handlers) {
    // Enabled is true if one handler wants the level, so each has to be asked again here.
    if (!h->Enabled(r.level)) continue;
    Record copy = r;
    // Order matters: New puts the file handler first, so a record that fails there doesn't reach
    // the console.
    if (auto err = h->Handle(copy); err) return err;
  }
  return std::nullopt;
}

std::shared_ptr<Handler> MultiHandler::WithAttrs(const Attrs& attrs) const {
  std::vector<std::shared_ptr<Handler>> out;
  out.reserve(handlers.size());
  for (const auto& h : handlers) out.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(out));
}

std::shared_ptr<Handler> MultiHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<Handler>> out;
  out.reserve(handlers.size());
  for (const auto& h : handlers) out.push_back(h->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(out));
}

}  // namespace orvane::log::internal

namespace orvane::log {

using internal::Handler;
using internal::LogConfig;
using internal::MultiHandler;
using internal::Record;

WrappedLogger::WrappedLogger()
    : handler_(std::make_shared<MultiHandler>(std::vector<std::shared_ptr<Handler>>{})) {
  // config() dereferences config_, so even a silent logger needs one. The file name is cleared
  // because the default settings name a file.
  LogConfig none;
  none.Filename.clear();
  config_ = std::make_shared<const LogConfig>(std::move(none));
}

WrappedLogger::WrappedLogger(std::shared_ptr<Handler> handler, LogConfig config)
    : handler_(std::move(handler)), config_(std::make_shared<const LogConfig>(std::move(config))) {}

const LogConfig& WrappedLogger::config() const { return *config_; }

void WrappedLogger::Debug(std::string_view msg, Attrs attrs, std::source_location loc) const {
  // loc is handed on explicitly; Log's own default would record this line instead of the caller's.
  Log(Level::Debug, msg, std::move(attrs), loc);
}
void WrappedLogger::Info(std::string_view msg, Attrs attrs, std::source_location loc) const {
  Log(Level::Info, msg, std::move(attrs), loc);
}
void WrappedLogger::Warn(std::string_view msg, Attrs attrs, std::source_location loc) const {
  Log(Level::Warn, msg, std::move(attrs), loc);
}
void WrappedLogger::Error(std::string_view msg, Attrs attrs, std::source_location loc) const {
  Log(Level::Error, msg, std::move(attrs), loc);
}

void WrappedLogger::Log(Level level, std::string_view msg, Attrs attrs, std::source_location loc) const {
  // Disabled records are dropped before anything is formatted.
  if (!handler_->Enabled(level)) return;
  // The time is taken once, so several handlers print the same time for a record.
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs), loc};
  // A failed write (full disk, unopenable file) never reaches the caller.
  (void)handler_->Handle(r);
}

bool WrappedLogger::Enabled(Level level) const { return handler_->Enabled(level); }

WrappedLogger WrappedLogger::With(const Attrs& attrs) const {
  // The copy shares the config; only the handler is replaced.
  WrappedLogger out = *this;
  out.handler_ = handler_->WithAttrs(attrs);
  return out;
}

WrappedLogger WrappedLogger::WithGroup(std::string_view name) const {
  WrappedLogger out = *this;
  out.handler_ = handler_->WithGroup(name);
  return out;
}

}  // namespace orvane::log

namespace orvane::log::internal {

base::Result<WrappedLogger> New(const std::optional<LogConfig>& config, std::function<void()> onLocked) {
  LogConfig c = config.value_or(DefaultConfig());
  std::vector<std::shared_ptr<Handler>> handlers;
  HandlerOptions opts{c.Level, c.AddSource};
  if (!c.Filename.empty()) {
    // The folder is made with the first record, so that a command that logs
    // nothing (--help, --version) leaves nothing behind.
    RotatingFileOptions ro;
    ro.filename = c.Filename;
    // Widened before multiplying: a MaxSize of 2048 gives 2,147,483,648, which is past the range
    // of a 32-bit int.
    ro.maxSizeBytes = int64_t{c.MaxSize} * 1024 * 1024;
    ro.maxBackups = c.MaxBackups;
    ro.maxAgeDays = c.MaxAge;
    ro.compress = c.Compress;
    ro.localTime = c.LocalTime;
    ro.onLocked = std::move(onLocked);
    handlers.push_back(
        std::make_shared<JSONHandler>(std::make_shared<RotatingFileWriter>(std::move(ro)), opts));
  }
  if (c.EnableConsole) {
    auto out = std::make_shared<FdWriter>(STDOUT_FILENO);
    // Simple output takes precedence over Environment, and gets no options beyond the level, so
    // AddSource has no effect on it.
    if (c.SimpleConsoleOutput) {
      handlers.push_back(std::make_shared<SimpleConsoleHandler>(out, c.Level));
    } else if (c.Environment == "production") {
      handlers.push_back(std::make_shared<JSONHandler>(out, opts));
    } else {
      handlers.push_back(std::make_shared<TextHandler>(out, opts));
    }
  }
  // With no output configured this is an empty MultiHandler, which discards records.
  std::shared_ptr<Handler> handler =
      handlers.size() == 1 ? handlers.front() : std::make_shared<MultiHandler>(std::move(handlers));
  return WrappedLogger(std::move(handler), std::move(c));
}

base::Result<WrappedLogger> NewDefault(std::function<void()> onLocked) {
  return New(DefaultConfig(), std::move(onLocked));
}

}  // namespace orvane::log::internal

namespace orvane::log {

namespace {

// Never destroyed: workers may still log while the process exits.
WrappedLogger& instanceSlot() {
  static auto* instance = new WrappedLogger();
  return *instance;
}

}  // namespace

WrappedLogger& Instance() { return instanceSlot(); }

base::Status Init(const std::function<void(std::string_view)>& onLocked) {
  std::function<void()> notice;
  // The callback outlives this call, so the lambda holds copies of onLocked and of the name.
  // Without onLocked, notice stays empty and the file writer skips it.
  if (onLocked) notice = [onLocked, name = internal::DefaultConfig().Filename] { onLocked(name); };
  auto logger = internal::NewDefault(std::move(notice));
  if (!logger) return logger.error();
  // Assigning into the existing object keeps references from Instance() valid. No lock is taken,
  // so other threads must not be logging yet, and loggers derived earlier keep the discarding
  // handler.
  instanceSlot() = std::move(logger).value();
  return std::nullopt;
}

}  // namespace orvane::log
