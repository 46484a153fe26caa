#pragma once

#include <string>
#include <vector>

namespace orvane::cli::testing {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built program with these arguments in `cwd`, without NO_COLOR in
// its environment. With `onTerminal` its standard output is a pseudo-terminal
// and TERM is "xterm".
RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd, bool onTerminal = false);

// Runs `bash -c script` in `cwd`; returns its exit code and output.
RunResult RunBash(const std::string& script, const std::string& cwd);

// A fresh directory removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace orvane::cli::testing
