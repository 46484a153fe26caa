#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "ssh/ssh.h"

// The narrow face of the SSH library: dial, sessions, streams, signals. Every
// call here is non-blocking underneath and waits in short slices, so that the
// caller's context is seen within a slice.
struct ssh_session_struct;

namespace orvane::ssh::internal {

class Session;

// A TCP connection to host (a literal address) and port, made by
// `deadline`; the context ending stops it at once. Errors have a
// FailureKind and read as a socket's ("dial tcp ADDR: connect: connection
// refused").
base::Result<base::Fd> TCPConnect(const base::Context& ctx, const std::string& host, uint16_t port,
                                  base::Clock::time_point deadline);

class Connection {
 public:
  struct Impl;

  // TCP connect, handshake, host-key check against cfg.KnownHostsFile, and
  // authentication with cfg.Auth in order. The TCP connect must be done by
  // `connectDeadline`, the server's identification line within
  // IdentificationTimeout(cfg.ConnectTimeout) of the connect, everything by
  // `deadline` and within SetupLimit(cfg.ConnectTimeout) of the connect;
  // the context ending stops it at once. A connected socket is never given
  // up before one of those. Every error other than the context's own has a
  // FailureKind.
  static base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, const std::string& host,
                                                        uint16_t port, const ClientConfig& cfg,
                                                        base::Clock::time_point connectDeadline,
                                                        base::Clock::time_point deadline);

  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The library's session, for the jump-host link that drives forwarded
  // channels on it from its own thread.
  ssh_session_struct* NativeSession() const;

  // Opens a session channel.
  base::Result<std::unique_ptr<Session>> NewSession(const base::Context& ctx);
  base::Status Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// One session channel: a pseudo-terminal, one command and its streams.
class Session {
 public:
  struct Impl;

  explicit Session(std::unique_ptr<Impl> impl);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status RequestPty(const base::Context& ctx, std::string_view term, int cols, int rows);
  // Starts `cmd`. `input`, when not empty, goes out right behind the exec
  // request, before its reply: the server reads its messages in order, so
  // the command gets it once started, and a refused exec takes it down with
  // the channel. The reply is still awaited, so a refusal is reported; a
  // failure to send the input goes to `inputErr`.
  base::Status Start(const base::Context& ctx, std::string_view cmd, std::string_view input = {},
                     base::Status* inputErr = nullptr);
  base::Status Write(const base::Context& ctx, std::string_view data);

  // Appends what has arrived on the two streams, waiting up to `slice` for
  // more and reading for no longer than `slice`. True once the command has
  // ended and both streams are drained. Together `out` and `err` grow to at
  // most `limit` bytes; what comes after is dropped (see Overflowed).
  bool Pump(std::string& out, std::string& err, std::chrono::milliseconds slice, size_t limit);
  // True once output beyond Pump's limit arrived.
  bool Overflowed() const;
  // The remote exit status, or the status a shell would report for the
  // signal that ended the command, once known.
  std::optional<int> ExitStatus() const;
  // Why the command ended without an exit status, when it did.
  std::optional<base::Error> WaitError() const;

  base::Status Signal(std::string_view name);
  void CloseChannel();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::ssh::internal
