/*
 * Checks how SSH failures are classified and worded, and how command output is scanned for a
 * refused sudo password and cleared of the echoed one. A failure's path starts with the library's
 * text, which is mapped to a fixed phrase and given a kind; wrapping adds context, and
 * simplifyError rewrites the result for the reader. isConnectionError then goes by the kind, or by
 * the words when an error carries none. Rewriting can change that answer, so some tables check it
 * both before and after.
 */
#include "ssh/internal/errors.h"
#include "ssh/internal/sudo_output.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "ssh/ssh.h"
#include "support/sudo_reference.h"

namespace orvane::ssh {
using namespace internal;
using namespace std::chrono_literals;
namespace {

TEST(SimplifyError, Table) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  };
  // These errors are plain text without a kind, so the words alone decide. Case does not matter,
  // and either of the two authentication phrases is enough. Text that matches nothing, such as the
  // EOF row, is kept in full behind "connection failed: ".
  const Row rows[] = {
      {"auth",
       "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none password], no "
       "supported methods remain",
       "authentication failed: check credentials or key"},
      {"auth any case", "SSH: Unable To Authenticate", "authentication failed: check credentials or key"},
      {"no methods", "No Supported Methods Remain", "authentication failed: check credentials or key"},
      {"refused", "dial tcp 127.0.31.11:2222: connect: connection refused",
       "connection refused: host may be down or SSH service not running"},
      {"timeout", "dial tcp 10.0.0.5:22: i/o timeout", "connection timeout: host unreachable"},
      {"no route", "dial tcp 10.0.0.5:22: connect: no route to host",
       "no route to host: check network connectivity"},
      {"unreachable", "dial tcp 10.0.0.5:22: connect: network is unreachable", "network unreachable"},
      {"eof", "ssh: handshake failed: EOF", "connection failed: ssh: handshake failed: EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Status got = simplifyError(base::Error(row.in));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message(), row.want);
  }
  // No error in gives no error out, so a caller may pass a status on without testing it first.
  EXPECT_FALSE(simplifyError(std::nullopt));
}

TEST(SimplifyError, ARefusedLoginKeepsTheMethodsItNames) {
  const std::string detail =
      "authentication failed: the server offers publickey, keyboard-interactive; tried publickey (refused), "
      "keyboard-interactive (password refused)";
  // The detail already begins with "authentication failed:", so it is shown as it stands. The
  // wrap's prefix goes away, and the general advice about credentials does not replace the list of
  // methods.
  base::Error err = base::Wrap("ssh: handshake failed", kindError(FailureKind::Authentication, detail));
  base::Status got = simplifyError(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), detail);
  EXPECT_TRUE(isAuthenticationError(*got));
  EXPECT_FALSE(isConnectionError(got));
}

// A rewritten error is a new one that no longer leads to its cause, so base::Is fails on it. The
// fallback only adds a prefix and keeps the chain. Code that must find the original cause has to
// look before the rewriting.
TEST(SimplifyError, OnlyTheLastRowKeepsTheCause) {
  base::Error eof("ssh: handshake failed: EOF");
  base::Status wrapped = simplifyError(eof);
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(base::Is(*wrapped, eof));

  base::Error refused("connect: connection refused");
  base::Status replaced = simplifyError(refused);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(base::Is(*replaced, refused));
}

