#pragma once

// Files and process state a test sets up and puts back: a fresh folder, the
// working directory, an environment variable, and whole-file reads and
// writes.

#include <optional>
#include <string>
#include <vector>

namespace orvane::testsupport {

// A fresh folder under the system temp folder, removed with its content when
// the object goes. A folder that can't be made throws, so the test fails at
// that line instead of working in a folder that does not exist.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvane-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file inside the folder; its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd();

 private:
  std::string old_;
};

// Sets (or, given no value, unsets) an environment variable for the scope;
// the old value, or its absence, comes back at the end. A change of TZ also
// resets the C library's idea of the local zone.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  // Keeps the current value until Set.
  explicit ScopedEnv(std::string name);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Sets another value within the same scope.
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The bytes of a file; empty when it is missing or can't be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content; throws when it can't be written.
void WriteFile(const std::string& path, const std::string& content);
// The names directly inside a folder, sorted; empty when it can't be read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace orvane::testsupport
