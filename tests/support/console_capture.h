#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "color/color.h"
#include "log/internal/logger.h"

namespace orvane::testsupport {

// Sends standard output to an unlinked temporary file until Finish, so that a
// test can compare the console lines. Keep assertions outside the capture:
// their messages would land in the file.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/orvane_wf_stdout_XXXXXX";
    fd_ = mkstemp(tmpl);
    if (fd_ < 0) return;
    unlink(tmpl);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { Finish(); }

  // Restores standard output and gives everything written since the start.
  std::string Finish() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(fd_);
    fd_ = -1;
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Keeps every record the JSON handler writes.
class MemoryWriter : public log::internal::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(data);
    return std::nullopt;
  }
  std::vector<std::string> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Replaces the process-wide logger with a JSON logger over memory for the
// scope. Install it before any worker runs, as the program does at start-up.
class LogCapture {
 public:
  LogCapture() : saved_(log::Instance()), writer_(std::make_shared<MemoryWriter>()) {
    log::Instance() = log::WrappedLogger(
        std::make_shared<log::internal::JSONHandler>(writer_, log::internal::HandlerOptions{}),
        log::internal::LogConfig{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::Instance() = saved_; }

  // The records as written, each without its leading time field, which is
  // the only part that changes from run to run.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (auto record : writer_->Records()) {
      const std::string prefix = "{\"time\":\"";
      if (record.rfind(prefix, 0) == 0) {
        auto end = record.find("\",", prefix.size());
        if (end != std::string::npos) record = "{" + record.substr(end + 2);
      }
      out.push_back(std::move(record));
    }
    return out;
  }

 private:
  log::WrappedLogger saved_;
  std::shared_ptr<MemoryWriter> writer_;
};

// Forces colour on or off for the scope.
class ScopedColor {
 public:
  explicit ScopedColor(bool on) : saved_(color::Enabled()) { color::SetEnabled(on); }
  ScopedColor(const ScopedColor&) = delete;
  ScopedColor& operator=(const ScopedColor&) = delete;
  ~ScopedColor() { color::SetEnabled(saved_); }

 private:
  bool saved_;
};

inline const std::string kDashLine(50, '-');

}  // namespace orvane::testsupport
