/*
 * Checks how log records become output: JSON and text lines, bare console messages, fan-out to
 * several handlers, and the files and console that a configuration selects. Handler tests pass a
 * Record, directly or through a WrappedLogger, to a CaptureWriter that keeps each write in memory,
 * or to TraceHandlers that note their calls in one shared vector. Tests that compare exact times
 * set the zone first, because the written offset depends on it. Tests of New, NewDefault and Init
 * that write files do so in temporary folders. The Instance test needs a process in which Init has
 * not run yet.
 */
#include "log/internal/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"

namespace orvane::log::internal {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedCwd;
using testsupport::TempDir;

// Keeps each Write as its own entry, so a test can check that one record came out as exactly one
// write, not just what the text was.
class CaptureWriter : public Writer {
 public:
  base::Status Write(std::string_view data) override {
    writes.emplace_back(data);
    return std::nullopt;
  }
  std::vector<std::string> writes;
};

// Handles by appending its name to a shared trace; fails when told to.
class TraceHandler : public Handler {
 public:
  // The trace is borrowed, not owned: the vector must outlive this handler and the ones derived
  // from it, which all append to the same one.
  TraceHandler(std::string name, std::vector<std::string>* trace, bool fail, Level level = Level::Info)
      : name_(std::move(name)), trace_(trace), fail_(fail), level_(level) {}
  bool Enabled(Level l) const override { return l >= level_; }
  base::Status Handle(const Record& r) override {
    // The entry is added before the failure is returned, so a failing handler still shows in the
    // trace as called.
    trace_->push_back(name_ + ":" + r.message);
    if (fail_) return base::Error(name_ + " failed");
    return std::nullopt;
  }
  // The attributes themselves are dropped; the call shows only as a suffix on the name. The
  // derived handler keeps the trace, the fail flag and the level.
  std::shared_ptr<Handler> WithAttrs(const Attrs&) const override {
    return std::make_shared<TraceHandler>(name_ + "+attrs", trace_, fail_, level_);
  }
  // The group joins the name, so "all" with group "g" records message "x" as "all+g:x".
  std::shared_ptr<Handler> WithGroup(std::string_view g) const override {
    return std::make_shared<TraceHandler>(name_ + "+" + std::string(g), trace_, fail_, level_);
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
  bool fail_;
  Level level_;
};

// Runs the test body under a fixed time zone.
class ZoneTest : public ::testing::Test {
 protected:
  // The first call creates the scoped variable and later calls change it in place, so a table test
  // can switch zones row by row and TearDown has one object to release.
  void SetZone(const char* tz) {
    if (zone_) {
      zone_->Set(tz);
    } else {
      zone_.emplace("TZ", tz);
    }
  }
  void TearDown() override { zone_.reset(); }
  std::optional<testsupport::ScopedEnv> zone_;
};

// The sum is made in nanoseconds and then cast to the clock's own tick. On a clock with a coarser
// tick the cast would cut the last digits, and the rows with 123456789 and 1 nanoseconds could not
// match.
std::chrono::system_clock::time_point at(int64_t unixSeconds, int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unixSeconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// 2026-01-23T10:05:41Z
constexpr int64_t kT = 1769162741;

TEST_F(ZoneTest, RFC3339NanoDropsTrailingZerosAndWritesTheOffset) {
  struct Row {
    const char* name;
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so the signs look reversed: "XYZ-1" is one hour
  // east and turns 10:05 into 11:05+01:00, while "ABC3:30" is west and gives 06:35-03:30. Zeros
  // are cut only at the end of the fraction: 5000 ns stays .000005.
  const Row rows[] = {
      {"utc full", "UTC", 123456789, "2026-01-23T10:05:41.123456789Z"},
      {"utc trimmed", "UTC", 120000000, "2026-01-23T10:05:41.12Z"},
      {"utc whole second", "UTC", 0, "2026-01-23T10:05:41Z"},
      {"east", "XYZ-1", 5000, "2026-01-23T11:05:41.000005+01:00"},
      {"west half hour", "ABC3:30", 1, "2026-01-23T06:35:41.000000001-03:30"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetZone(row.tz);
    EXPECT_EQ(FormatRFC3339Nano(at(kT, row.nanos)), row.want);
  }
}

TEST_F(ZoneTest, JSONRecordHasKeysInOrderAndTypedValues) {
  SetZone("UTC");
  auto w = std::make_shared<CaptureWriter>();
  JSONHandler h(w, {Level::Info, false});
  Record r{at(kT, 500000000),
           Level::Warn,
           "Found unsupported GPU(s) on host",
           {{"ip", "10.0.0.1"},
            {"unsupported_gpus", std::vector<std::string>{"X1", "Y \"2\""}},
            {"count", 3},
            {"http status code", uint16_t{502}},
            {"ok", false},
            {"error", base::Error("dial: refused")}},
           {}};
  // A returned status holds a value only on failure, so false here means the record was written.
  ASSERT_FALSE(h.Handle(r));
  ASSERT_EQ(w->writes.size(), 1u);
  EXPECT_EQ(
      w->writes[0],
      "{\"time\":\"2026-01-23T10:05:41.5Z\",\"level\":\"WARN\",\"msg\":\"Found unsupported GPU(s) on host\","
      "\"ip\":\"10.0.0.1\",\"unsupported_gpus\":[\"X1\",\"Y \\\"2\\\"\"],\"count\":3,"
      "\"http status code\":502,\"ok\":false,\"error\":\"dial: refused\"}\n");
}

// A record that quotes host text stays within a line as written: its
// longest text is cut, the rest kept.
TEST_F(ZoneTest, AJSONRecordLineStaysWithinTwoKiBAsWritten) {
  SetZone("UTC");
  auto w = std::make_shared<CaptureWriter>();
  JSONHandler h(w, {Level::Info, false});
  // JSON writes a backslash as two bytes, so these 2000 become 4000. The 2048 limit has to be
  // measured on the escaped text, not on the text as passed in.
  const std::string names(2000, '\\');
  Record r{at(kT, 0), Level::Error, "Execution failed", {{"ip", "10.0.0.1"}, {"reason", names}}, {}};
  ASSERT_FALSE(h.Handle(r));
  ASSERT_EQ(w->writes.size(), 1u);
  const std::string& line = w->writes[0];
  EXPECT_LE(line.size(), 2048u);
  // The lower bound shows that the text is cut to about what fits, not dropped or shortened far
  // more than needed.
  EXPECT_GT(line.size(), 1900u);
  // Parsing also proves that the cut fell between escapes: half of a backslash pair before the
  // ellipsis would be invalid JSON.
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["ip"], "10.0.0.1");
  EXPECT_TRUE(j["reason"].get<std::string>().ends_with("\\…"));

  // The entries of a list are cut, longest first; short texts stay whole.
  Record listed{
      at(kT, 0),
      Level::Warn,
      "Found unsupported GPU(s) on host",
      {{"ip", "10.0.0.2"}, {"unsupported_gpus", std::vector<std::string>(10, std::string(200, '"'))}},
      {}};
  // Ten entries of 200 quotes take 400 bytes each once escaped, about 4000 in all. The entries
  // must shrink, but the size check below requires all ten to remain.
  ASSERT_FALSE(h.Handle(listed));
  ASSERT_EQ(w->writes.size(), 2u);
  EXPECT_LE(w->writes[1].size(), 2048u);
  auto k = nlohmann::json::parse(w->writes[1]);
  EXPECT_EQ(k["ip"], "10.0.0.2");
  EXPECT_EQ(k["unsupported_gpus"].size(), 10u);
}

TEST_F(ZoneTest, LevelNames) {
  EXPECT_EQ(LevelString(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelString(Level::Info), "INFO");
  EXPECT_EQ(LevelString(Level::Warn), "WARN");
  EXPECT_EQ(LevelString(Level::Error), "ERROR");
  // A value between the named levels is written as its distance from the named one below: 2
  // becomes "INFO+2", which also pins Info to 0.
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
}

TEST_F(ZoneTest, JSONSourceComesBeforeTheAttributes) {
  SetZone("UTC");
  auto w = std::make_shared<CaptureWriter>();
  WrappedLogger logger(std::make_shared<JSONHandler>(w, HandlerOptions{Level::Info, true}), LogConfig{});
  logger.Error("Failed to write csv", {{"error", "disk full"}});
  ASSERT_EQ(w->writes.size(), 1u);
  // The ordered type keeps keys as they were written; plain nlohmann::json sorts them, and the
  // order check below would then say nothing about the handler.
  auto j = nlohmann::ordered_json::parse(w->writes[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "source", "error"}));
  // The source must be the place that called Error, in this file, and not a line inside the
  // logger's own wrapper.
  EXPECT_NE(j["source"]["file"].get<std::string>().find("logger_test.cpp"), std::string::npos);
  EXPECT_GT(j["source"]["line"].get<int>(), 0);
}

TEST_F(ZoneTest, GroupsAndPresetAttributesNest) {
  SetZone("UTC");
  auto w = std::make_shared<CaptureWriter>();
  WrappedLogger logger(std::make_shared<JSONHandler>(w, HandlerOptions{}), LogConfig{});
  // Attributes set before a group stay at the top level and later ones go into the innermost open
  // group, so "run" sits beside "host" while "ip" lands in host.empty. Each call derives a new
  // logger, so the next line starts again without "run".
  logger.With({{"run", "r1"}}).WithGroup("host").WithGroup("empty").Error("m", {{"ip", "1.2.3.4"}});
  logger.WithGroup("unused").Error("n");
  ASSERT_EQ(w->writes.size(), 2u);
  EXPECT_NE(w->writes[0].find("\"msg\":\"m\",\"run\":\"r1\",\"host\":{\"empty\":{\"ip\":\"1.2.3.4\"}}}"),
            std::string::npos)
      << w->writes[0];
  // A group that receives no attributes is left out altogether, with no empty object after the
  // message.
  EXPECT_NE(w->writes[1].find("\"msg\":\"n\"}"), std::string::npos) << w->writes[1];
}

TEST_F(ZoneTest, TextRecordQuotesWhereNeeded) {
  SetZone("UTC");
  auto w = std::make_shared<CaptureWriter>();
  WrappedLogger logger(std::make_shared<TextHandler>(w, HandlerOptions{}), LogConfig{});
  logger.WithGroup("g").Info("Execution failed",
                             {{"ip", "10.0.0.1"}, {"reason", "failed to x: y"}, {"n", 2}});
  ASSERT_EQ(w->writes.size(), 1u);
  std::string line = w->writes[0];
  // The time comes from the running clock and can't be compared, so the check starts at the first
  // space, which ends the time field.
  auto sp = line.find(' ');
  EXPECT_EQ(line.substr(sp),
            " level=INFO msg=\"Execution failed\" g.ip=10.0.0.1 g.reason=\"failed to x: y\" g.n=2\n");
}

TEST(SimpleConsoleHandlerTest, WritesBareMessagesAndDropsAttributes) {
  auto w = std::make_shared<CaptureWriter>();
  auto h = std::make_shared<SimpleConsoleHandler>(w, Level::Warn);
  EXPECT_FALSE(h->Enabled(Level::Info));
  EXPECT_TRUE(h->Enabled(Level::Warn));
  // The derived handler must keep the writer and the Warn threshold, though it discards the
  // attribute and the group: "hidden" is still filtered out and "shown" comes out bare.
  WrappedLogger logger(h->WithAttrs({{"a", 1}})->WithGroup("g"), LogConfig{});
  logger.Info("hidden");
  logger.Error("shown", {{"key", "v"}});
  EXPECT_EQ(w->writes, (std::vector<std::string>{"shown\n"}));
}

TEST(MultiHandlerTest, StopsAtTheFirstError) {
  std::vector<std::string> trace;
  // Handlers run in list order. The first one fails, so the second must leave no entry in the
  // trace.
  MultiHandler m({std::make_shared<TraceHandler>("a", &trace, true),
                  std::make_shared<TraceHandler>("b", &trace, false)});
  Record r{std::chrono::system_clock::now(), Level::Error, "msg", {}, {}};
  auto err = m.Handle(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "a failed");
  EXPECT_EQ(trace, (std::vector<std::string>{"a:msg"}));
}

TEST(MultiHandlerTest, SkipsDisabledHandlersAndFansOutInOrder) {
  std::vector<std::string> trace;
  MultiHandler m({std::make_shared<TraceHandler>("err-only", &trace, false, Level::Error),
                  std::make_shared<TraceHandler>("all", &trace, false, Level::Debug)});
  // One handler that accepts the level is enough for the whole to be enabled. Handle must then ask
  // each handler again, or "err-only" would receive the Info record below.
  EXPECT_TRUE(m.Enabled(Level::Debug));
  EXPECT_FALSE(m.Handle(Record{std::chrono::system_clock::now(), Level::Info, "i", {}, {}}));
  EXPECT_FALSE(m.Handle(Record{std::chrono::system_clock::now(), Level::Error, "e", {}, {}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"all:i", "err-only:e", "all:e"}));

  trace.clear();
  // Deriving applies the group to every child and keeps their order, as the suffixed names show.
  auto derived = m.WithGroup("g");
  EXPECT_FALSE(derived->Handle(Record{std::chrono::system_clock::now(), Level::Error, "x", {}, {}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"err-only+g:x", "all+g:x"}));
}

TEST(MultiHandlerTest, EmptyIsEnabledForNothing) {
  MultiHandler m({});
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) EXPECT_FALSE(m.Enabled(l));
}

TEST(NewTest, NoFileAndNoConsoleLogsNothing) {
  LogConfig c;
  c.Filename.clear();
  auto logger = New(c);
  ASSERT_TRUE(logger);
  // The result is a usable logger that refuses these levels, not a null pointer.
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) EXPECT_FALSE(logger->Enabled(l));
}

// Runs fn with standard output sent to a file and returns what it wrote.
template <typename Fn>
std::string captureStdout(const std::string& path, Fn fn) {
  ::fflush(stdout);
  // The duplicate lets standard output be put back after fn. The flush before it keeps earlier
  // buffered text out of the file, and the one after fn gets fn's own text in before the switch
  // back.
  int saved = ::dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDOUT_FILENO);
  // A failed ASSERT inside fn returns from fn alone, so standard output is still restored.
  fn();
  ::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(f);
  return ReadFile(path);
}

TEST(NewTest, DefaultsWriteWarnAndErrorToTheFileOnly) {
  TempDir dir;
  // The default file name is relative, so the working folder must change before the logger writes,
  // or the logs would land wherever the tests were started.
  ScopedCwd cwd(dir.Path());
  std::string out = captureStdout(dir.Path() + "/stdout.txt", [] {
    auto logger = NewDefault();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->config().Filename, "./logs/app.log");
    logger->Debug("Failed to get respond, MGR status code", {{"status code", 7}});
    logger->Warn("Execution cancelled", {{"ip", "10.0.0.2"}, {"stage", "s"}, {"reason", "context canceled"}});
    logger->Error("Configuration pre-check failed", {{"error", base::Error("bad")}});
  });
  EXPECT_EQ(out, "");
  std::string log = ReadFile("logs/app.log");
  std::vector<std::string> lines;
  std::stringstream ss(log);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Three records were sent; the Debug one must be missing.
  ASSERT_EQ(lines.size(), 2u) << log;
  auto warn = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(warn["level"], "WARN");
  EXPECT_EQ(warn["msg"], "Execution cancelled");
  EXPECT_EQ(warn["reason"], "context canceled");
  auto err = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(err["level"], "ERROR");
  EXPECT_EQ(err["error"], "bad");

