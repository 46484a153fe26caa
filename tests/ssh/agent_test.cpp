// The agent link against an agent of the test's own: what it lists to a
// login, how a held-back signature ends, and that the agent never gets two
// requests at once.

#include "ssh/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "crypto/crypto.h"
#include "ssh/internal/agent_core.h"
#include "support/files.h"
#include "support/ssh_agent.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using internal::AgentOutcome;
using ::testing::HasSubstr;
using testsupport::AgentFrame;
using testsupport::ScriptedAgent;
using testsupport::WireString;

// A public key in SSH wire form: the type name, then 32 key bytes. The bytes are filler, and
// `fill` is what tells one key from another.
std::string ed25519Blob(char fill) { return WireString("ssh-ed25519") + WireString(std::string(32, fill)); }
std::string securityKeyBlob() {
  // A security key's blob has a third string after the 32 key bytes, the application it is bound
  // to.
  return WireString("sk-ssh-ed25519@openssh.com") + WireString(std::string(32, 's')) + WireString("ssh:");
}

// One message read from a login's socket, as the SSH library reads it: the
// body, or empty when nothing came within `wait`.
std::string readAnswer(int fd, std::chrono::milliseconds wait = 5s) {
  std::string in;
  // One deadline covers the whole message, however many pieces it comes in; the short polls below
  // only set how often it is checked.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // A closed or failed socket gives the same empty string as a timeout, so an empty result alone
    // does not tell them apart.
    if (n <= 0) return {};
    in.append(buf, static_cast<size_t>(n));
    if (in.size() >= 4) {
      // The length is big-endian and does not count its own four bytes: 00 00 00 05 means that 9
      // bytes must be there. Without the casts to unsigned char, a byte of 0x80 or more would be
      // sign-extended where char is signed.
      const size_t len = (size_t{static_cast<unsigned char>(in[0])} << 24) |
                         (size_t{static_cast<unsigned char>(in[1])} << 16) |
                         (size_t{static_cast<unsigned char>(in[2])} << 8) |
                         size_t{static_cast<unsigned char>(in[3])};
      // Bytes after the first message would be lost with `in`, so a test reads each answer before
      // it sends the next request on that socket.
      if (in.size() >= 4 + len) return in.substr(4, len);
    }
  }
  return {};
}

void send(int fd, const std::string& body) {
  const std::string frame = AgentFrame(body);
  // MSG_NOSIGNAL turns a write to a closed socket into a failed assertion; otherwise SIGPIPE could
  // end the whole test program. The assertion leaves this helper only, and the calling test goes
  // on.
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}

std::string signRequest(const std::string& blob) {
  // Byte 13 is the agent protocol's sign request. The key, the data and a 32-bit flags word
  // follow, and the flags are zero.
  return std::string(1, '\x0d') + WireString(blob) + WireString("data to sign") + std::string(4, '\0');
}

// Each test gets a scripted agent with three keys and a link already opened to it. That opening is
// the first connection, so the counts in the tests start at 1.
class AgentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agent = ScriptedAgent::Start(
        dir_.Path() + "/agent.sock",
        {{ed25519Blob('a'), "first"}, {securityKeyBlob(), "token"}, {ed25519Blob('c'), ""}});
    ASSERT_TRUE(agent) << agent.error().message();
    scripted_ = std::move(*agent);
    auto opened = Agent::Open(scripted_->Socket());
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = *opened;
  }

  // A login's lease offering `keys`, its socket taken.
  struct Login {
    std::unique_ptr<internal::AgentLease> lease;
    base::Fd fd;
  };
  Login lend(const base::Context& ctx, const std::vector<std::string>& keys) {
    auto lease = internal::LendAgent(*agent_, ctx, keys);
    EXPECT_TRUE(lease) << lease.error().message();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so this return keeps the failed lease from being dereferenced.
    if (!lease) return {};
    // The socket is taken before the lease is moved. Inside the braced return, which is evaluated
    // from left to right, the lease would already be empty.
    base::Fd fd = (*lease)->TakeSocket();
    return {std::move(*lease), std::move(fd)};
  }

  // Members are destroyed in reverse order, so the folder holding the socket outlasts the agent
  // that listens there.
  testsupport::TempDir dir_{"orvane-agent-link"};
  std::unique_ptr<ScriptedAgent> scripted_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(AgentLink, TheKeysAreListedOnceAndNamedAsSSHKeygenNamesThem) {
  ASSERT_EQ(agent_->Keys().size(), 3u);
  EXPECT_EQ(agent_->Keys()[0].Comment, "first");
  EXPECT_EQ(agent_->Keys()[0].Label(), "ED25519 " + crypto::Fingerprint(ed25519Blob('a')));
  EXPECT_FALSE(agent_->Keys()[0].SecurityKey());
  // Searching with rfind from position 0 tests for a prefix; the fingerprint after it is not
  // compared.
  EXPECT_EQ(agent_->Keys()[1].Label().rfind("ED25519-SK SHA256:", 0), 0u);
  EXPECT_TRUE(agent_->Keys()[1].SecurityKey());
  // The run's logins share the one connection.
  auto again = Agent::Open(scripted_->Socket());
  ASSERT_TRUE(again);
  // Opening the same socket path again hands back the very same object, so no second connection is
  // made.
  EXPECT_EQ(again->get(), agent_.get());
  EXPECT_EQ(scripted_->Connections(), 1);
}