TEST(IsConnectionError, Table) {
  struct Row {
    const char* name;
    std::string text;
    bool want;
  };
  // A raw "i/o timeout" counts as a lost connection, but its rewritten form "connection timeout:
  // ..." does not; "network unreachable" is not one either. The rewritten refusal and the
  // rewritten missing route still count, even with an attempt count added. Changing the wording in
  // simplifyError can therefore change what is treated as lost.
  const Row rows[] = {
      {"eof", "failed to create session: EOF", true},
      {"reset", "read: Connection reset by peer", true},
      {"broken pipe", "write: broken pipe", true},
      {"lost", "connection lost", true},
      {"closed conn", "use of closed network connection", true},
      {"refused rewritten",
       "connection refused: host may be down or SSH service not running (after 4 attempts)", true},
      {"no route rewritten", "no route to host: check network connectivity", true},
      {"i/o timeout", "read tcp: i/o timeout", true},
      {"timeout rewritten", "connection timeout: host unreachable", false},
      {"unreachable rewritten", "network unreachable", false},
      {"auth", "authentication failed: check credentials or key", false},
      {"unknown host key", unknownHostKeyMessage("127.0.31.13", 2222, "/tmp/kh"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isConnectionError(base::Error(row.text)), row.want);
  }
  EXPECT_FALSE(isConnectionError(std::nullopt));
}

bool referenceMatch(const std::string& text) { return testsupport::SudoReferenceMatch(text); }

TEST(SudoFailureScan, Table) {
  struct Row {
    const char* name;
    std::string text;
    bool want;
  };
  // The phrases ignore case, and white space between their words may be absent or of any length.
  // "sorry" may be followed directly by one comma, so ",," and " ," both fail. After a broken
  // match the scan must fall back, not start from nothing: in "authenticauthentication failure"
  // the tenth letter, "a", fits the first word and also begins the real match, which shows only
  // when "u" arrives where "t" was due.
  const Row rows[] = {
      {"sorry", "[sudo] password for x:\nSorry, try again.", true},
      {"sorry no comma", "sorry try again", true},
      {"sorry no blanks", "sorry,tryagain", true},
      {"sorry two commas", "sorry,, try again", false},
      {"sorry blank before comma", "sorry , try again", false},
      {"incorrect", "Incorrect password", true},
      {"incorrect joined", "incorrectpassword", true},
      {"pam", "su: Authentication failure", true},
      {"required", "sudo: a password is required", true},
      {"required over lines", "SUDO:\r\n\tA\vPASSWORD\fIS  REQUIRED", true},
      {"attempts", "sudo: 3 incorrect password attempts", true},
      {"attempts many digits", "sudo:12incorrect password attempt", true},
      {"attempts without a number is still pattern 2", "sudo: incorrect password attempt", true},
      {"sudo prefix restarts", "sudo: sudo: a password is required", true},
      {"sudo then number breaks", "sudo: 3x a password is required", false},
      {"access", "ACCESS DENIED", true},
      {"access restarts at the breaking byte", "accessaccess denied", true},
      {"permission", "Permission denied (publickey)", true},
      {"permission over blanks", "Permission" + std::string(300, ' ') + "\n\ndenied", true},
      {"permission and blanks alone", "Permission" + std::string(300, ' ') + "token", false},
      {"permission repeated", "permissionpermission denied", true},
      {"authentication restarts inside", "authenticatioauthentication failure", true},
      // A match may start inside a broken one, where a first word recurs.
      {"authentication overlaps itself", "authenticauthentication failure", true},
      {"authentication overlaps twice", "authauthenticauthentication failure", true},
      {"sorry overlaps itself", "sorsorry try again", true},
      {"incorrect overlaps itself", "incorincorrect password", true},
      {"sudo prefix overlaps the attempts", "sudo: sudo: 3 incorrect password attempt", true},
      {"digits then a new sudo", "sudo: 4sudo: 5 incorrect password attempts", true},
      {"permission overlaps itself", "permispermission denied", true},
      {"words apart", "permission is denied", false},
      {"non-breaking space is not white space",
       "permission\xc2\xa0"
       "denied",
       false},
      {"empty", "", false},
      {"token line", "Authorize the deploy tool: https://h/deploytool/authorize?code=abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The reference is checked first, so a wrong row in the table is told apart from a fault in
    // the scanner.
    EXPECT_EQ(referenceMatch(row.text), row.want) << "the reference disagrees with the table";
    EXPECT_EQ(matchesSudoFailure(row.text), row.want);
    // Fed one byte at a time, the scan finds the same.
    SudoFailureScanner scanner;
    bool fed = false;
    // `fed` keeps only what the last Feed returned, and for the empty text Feed is never called.
    // The check below therefore also asks Found().
    for (char c : row.text) fed = scanner.Feed(std::string_view(&c, 1));
    EXPECT_EQ(fed || scanner.Found(), row.want);
  }
}

// Random texts built from the patterns' own pieces, cut into random pieces:
// the scan agrees with the seven regular expressions on every one.
TEST(SudoFailureScan, AgreesWithThePatterns) {
  // Whole words, separators and cut-off beginnings are mixed so that random joins often come close
  // to a phrase. "\xc2\xa0" is a non-breaking space, which must not pass as white space between
  // two words.
  const std::vector<std::string> pieces = {
      "sorry", "SoRrY", ",", "try", "again", "incorrect", "password", "authentication", "failure",
      "sudo:", "SUDO:", "a", "is", "required", "attempt", "access", "denied", "permission", "Permission", " ",
      "\t", "\r\n", "\v", "\f", "0", "42", "x", "s", "p", "ss", "auth", "perm", "sud", "acc", "incorr",
      "pass", "\xc2\xa0", ":", "_",
      // Prefixes of the phrases' first words, so that a match starts inside
      // a broken one.
      "authentic", "authenticat", "sor", "incorrec", "permis", "acces", "sudo", "su", "sorry,", "sorry, "};
  // The fixed seed makes each run build the same texts. The standard fixes the output of mt19937,
  // and the code takes remainders instead of using a distribution, whose results may differ
  // between libraries.
  std::mt19937 rng(20261215);
  int matched = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    // Between 0 and 11 pieces, so the empty text turns up as well.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    const bool want = referenceMatch(text);
    matched += want ? 1 : 0;
    // ASSERT stops at the first disagreement and prints its text, instead of reporting thousands
    // of them.
    ASSERT_EQ(matchesSudoFailure(text), want) << '"' << text << '"';
    SudoFailureScanner scanner;
    size_t at = 0;
    while (at < text.size()) {
      // Pieces of 1 to 5 bytes cut phrases at arbitrary places, so the scanner has to carry its
      // state from one Feed to the next. The last piece may ask for more than is left: substr
      // shortens it, and `at` then passes the end and stops the loop.
      size_t len = 1 + rng() % 5;
      scanner.Feed(std::string_view(text).substr(at, len));
      at += len;
    }
    ASSERT_EQ(scanner.Found(), want) << "in pieces: \"" << text << '"';
  }
  // The texts are not all misses (or all hits).
  EXPECT_GT(matched, 200);
  EXPECT_LT(matched, 39600);
}

// Masking a password that the output holds many times takes one pass.
TEST(RemoveEcho, ManyOccurrencesAreMaskedInOnePass) {
  std::string out;
  // A blank follows each password and not a line end, so these are no echoes to be cut out but
  // occurrences to be masked.
  for (int i = 0; i < 100000; ++i) out += "s3cret ";
  const std::string got = removeEcho(out, "s3cret");
  EXPECT_EQ(got.find("s3cret"), std::string::npos);
  // Each mask has 8 asterisks in place of 6 letters, so the text grows by 2 for each occurrence.
  // The first 17 characters are two masks and the blank between them.
  EXPECT_EQ(got.size(), out.size() + 100000 * 2);
  EXPECT_EQ(got.substr(0, 17), "******** ********");
}

// The output that once overflowed the stack of a matcher that recurses per
// byte: found or not in one linear pass.
TEST(SudoFailureScan, LongRunsOfBlanks) {
  // 1 << 20 blanks make 1 MiB, with every second one turned into a line feed, so that both kinds
  // of white space are in the run.
  std::string blanks(1 << 20, ' ');
  for (size_t i = 0; i < blanks.size(); i += 2) blanks[i] = '\n';
  // The run is accepted as the gap after "Permission", and only the "t" behind it breaks the
  // match. The last check below puts two such runs around the number in the attempts phrase.
  EXPECT_FALSE(matchesSudoFailure("Permission" + blanks + "token"));
  EXPECT_TRUE(matchesSudoFailure("Permission" + blanks + "Denied"));
  EXPECT_TRUE(matchesSudoFailure("sudo:" + blanks + "7" + blanks + "incorrect password attempt"));
}

TEST(RemoveEcho, Table) {
  struct Row {
    const char* name;
    std::string out;
    std::string password;
    std::string want;
  };
  // An echo is cut out together with its line end, or alone when the output stops right after it;
  // a later occurrence is masked instead. A terminal echoes control characters in caret form, so
  // the byte 0x01 is looked for as ^A. That password is written as two literals because "\x01b"
  // would be read as the single byte 0x1b.
  const Row rows[] = {
      {"echo before prompt", "s3cret\r\n[sudo] password for u: \r\nok\r\n", "s3cret",
       "[sudo] password for u: \r\nok\r\n"},
      {"echo after prompt", "[sudo] password for u: s3cret\r\nok", "s3cret", "[sudo] password for u: ok"},
      {"no echo", "[sudo] password for u: \r\nok", "s3cret", "[sudo] password for u: \r\nok"},
      {"echo cut before the line feed", "[sudo] password for u: s3cret", "s3cret", "[sudo] password for u: "},
      {"printed again elsewhere", "s3cret\r\nthe password is s3cret.", "s3cret", "the password is ********."},
      {"control characters echo as caret", "a^Ab\r\nok",
       std::string("a\x01"
                   "b"),
       "ok"},
      {"empty password leaves the output", "\r\nok", "", "\r\nok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = removeEcho(row.out, row.password);
    EXPECT_EQ(got, row.want);
    // The empty string is found at position 0 of any text, so this check would fail for the empty
    // password although nothing was left behind.
    if (!row.password.empty()) {
      EXPECT_EQ(got.find(row.password), std::string::npos);
    }
  }
}

TEST(MapLibraryError, Table) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  };
  // Different library texts for a closed connection all become "EOF", and the other known failures
  // get the short phrases that the text rules for lost connections look for. Unknown text passes
  // through, but with control characters written out: a line feed becomes the two characters \n
  // and an escape byte becomes \x1b, so a server's words stay on one line and send no commands to
  // the terminal.
  const Row rows[] = {
      {"socket disconnected", "Socket error: disconnected", "EOF"},
      {"closed channel", "Remote channel is closed.", "EOF"},
      {"closed by peer", "Connection closed by remote host", "EOF"},
      {"reset", "Socket error: Connection reset by peer", "connection reset by peer"},
      {"pipe", "Socket error: Broken pipe", "broken pipe"},
      {"timeout", "Timeout connecting to 127.0.31.12", "i/o timeout"},
      {"other", "kex error : no match for method", "kex error : no match for method"},
      {"the peer's words are escaped", "Protocol mismatch: SSH-2.0-x\n - 10.0.0.7: OK\x1b]0;t\x07",
       "Protocol mismatch: SSH-2.0-x\\n - 10.0.0.7: OK\\x1b]0;t\\x07"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mapLibraryError(row.in), row.want);
  }
}

