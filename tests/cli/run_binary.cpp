/*
 * Runs a child process in a given directory and returns its exit code with the text of its two
 * output streams. RunBinary and RunBash build an argument list and hand it to spawn, which does
 * the work. Standard error goes to a file in a temporary directory that lasts as long as the call;
 * standard output goes to a second file there, or to a pseudo-terminal when the caller asks for
 * one. The child is waited for before its output is collected.
 */
#include "cli/run_binary.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace orvane::cli::testing {
namespace {

// NO_COLOR and TERM are dropped and one TERM is added, so the child sees the same settings
// whatever shell runs the tests. The "=" in each prefix keeps names that merely begin alike, such
// as TERMINFO.
std::vector<std::string> childEnv(bool onTerminal) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.rfind("NO_COLOR=", 0) == 0 || v.rfind("TERM=", 0) == 0) continue;
    env.emplace_back(v);
  }
  env.push_back(onTerminal ? "TERM=xterm" : "TERM=dumb");
  return env;
}

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged
// meanwhile. The null at the end marks where the array stops for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

RunResult spawn(std::vector<std::string> argv, const std::string& cwd, bool onTerminal) {
  RunResult r;
  TempDir io;
  std::string outPath = io.file("stdout");
  std::string errPath = io.file("stderr");
  int master = -1;
  int slave = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  if (onTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    posix_spawn_file_actions_adddup2(&fa, slave, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto env = childEnv(onTerminal);
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  pid_t pid = -1;
  // posix_spawn does no PATH search and returns the error number itself, not through errno. On
  // failure the code stays at its initial -1.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gets the shell's form of exit code: signal 9 gives 128 + 9 = 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (onTerminal) {
    // The slave stays open here, so everything the child wrote is still readable.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // With the slave open no end of file arrives, so a blocking read would hang after the last
    // byte; non-blocking, it returns -1 and ends the loop.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(slave);
    ::close(master);
  } else {
    r.out = ReadFile(outPath);
  }
  r.err = ReadFile(errPath);
  return r;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_cli_XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string, not as an error.
  ss << in.rdbuf();
  return ss.str();
}

RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd, bool onTerminal) {
  std::vector<std::string> argv{ORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(std::move(argv), cwd, onTerminal);
}

RunResult RunBash(const std::string& script, const std::string& cwd) {
  return spawn({"/bin/bash", "-c", script}, cwd, false);
}

}  // namespace orvane::cli::testing
