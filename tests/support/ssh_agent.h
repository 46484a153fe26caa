#pragma once

// A real ssh-agent for a test, and a scripted agent in front of it that
// records when each signature starts and ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace orvane::testsupport {

// `ssh-agent -D -a SOCKET` in a process group of its own, ended (with the
// askpass programs it started) by the destructor.
class TestAgent {
 public:
  // `askpass`, when given, is the program the agent asks to confirm the use
  // of a key added with "-c".
  static base::Result<std::unique_ptr<TestAgent>> Start(const std::string& socket,
                                                        const std::string& askpass = "");
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const std::string& Socket() const { return socket_; }
  // ssh-add FLAGS KEY: "-c" for a key whose every use asks for
  // confirmation, "-h DEST" (with "-H FILE") for a destination-constrained
  // one.
  base::Status Add(const std::string& key, const std::vector<std::string>& flags = {}) const;

 private:
  TestAgent(std::string socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}
  std::string socket_;
  pid_t pid_ = -1;
};

// Listens at its own socket and passes every connection through to an
// agent, one thread per connection, so that requests sent at once reach the
// agent at once. Each signature request waits `delay` before it is passed
// on, which makes two signatures in flight together visible.
class RecordingAgent {
 public:
  struct Signature {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
  };

  static base::Result<std::unique_ptr<RecordingAgent>> Start(const std::string& socket,
                                                             const std::string& upstream,
                                                             std::chrono::milliseconds delay);
  ~RecordingAgent();
  RecordingAgent(const RecordingAgent&) = delete;
  RecordingAgent& operator=(const RecordingAgent&) = delete;

  const std::string& Socket() const { return socket_; }
  std::vector<Signature> Signatures() const;
  // How many connections were made to it.
  int Connections() const { return connections_; }

 private:
  RecordingAgent(std::string socket, std::string upstream, std::chrono::milliseconds delay, int listener);
  void accept();
  void serve(int client);

  std::string socket_;
  std::string upstream_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Signature> signatures_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvane::testsupport