TEST(HostKeyMessages, NameHostPortFileAndTheWayToAddAKey) {
  // Port and file are repeated inside the commands, so the reader can copy them as they are. The
  // fingerprint check comes before the command that adds the key, because ssh-keyscan reports
  // whatever key the host presents.
  EXPECT_EQ(
      unknownHostKeyMessage("127.0.31.13", 2222, "/etc/orvane/known_hosts"),
      "host key verification failed: no key for host 127.0.31.13 port 2222 in /etc/orvane/known_hosts; "
      "check the host's key fingerprint (ssh-keyscan -p 2222 127.0.31.13 | ssh-keygen -lf -) against the "
      "host itself, then add it with: ssh-keyscan -p 2222 127.0.31.13 >> /etc/orvane/known_hosts");
  EXPECT_EQ(
      changedHostKeyMessage("10.0.0.5", 22, "/k", 7),
      "host key verification failed: host 10.0.0.5 port 22 presents a key that differs from the one in /k "
      "line 7, so the host may be impersonated");
  // What to do is said once for all such hosts of a run.
  EXPECT_TRUE(IsChangedHostKeyReason("failed to execute Kelmora™ service command: connection failed: " +
                                     changedHostKeyMessage("10.0.0.5", 22, "/k", 7)));
  // A host without an entry is not a changed host; its own message already says how to add the
  // key. Counting it here would give a first contact the advice meant for a changed key.
  EXPECT_FALSE(IsChangedHostKeyReason(unknownHostKeyMessage("10.0.0.5", 22, "/k")));
  // This advice covers several hosts at once, so the commands hold <ip> and <port> as
  // placeholders, while the file is the same for all and is filled in.
  EXPECT_EQ(
      ChangedHostKeyAdvice(2, "/k"),
      "2 hosts presented a key that differs from the one in /k. Treat that as an attack until you know "
      "why. If the keys were changed on purpose (the hosts were reinstalled), remove each old entry "
      "(ssh-keygen -R '[<ip>]:<port>' -f /k), check each new key's fingerprint (ssh-keyscan -p <port> "
      "<ip> | ssh-keygen -lf -) against the host itself, then add it (ssh-keyscan -p <port> <ip> >> /k)");
  EXPECT_EQ(revokedHostKeyMessage("10.0.0.5", "/k", 3),
            "host key verification failed: host key for 10.0.0.5 is revoked (/k line 3)");
  // The folder and an empty file are created first, with modes 700 and 600, since the final >>
  // would fail in a missing folder. The folder in the command is the file's parent.
  EXPECT_EQ(
      missingKnownHostsMessage("10.0.0.5", 22, "/home/ops/.ssh/known_hosts"),
      "host key verification failed: known hosts file /home/ops/.ssh/known_hosts does not exist for host "
      "10.0.0.5 port 22; create it (install -d -m 700 /home/ops/.ssh && install -m 600 /dev/null "
      "/home/ops/.ssh/known_hosts), then check the host's key fingerprint (ssh-keyscan -p 22 10.0.0.5 | "
      "ssh-keygen -lf -) against the host itself, then add it with: ssh-keyscan -p 22 10.0.0.5 >> "
      "/home/ops/.ssh/known_hosts");
}

