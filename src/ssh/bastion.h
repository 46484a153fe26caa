#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/dialer.h"
#include "base/file.h"
#include "base/result.h"
#include "ssh/ssh.h"

namespace orvane::ssh {

// A jump host, as the run reaches it.
struct BastionSettings {
  // Its name in the inventory.
  std::string Name;
  // A literal address or a DNS name; the host key is looked up under it as
  // written, as `ssh` does.
  std::string Host;
  uint16_t Port = 22;
  // The login and the host-key check, as for a host; its Dial and Via are
  // not used.
  ClientConfig Client;
  // Further dials of the login after a refused or timed-out one, and the
  // pause before each.
  int MaxRetries = 0;
  base::Clock::duration RetryDelay{};
};

// One authenticated SSH session to a jump host for a whole run, driven by
// one thread of its own that alone calls into the SSH library for it. Each
// connection through it is a forwarded channel of that session
// ("direct-tcpip"), pumped to a socket pair whose other end the caller gets
// and uses as a TCP connection to the host: a host's own SSH session, with
// its key checked end to end, or an HTTPS call, with TLS end to end.
//
// The login is made once, when the first connection is asked for. A
// bastion that can't be reached or refuses the login fails that Open and
// every later one at once, with one reason; a session lost later closes
// every connection through it and fails every later Open. Safe to use from
// any number of threads.
class Bastion {
 public:
  // Defined beside the library code.
  struct Impl;

  explicit Bastion(BastionSettings settings);
  // Closes, as Close does.
  ~Bastion();
  Bastion(const Bastion&) = delete;
  Bastion& operator=(const Bastion&) = delete;

  // A connection to host:port (a literal address) through the bastion. The
  // bastion must confirm the channel by `connectDeadline` (counted from
  // when the channel is asked for, once the login is made); one that comes
  // later is closed when it comes. The context ending stops the wait at
  // once. Errors read as a direct dial's do, naming the bastion, and those
  // that another dial can't mend (the bastion down, lost, or refusing to
  // forward) have base::ErrDialFinal in their chain.
  base::Result<base::Fd> Open(const base::Context& ctx, const std::string& host, uint16_t port,
                              base::Clock::time_point connectDeadline);
  // Open, as a dialer for a host's SSH client and API calls. It keeps the
  // bastion's state alive, not the Bastion: after Close it fails.
  base::Dialer Dialer() const;

  // "the bastion dc1 (203.0.113.10:22)"
  std::string Describe() const;
  const BastionSettings& Settings() const;

  // Closes every connection through the bastion and its session, and waits
  // for its thread. The bastion then holds no forwarded connection of ours.
  void Close();

  // A context that ends when the bastion goes down for good (its login
  // failed, its session was lost, or it was closed), and why it did.
  base::Context Down() const;
  std::optional<base::Error> Why() const;

  // Channels held on the bastion now: open, opening, or waiting for a late
  // answer to be closed.
  size_t Channels() const;
  // Logins made (0 or 1).
  int Logins() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::ssh
