#pragma once

// A real ssh-agent for a test, and a scripted agent in front of it that
// records when each signature starts and ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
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

// An agent of the test's own, for what a real one can't be made to do: list
// keys it has no private half of (a security key's), hang on a listing or a
// signature until told, refuse, or drop its connections. Its signatures are
// not signatures: a test of the agent link reads them, no server does.
class ScriptedAgent {
 public:
  struct Key {
    std::string blob;
    std::string comment;
  };
  enum class Sign { Answer, Refuse, Hang };

  static base::Result<std::unique_ptr<ScriptedAgent>> Start(const std::string& socket, std::vector<Key> keys);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  const std::string& Socket() const { return socket_; }
  // How later signature requests are met; Hang holds each until Release.
  void SetSign(Sign how);
  // A listing that is never answered.
  void SetListingHangs(bool hangs);
  // Answers every held request now, as the mode then says.
  void Release();
  // Closes every connection, as an agent that went away.
  void DropConnections();
  int SignRequests() const;
  int Connections() const;

 private:
  ScriptedAgent(std::string socket, std::vector<Key> keys, int listener);
  void accept();
  void serve(int client);
  std::string reply(const std::string& request);

  std::string socket_;
  std::vector<Key> keys_;
  int listener_ = -1;
  mutable std::mutex mu_;
  std::condition_variable released_;
  uint64_t generation_ = 0;
  Sign sign_ = Sign::Answer;
  bool listingHangs_ = false;
  bool stopping_ = false;
  int signRequests_ = 0;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The agent protocol's framing, for tests that speak it: a message with its
// length in front, and the SSH wire form's string.
std::string AgentFrame(const std::string& body);
std::string WireString(const std::string& s);

}  // namespace orvane::testsupport