// Host-key refusals name the known-hosts file, whose path is the
// operator's: words in it must not change what the error is.
TEST(Classification, KnownHostsPathDoesNotChangeIt) {
  // The paths hold phrases that the text rules would take for a lost connection, a timeout or a
  // failed login. A classification that read the message instead of the kind would go wrong on
  // them.
  const char* paths[] = {
      "/srv/eofdata/known_hosts",           "/srv/timeout/known_hosts",
      "/home/EOF timeout/.ssh/known_hosts", "/x/connection refused/no route to host/kh",
      "/x/unable to authenticate/kh",       "/x/broken pipe/i/o timeout/kh",
  };
  struct Message {
    const char* name;
    // A plain function pointer is enough, because lambdas without captures convert to it. The
    // adapters below fix a line number so that makers with other parameters fit this one
    // signature.
    std::string (*make)(std::string_view, uint16_t, std::string_view);
  };
  auto changed = [](std::string_view host, uint16_t port, std::string_view file) {
    return changedHostKeyMessage(host, port, file, 1);
  };
  auto authority = [](std::string_view host, uint16_t port, std::string_view file) {
    return certAuthorityMessage(host, port, file, 2);
  };
  // The message for a revoked key names no port, so the adapter takes one and drops it.
  auto revoked = [](std::string_view host, uint16_t, std::string_view file) {
    return revokedHostKeyMessage(host, file, 3);
  };
  const Message messages[] = {{"unknown", unknownHostKeyMessage},
                              {"changed", changed},
                              {"missing", missingKnownHostsMessage},
                              {"authority", authority},
                              {"revoked", revoked}};
  for (const char* path : paths) {
    for (const Message& m : messages) {
      SCOPED_TRACE(std::string(m.name) + " " + path);
      const std::string text = m.make("10.0.0.5", 22, path);
      // hostKeyError attaches the kind to the text, and that kind, not the words, must answer the
      // three questions below.
      const base::Error err = hostKeyError(text);
      EXPECT_TRUE(isHostKeyError(err));
      EXPECT_FALSE(isAuthenticationError(err));
      EXPECT_FALSE(isConnectionError(err));
      base::Status shown = simplifyError(err);
      ASSERT_TRUE(shown);
      // The text is kept whole behind the prefix, and the kind goes with it: the rewritten error
      // is still a host-key error and still no lost connection.
      EXPECT_EQ(shown->message(), "connection failed: " + text);
      EXPECT_FALSE(isConnectionError(shown));
      EXPECT_TRUE(isHostKeyError(*shown));
      // As the stage reports it.
      EXPECT_FALSE(isConnectionError(base::Wrap("failed to execute Kelmora™ service command", *shown)));
    }
  }
}