TEST_F(AgentLink, ALoginIsListedOnlyTheKeysItIsLentInTheAgentsOrder) {
  // Lent as c, a, z but listed as a, c: the agent's order wins, and z drops out because the agent
  // does not hold it.
  Login login = lend(base::Context::Background(), {ed25519Blob('c'), ed25519Blob('a'), ed25519Blob('z')});
  send(login.fd.get(), std::string(1, '\x0b'));
  const std::string answer = readAnswer(login.fd.get());
  // Byte 0x0b asks for the identities and 0x0c answers, with a 32-bit count and then a blob and a
  // comment for each key. The count needs its explicit length of 4, since a plain literal would
  // end at the first zero byte.
  const std::string expected = std::string(1, '\x0c') + std::string("\0\0\0\2", 4) +
                               WireString(ed25519Blob('a')) + WireString("first") +
                               WireString(ed25519Blob('c')) + WireString("");
  EXPECT_EQ(answer, expected);
  // A key it was not lent is not signed with, and the agent is not asked.
  send(login.fd.get(), signRequest(securityKeyBlob()));
  EXPECT_EQ(readAnswer(login.fd.get()), std::string(1, '\x05'));
  EXPECT_EQ(scripted_->SignRequests(), 0);
}

TEST_F(AgentLink, ASignatureIsPassedOnAndARefusalIsToldApart) {
  Login login = lend(base::Context::Background(), {ed25519Blob('a')});
  send(login.fd.get(), signRequest(ed25519Blob('a')));
  // 0x0e starts a signature answer, and 0x05 is the protocol's plain failure. A login sees the
  // same 0x05 for a refusal, a timeout and a lost agent; the lease's Outcome() tells these apart.
  EXPECT_EQ(readAnswer(login.fd.get()).substr(0, 1), "\x0e");
  EXPECT_EQ(login.lease->Outcome(), AgentOutcome::Signed);
  EXPECT_EQ(login.lease->Key(), agent_->Keys()[0].Label());
  scripted_->SetSign(ScriptedAgent::Sign::Refuse);
  send(login.fd.get(), signRequest(ed25519Blob('a')));
  EXPECT_EQ(readAnswer(login.fd.get()), std::string(1, '\x05'));
  // The same lease served both requests, so its outcome is that of the latest one.
  EXPECT_EQ(login.lease->Outcome(), AgentOutcome::Refused);
}

TEST_F(AgentLink, AHeldBackSignatureEndsWithItsLoginAndTheNextWaitsForTheLateAnswer) {
  scripted_->SetSign(ScriptedAgent::Sign::Hang);
  auto first = base::Context::WithTimeout(base::Context::Background(), 300ms);
  Login held = lend(first.ctx, {ed25519Blob('a')});
  const auto start = std::chrono::steady_clock::now();
  send(held.fd.get(), signRequest(ed25519Blob('a')));
  EXPECT_EQ(readAnswer(held.fd.get()), std::string(1, '\x05'));
  // The login's own 300 ms context must end the wait, well before the 5 s that readAnswer allows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(held.lease->Outcome(), AgentOutcome::GaveUp);

  // The agent is still busy with the first request: the second one waits.
  Login next = lend(base::Context::Background(), {ed25519Blob('a')});
  send(next.fd.get(), signRequest(ed25519Blob('a')));
  // Silence is expected here: the second request is held back while the first is unanswered, so
  // the agent's count stays at 1.
  EXPECT_EQ(readAnswer(next.fd.get(), 300ms), "");
  EXPECT_EQ(scripted_->SignRequests(), 1);
  // The mode changes before the release, so the second request meets an agent that answers. Its
  // login must get its own signature, not the late answer to the first.
  scripted_->SetSign(ScriptedAgent::Sign::Answer);
  scripted_->Release();
  EXPECT_EQ(readAnswer(next.fd.get()).substr(0, 1), "\x0e");
  EXPECT_EQ(next.lease->Outcome(), AgentOutcome::Signed);
  EXPECT_EQ(scripted_->SignRequests(), 2);
  EXPECT_EQ(scripted_->Connections(), 1);
}