  struct stat st {};
  ASSERT_EQ(::stat("logs", &st), 0);
  // The mask drops the file type bits and leaves the permissions: others may list the folder, but
  // only the owner may read the log itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat("logs/app.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NewTest, ConsoleHandlersFollowTheEnvironment) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string environment;
    bool simple;
    std::string wantStart;
  };
  // The environment name is matched with its case, so "Production" gets text. The simple flag wins
  // over the environment, as the last row shows. Only the start is compared, since the time
  // varies.
  const Row rows[] = {
      {"production is JSON", "production", false, "{\"time\":"},
      {"anything else is text", "Production", false, "time="},
      {"simple is bare", "production", true, "hello\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogConfig c;
    c.Filename.clear();
    c.EnableConsole = true;
    c.Environment = row.environment;
    c.SimpleConsoleOutput = row.simple;
    std::string out = captureStdout(dir.Path() + "/out.txt", [&] {
      auto logger = New(c);
      ASSERT_TRUE(logger);
      logger->Info("hello", {{"k", 1}});
    });
    EXPECT_EQ(out.substr(0, row.wantStart.size()), row.wantStart) << out;
  }
}

TEST(NewTest, FileAndConsoleMakeAMultiHandler) {
  TempDir dir;
  LogConfig c;
  c.Filename = dir.Path() + "/a/b/app.log";
  c.EnableConsole = true;
  auto logger = New(c);
  ASSERT_TRUE(logger);
  // The file handler comes first, and by the fan-out rule a failure there would keep the record
  // from the console.
  auto* multi = dynamic_cast<MultiHandler*>(logger->handler().get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->handlers.size(), 2u);
  EXPECT_NE(dynamic_cast<JSONHandler*>(multi->handlers[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<TextHandler*>(multi->handlers[1].get()), nullptr);
  // The folders and the file come with the first record, not before.
  struct stat st {};
  EXPECT_NE(::stat((dir.Path() + "/a").c_str(), &st), 0);
  logger->Info("first");
  EXPECT_EQ(::stat((dir.Path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(::stat(c.Filename.c_str(), &st), 0);
}

// A folder that can't be made, or a link where it belongs, drops the
// records; nothing is written elsewhere.
TEST(NewTest, RecordsAreDroppedWhereTheFolderCantBeKept) {
  TempDir dir;
  TempDir elsewhere;
  const std::string blocker = dir.Path() + "/logs";
  // The temporary stream closes at the end of this statement, so the content is on disk before a
  // logger tries to use the path as a folder.
  std::ofstream(blocker) << "a file";
  const std::string link = dir.Path() + "/linked";
  // The link leads to a real folder, so a logger that followed it would succeed and leave a file
  // in "elsewhere", which the last check would catch.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), link.c_str()), 0);
  for (const std::string& file : {blocker + "/app.log", link + "/app.log"}) {
    SCOPED_TRACE(file);
    LogConfig c;
    c.Filename = file;
    auto logger = New(c);
    ASSERT_TRUE(logger);
    logger->Error("dropped");
  }
  EXPECT_EQ(ReadFile(blocker), "a file");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

TEST(ConfigTest, SerialisesWithTheKeysInOrder) {
  // The whole string is compared, so a changed default, a renamed key or a new field fails here.
  EXPECT_EQ(ToJSON(DefaultConfig()),
            "{\"level\":0,\"environment\":\"development\",\"filename\":\"./logs/app.log\",\"max_size\":100,"
            "\"max_backups\":5,\"max_age\":30,\"compress\":true,\"local_time\":true,\"enable_console\":false,"
            "\"simple_console_output\":false,\"add_source\":false}");
}

// Instance() and Init() share process state, so one test covers the sequence.
TEST(InstanceTest, DiscardsUntilInitThenWritesToLogs) {
  EXPECT_FALSE(Instance().Enabled(Level::Error));
  // Logging this early must do no harm, and the record is discarded, not held back for Init: the
  // last check looks for it in the file.
  Instance().Error("before init", {{"k", "v"}});

  TempDir dir;
  // Set before Init, so that the relative logs folder is made inside the temporary one.
  ScopedCwd cwd(dir.Path());
  ASSERT_FALSE(Init());
  EXPECT_TRUE(Instance().Enabled(Level::Error));
  EXPECT_FALSE(Instance().Enabled(Level::Debug));
  Instance().Error("Failed to generate report path", {{"error", "x"}});
  std::string log = ReadFile("logs/app.log");
  EXPECT_NE(log.find("\"msg\":\"Failed to generate report path\",\"error\":\"x\"}\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("before init"), std::string::npos);
}

}  // namespace
}  // namespace orvane::log::internal