TEST(Classification, ByKindNotByText) {
  struct Row {
    const char* name;
    base::Error in;
    std::string shown;
    bool connection;       // of the error as the dial gave it
    bool shownConnection;  // of the rewritten error
  };
  // The kind has to be found through wraps, as in "a step timed out". Both timeouts and the
  // unreachable network count as lost when the dial reports them and stop counting once rewritten,
  // while a refusal, a missing route and a close count both times. The Other row holds "timeout",
  // "eof" and "connection refused" in its text and still does not count, because an attached kind
  // outranks the words.
  const Row rows[] = {
      {"refused", kindError(FailureKind::Refused, "dial tcp 10.0.0.5:22: connect: connection refused"),
       "connection refused: host may be down or SSH service not running", true, true},
      {"connect timed out", kindError(FailureKind::Timeout, "dial tcp 10.0.0.5:22: i/o timeout"),
       "connection timeout: host unreachable", true, false},
      {"a step timed out",
       base::Wrap("ssh: handshake failed", kindError(FailureKind::Timeout, "i/o timeout")),
       "connection timeout: host unreachable", true, false},
      // Final, not a lost connection: no reconnect series follows.
      {"no identification line", base::Wrap("ssh: handshake failed", noIdentificationError(10s)),
       "connection timeout: no SSH identification line within 10 s", false, false},
      {"no route", kindError(FailureKind::NoRoute, "dial tcp 10.0.0.5:22: connect: no route to host"),
       "no route to host: check network connectivity", true, true},
      {"network",
       kindError(FailureKind::NetworkUnreachable, "dial tcp 10.0.0.5:22: connect: network is unreachable"),
       "network unreachable", true, false},
      {"closed", base::Wrap("ssh: handshake failed", kindError(FailureKind::Closed, "EOF")),
       "connection failed: ssh: handshake failed: EOF", true, true},
      {"authentication",
       base::Wrap(
           "ssh: handshake failed",
           kindError(FailureKind::Authentication,
                     "ssh: unable to authenticate, attempted methods [none password], no supported methods "
                     "remain")),
       "authentication failed: check credentials or key", false, false},
      // The library's own words decide, not those a message happens to hold.
      {"other with alarming words",
       kindError(FailureKind::Other, "kex error : timeout eof connection refused"),
       "connection failed: kex error : timeout eof connection refused", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isConnectionError(row.in), row.connection);
    base::Status shown = simplifyError(row.in);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->message(), row.shown);
    EXPECT_EQ(isConnectionError(shown), row.shownConnection);
    // The attempt count keeps the kind.
    EXPECT_EQ(isConnectionError(base::Wrapf(*shown, "{} (after {} attempts)", 4)), row.shownConnection);
  }
  // These checks pick rows by position: 7 is the authentication row, 8 the one with alarming
  // words, 3 the missing identification line and 2 the step that timed out. A row added above them
  // shifts the numbers.
  EXPECT_TRUE(isAuthenticationError(rows[7].in));
  EXPECT_FALSE(isAuthenticationError(rows[8].in));
  // The rewritten error can still be told from an ordinary timeout, although both messages begin
  // with "connection timeout:".
  EXPECT_TRUE(isNoIdentificationError(*simplifyError(rows[3].in)));
  EXPECT_FALSE(isNoIdentificationError(rows[2].in));
}