TEST_F(AgentLink, ACancelEndsAQueuedSignatureAtOnce) {
  scripted_->SetSign(ScriptedAgent::Sign::Hang);
  Login busy = lend(base::Context::Background(), {ed25519Blob('a')});
  send(busy.fd.get(), signRequest(ed25519Blob('a')));
  auto queued = base::Context::WithCancel(base::Context::Background());
  Login waiting = lend(queued.ctx, {ed25519Blob('a')});
  send(waiting.fd.get(), signRequest(ed25519Blob('a')));
  // Gives the second request time to join the queue, so that the cancel meets one that is already
  // waiting.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  queued.cancel();
  EXPECT_EQ(readAnswer(waiting.fd.get()), std::string(1, '\x05'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(waiting.lease->Outcome(), AgentOutcome::GaveUp);
  EXPECT_EQ(scripted_->SignRequests(), 1) << "the queued request never reached the agent";
  scripted_->Release();
}

TEST_F(AgentLink, AnAgentThatGoesAwayFailsTheSignatureAndIsDialledAgain) {
  scripted_->SetSign(ScriptedAgent::Sign::Hang);
  Login login = lend(base::Context::Background(), {ed25519Blob('a')});
  send(login.fd.get(), signRequest(ed25519Blob('a')));
  // Gives the request time to reach the agent, so the connection drops in the middle of a
  // signature. The mode is set back before the drop, so that a new connection finds an agent that
  // answers.
  std::this_thread::sleep_for(100ms);
  scripted_->SetSign(ScriptedAgent::Sign::Answer);
  scripted_->DropConnections();
  EXPECT_EQ(readAnswer(login.fd.get()), std::string(1, '\x05'));
  EXPECT_EQ(login.lease->Outcome(), AgentOutcome::Lost);
  // The lease outlives the lost connection: the same login can ask again, and that request makes
  // the second connection.
  send(login.fd.get(), signRequest(ed25519Blob('a')));
  EXPECT_EQ(readAnswer(login.fd.get()).substr(0, 1), "\x0e");
  EXPECT_EQ(scripted_->Connections(), 2);
  // Closed while idle (a restarted agent): the next request dials again.
  scripted_->DropConnections();
  // Gives the close time to arrive, so the next request starts with a connection that is already
  // dead. Unlike the drop during a signature, this one must not cost the login a failure.
  std::this_thread::sleep_for(50ms);
  send(login.fd.get(), signRequest(ed25519Blob('a')));
  EXPECT_EQ(readAnswer(login.fd.get()).substr(0, 1), "\x0e");
  EXPECT_EQ(login.lease->Outcome(), AgentOutcome::Signed);
  EXPECT_EQ(scripted_->Connections(), 3);
}

TEST(AgentOpen, SaysWhyNoAgentCanBeUsed) {
  testsupport::TempDir dir{"orvane-agent-open"};
  auto none = Agent::Open(dir.Path() + "/none.sock");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no agent answers at " + dir.Path() + "/none.sock: "));

  auto hung = ScriptedAgent::Start(dir.Path() + "/hung.sock", {});
  ASSERT_TRUE(hung);
  (*hung)->SetListingHangs(true);
  // This agent accepts the connection but holds back its key list, so only the caller's 200 ms
  // context can end the opening.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto stuck = Agent::Open((*hung)->Socket(), ctx.ctx);
  ASSERT_FALSE(stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_THAT(stuck.error().message(), HasSubstr("did not list its keys"));
  (*hung)->Release();
}

}  // namespace
}  // namespace orvane::ssh