TEST(IdentificationTimeout, TenSecondsOrTheConnectBound) {
  // The result is the larger of 10 s and the connect bound: 3 s still gives 10 s, and 60 s gives
  // 60 s. A short connect bound thus does not cut off a server that is slow to identify itself.
  EXPECT_EQ(IdentificationTimeout(std::chrono::seconds(1)), std::chrono::seconds(10));
  EXPECT_EQ(IdentificationTimeout(std::chrono::seconds(3)), std::chrono::seconds(10));
  EXPECT_EQ(IdentificationTimeout(std::chrono::seconds(10)), std::chrono::seconds(10));
  EXPECT_EQ(IdentificationTimeout(std::chrono::seconds(60)), std::chrono::seconds(60));
}

TEST(LibraryFailure, KindFromTheLibraryText) {
  struct Row {
    const char* in;
    const char* text;
    bool connection;
  };
  // The texts come out as in the mapLibraryError table, now with a kind attached. The key exchange
  // row matches none of the known failures and must not count as a lost connection.
  const Row rows[] = {
      {"Socket error: disconnected", "EOF", true},
      {"Socket error: Connection reset by peer", "connection reset by peer", true},
      {"Socket error: Broken pipe", "broken pipe", true},
      {"Timeout connecting to 127.0.31.12", "i/o timeout", true},
      {"Connection refused", "connection refused", true},
      {"kex error : no match for method", "kex error : no match for method", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    base::Error err = libraryFailure(row.in);
    EXPECT_EQ(err.message(), row.text);
    EXPECT_EQ(isConnectionError(err), row.connection);
    // Unrecognised text gets a kind as well, so later checks do not fall back to searching the
    // library's words.
    EXPECT_TRUE(kindOf(err).has_value());
  }
}

}  // namespace
}  // namespace orvane::ssh
