/*
 * Drives GetGPUs and ApplyLicenses against local TLS servers that give scripted answers, and pins
 * down what goes over the wire, which failures are retried and how errors read. A typical test
 * starts a server, points a handler at its port, makes one call, then compares the result, the
 * number of requests the server saw and the captured log lines. The fixture puts a capturing
 * logger into the process-wide log instance before a test and resets it afterwards. Table tests
 * that check logs install a fresh capture between rows, since the comparison covers the whole log.
 */
#include "api/api.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "api/internal/http.h"
#include "api/tls_servers.h"
#include "base/text.h"
#include "log/internal/logger.h"
#include "support/files.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Pki;
using testing::RawTLSServer;
using testing::ServerOptions;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Keeps every record the api logs, at every level.
class CapturingHandler : public log::internal::Handler {
 public:
  // Holds copies of the record's fields, so an entry stays usable after Handle has returned.
  struct Entry {
    log::Level level;
    std::string message;
    log::Attrs attrs;
  };
  // Accepts debug records too; several tests expect a DEBUG line and would otherwise see an empty
  // log.
  bool Enabled(log::Level) const override { return true; }
  base::Status Handle(const log::internal::Record& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({r.level, r.message, r.attrs});
    return std::nullopt;
  }
  std::shared_ptr<log::internal::Handler> WithAttrs(const log::Attrs&) const override { return nullptr; }
  std::shared_ptr<log::internal::Handler> WithGroup(std::string_view) const override { return nullptr; }
  // Returns a copy made under the lock, so the caller can walk it while further records arrive.
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// "message key=value ..." for one record, so whole records compare as text.
std::string describe(const CapturingHandler::Entry& e) {
  std::string out = log::internal::LevelString(e.level) + " " + e.message;
  // Attributes keep the order in which they were logged, so a changed order fails a text
  // comparison as well.
  for (const auto& a : e.attrs) {
    out += " " + a.key + "=";
    // Strings go in unquoted and string lists through FormatList. Other alternatives must be
    // something std::to_string accepts, so a new attribute type without such a conversion stops
    // this from compiling.
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            out += base::FormatList(v);
          } else {
            out += std::to_string(v);
          }
        },
        a.value);
  }
  return out;
}

const std::string kGPUsPath = "/api/v1/deploytool/gpus";
const std::string kApplyPath = "/api/v1/deploytool/licenses/apply";

class APIHandlerTest : public ::testing::Test {
 protected:
  // The logger is process-wide state, so each test gets its own capture here and TearDown puts a
  // default logger back. Tests of this fixture can't run side by side in one process.
  void SetUp() override {
    Pki();  // made before any timing starts
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
  }
  void TearDown() override { log::Instance() = log::WrappedLogger(); }

  // Trusts the CA of the test PKI unless a test passes another file; an empty string leaves the
  // choice to the system roots.
  APIHandler handlerFor(int port, std::string ca = Pki().caCrt()) {
    return APIHandler("127.0.0.1", static_cast<uint16_t>(port), std::move(ca));
  }
  // Renders everything captured since the current capture_ was installed. A test that replaces
  // capture_ must also hand the new one to log::Instance(), or this reads a handler that receives
  // nothing.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& e : capture_->entries()) out.push_back(describe(e));
    return out;
  }
  // Builds the address as it appears in transport errors, which begin with POST and this URL in
  // quotes.
  std::string url(int port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // Retries without the product's two-second pauses.
  const std::vector<RequestOption> fast_ = {WithRetry(3, 10ms)};
  // Shared with the logger in log::Instance(), so replacing this pointer alone doesn't redirect
  // the log.
  std::shared_ptr<CapturingHandler> capture_;
  base::Context bg_ = base::Context::Background();
};

// The second record has a null uuid and no serial_number, the two ways an optional string can be
// absent. The buses run 3 then 1, so a list sorted by bus would differ from the one sent. The
// metadata has to be ignored.
const char* kTwoGPUs = R"({"code":0,"data":[
  {"name":"K100","series":"Kel","uuid":"GPU-1","serial_number":"S1","pci_device_id":4660,"pci_bus":3,"architecture":9},
  {"name":"K200","series":"Kel","uuid":null,"pci_device_id":1,"pci_bus":1,"architecture":2}
],"metadata":{"page":1}})";

// Uses the default options: a good first answer must return without a pause or a second request.
TEST_F(APIHandlerTest, GetGPUsReturnsTheListInServiceOrder) {
  TestServer server(Answer(200, kTwoGPUs));
  auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok");
  ASSERT_TRUE(gpus) << gpus.error();
  std::vector<gpuInfo> want = {
      {"K100", "Kel", "GPU-1", "S1", 4660, 3, 9},
      {"K200", "Kel", std::nullopt, std::nullopt, 1, 1, 2},
  };
  // Compares whole records in order, so both a swapped pair and an absent string read as empty
  // would fail.
  EXPECT_EQ(*gpus, want);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kGPUsPath);
  EXPECT_EQ(seen[0].body, R"({"host_token":"tok"})");
  EXPECT_THAT(logged(), ::testing::IsEmpty());
}

// A null data is fine here, since applying a license returns no payload; std::nullopt as a status
// means success.
TEST_F(APIHandlerTest, ApplyLicensesSucceedsOnCodeZero) {
  TestServer server(Answer(200, R"({"code":0,"data":null})"));
  EXPECT_EQ(handlerFor(server.port()).ApplyLicenses(bg_, "tok", "KEY-1"), std::nullopt);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kApplyPath);
  EXPECT_EQ(seen[0].body, R"({"host_token":"tok","payload":{"key":"KEY-1"}})");
}

// The exact bytes on the wire: request line, headers, chunked framing and
// the escaped body.
TEST_F(APIHandlerTest, RequestGoesOutExactlyOnTheWire) {
  struct Row {
    const char* name;
    bool apply;
    std::string path;
    std::string body;
  } rows[] = {
      {"gpus", false, kGPUsPath, R"({"host_token":"a\u003cb\u003e\u0026c\"d"})"},
      {"apply", true, kApplyPath,
       R"({"host_token":"a\u003cb\u003e\u0026c\"d","payload":{"key":"K\u0026\u003c\u003e"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The raw server answers with fixed bytes, so Content-Length must match the body by hand: the
    // JSON text is 20 bytes long. A changed body needs a changed length.
    RawTLSServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
        R"({"code":0,"data":[]})");
    auto h = handlerFor(server.port());
    if (row.apply) {
      EXPECT_EQ(h.ApplyLicenses(bg_, "a<b>&c\"d", "K&<>", fast_), std::nullopt);
    } else {
      auto gpus = h.GetGPUs(bg_, "a<b>&c\"d", fast_);
      ASSERT_TRUE(gpus) << gpus.error();
      EXPECT_THAT(*gpus, ::testing::IsEmpty());
    }
    // The request is split at the first blank line. The head keeps the line end of its last
    // header, hence the 2, while the framed body starts after all four bytes of the separator.
    std::string got = server.Captured();
    auto headerEnd = got.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << got;
    std::string head = got.substr(0, headerEnd + 2);
    std::string framed = got.substr(headerEnd + 4);
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    // One comparison over the whole head fixes the names, order and values of the headers, so an
    // extra header that the HTTP library adds by itself fails here.
    EXPECT_EQ(head, "POST " + row.path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n");
    char size[16];
    // A chunk starts with its size in hexadecimal. The gpus body is 41 bytes long, so its size
    // line reads 29. The body must go out as a single chunk, followed by the empty chunk that ends
    // the stream.
    std::snprintf(size, sizeof size, "%zx", row.body.size());
    EXPECT_EQ(framed, std::string(size) + "\r\n" + row.body + "\r\n0\r\n\r\n");
    EXPECT_GE(server.TLSVersion(), TLS1_2_VERSION);
  }
}

// The server certificate is always checked: against the CA file alone when
// one is given, else against the system roots, and for the host's IP.
TEST_F(APIHandlerTest, ServerCertificateIsVerified) {
  // In the last row the CA is the right one, so only the comparison of the host address with the
  // certificate can refuse the server.
  struct Row {
    const char* name;
    std::string ca;
    ServerOptions server;
    std::string wantSuffix;  // after `POST "<url>": `; empty means success
  } rows[] = {
      {"private CA file", Pki().caCrt(), {}, ""},
      {"system roots refuse a private CA",
       "",
       {},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a CA file of another CA",
       Pki().otherCaCrt(),
       {},
       "SSL certificate problem: unable to get local issuer certificate"},
      {"certificate for another IP",
       Pki().caCrt(),
       {Pki().wrongIPCrt(), Pki().wrongIPKey()},
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(Answer(200, R"({"code":0,"data":[]})"), row.server);
    auto gpus = handlerFor(server.port(), row.ca).GetGPUs(bg_, "tok", fast_);
    // The success row logs nothing, so it can leave the capture as it is for the next row.
    if (row.wantSuffix.empty()) {
      EXPECT_TRUE(gpus) << gpus.error();
      EXPECT_EQ(server.hits(), 1u);
      continue;
    }
    ASSERT_FALSE(gpus);
    // The same text is expected twice: as the returned error and as the error attribute of the
    // single log line.
    std::string want = "POST \"" + url(server.port(), kGPUsPath) + "\": " + row.wantSuffix;
    EXPECT_EQ(gpus.error().message(), want);
    // Verification fails during the handshake, before a request is written, so the server counts
    // no hit.
    EXPECT_EQ(server.hits(), 0u);
    EXPECT_THAT(logged(),
                ::testing::ElementsAre("ERROR Failed to send request after retry attempts error=" + want));
    // The next failing row expects exactly one line, so this row's line must not stay in the
    // capture.
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
  }
}

// TLS files that can't be used fail before any connection.
TEST_F(APIHandlerTest, UnusableTLSFilesFailBeforeConnecting) {
  // Each row builds its handler with an empty host and port 0, because its server doesn't exist
  // yet; the loop fills them in. The wrong-content rows swap real files, such as a certificate
  // given as the key, so the files open and the failure comes from what they hold.
  struct Row {
    const char* name;
    APIHandler h;
    std::string want;
  } rows[] = {
      {"CA file without certificates", {"", 0, Pki().noCertPem()}, "failed to parse CA file"},
      {"missing CA file",
       {"", 0, Pki().path("absent.crt")},
       "open " + Pki().path("absent.crt") + ": no such file or directory"},
      {"missing client key",
       {"", 0, Pki().caCrt(), Pki().clientCrt(), Pki().path("absent.key")},
       "open " + Pki().path("absent.key") + ": no such file or directory"},
      {"key is not a key",
       {"", 0, Pki().caCrt(), Pki().clientCrt(), Pki().clientCrt()},
       "no private key found in " + Pki().clientCrt()},
      {"certificate is not a certificate",
       {"", 0, Pki().caCrt(), Pki().clientKey(), Pki().clientKey()},
       "no certificate found in " + Pki().clientKey()},
      {"certificate of another key",
       {"", 0, Pki().caCrt(), Pki().clientCrt(), Pki().serverKey()},
       "client certificate " + Pki().clientCrt() + " does not match the private key " + Pki().serverKey()},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server(Answer(200, R"({"code":0,"data":[]})"));
    // Points the handler at a live server, so that zero hits below shows the call stopped by
    // itself and not for want of a listener.
    row.h.host = "127.0.0.1";
    row.h.port = static_cast<uint16_t>(server.port());
    auto gpus = row.h.GetGPUs(bg_, "tok", fast_);
    ASSERT_FALSE(gpus);
    EXPECT_EQ(gpus.error().message(), row.want);
    EXPECT_EQ(server.hits(), 0u);
  }
  // The text alone doesn't show that callers can recognize the failure, so this checks it against
  // errHTTPAppendCaFile. Nothing needs to listen on port 1, as the CA file fails first.
  auto gpus = APIHandler("127.0.0.1", 1, Pki().noCertPem()).GetGPUs(bg_, "tok");
  ASSERT_FALSE(gpus);
  EXPECT_TRUE(base::Is(gpus.error(), errHTTPAppendCaFile));
}

// A certificate without its key, or a key without its certificate, is not an error: the call
// succeeds and presents no client certificate, which the server sees as an empty subject.
TEST_F(APIHandlerTest, ClientCertificateOnlyWithBothFiles) {
  struct Row {
    const char* name;
    std::string crt, key;
    std::string wantSubject;
  } rows[] = {
      {"both", Pki().clientCrt(), Pki().clientKey(), "/CN=orvane-test-client"},
      {"certificate only", Pki().clientCrt(), "", ""},
      {"key only", "", Pki().clientKey(), ""},
      {"neither", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server asks for a client certificate without insisting on one; otherwise the three rows
    // that present none could not succeed.
    TestServer server(Answer(200, R"({"code":0,"data":[]})"), ServerOptions{"", "", true});
    APIHandler h = handlerFor(server.port());
    h.tlsCrt = row.crt;
    h.tlsKey = row.key;
    auto gpus = h.GetGPUs(bg_, "tok", fast_);
    ASSERT_TRUE(gpus) << gpus.error();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].clientSubject, row.wantSubject);
  }
}

TEST_F(APIHandlerTest, HTTPStatuses) {
  // The hits tell final answers from retried ones. With fast_, 1 means the first answer ended the
  // call, and 4 means the first attempt plus three retries. The 500 row carries a body with code
  // 0, so the status must win over the envelope. The 200 rows are retried because their bodies
  // don't decode as an envelope, which includes a negative code.
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string want;
    size_t hits;
    std::vector<std::string> logs;
  } rows[] = {
      {"500 asked once",
       500,
       R"({"code":0})",
       "application/json",
       "failed to get valid response from server",
       1,
       {"ERROR Failed to send request after retry attempts error=failed to get valid response from server"}},
      {"401 asked once",
       401,
       "denied",
       "text/plain",
       "failed to get valid response from server",
       1,
       {"ERROR Failed to send request after retry attempts error=failed to get valid response from server"}},
      {"404 with a JSON body",
       404,
       R"({"error":"no such page"})",
       "application/json",
       "Kelmora™ service unexpect error",
       1,
       {"DEBUG Failed to get respond, server status code http status code=404"}},
      {"HTML retried",
       200,
       "<html><body>maintenance</body></html>",
       "text/html",
       "invalid JSON response: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; "
       "last read: '<'",
       4,
       {"ERROR Failed to send request after retry attempts error=invalid JSON response: parse error at line "
        "1, "
        "column 1: syntax error while parsing value - invalid literal; last read: '<'"}},
      {"empty body retried",
       200,
       "",
       "application/json",
       "invalid JSON response: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of "
       "input; expected '[', '{', or a literal",
       4,
       {"ERROR Failed to send request after retry attempts error=invalid JSON response: parse error at line "
        "1, "
        "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
        "literal"}},
      {"negative code retried",
       200,
       R"({"code":-1})",
       "application/json",
       "invalid JSON response: field \"code\": expected an unsigned 32-bit integer, got -1",
       4,
       {"ERROR Failed to send request after retry attempts error=invalid JSON response: field \"code\": "
        "expected an "
        "unsigned 32-bit integer, got -1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaced before the server starts, so the log compared at the end holds this row's lines
    // only.
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
    TestServer server(Answer(row.status, row.body, row.contentType));
    auto err = handlerFor(server.port()).ApplyLicenses(bg_, "tok", "KEY", fast_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), row.want);
    EXPECT_EQ(server.hits(), row.hits);
    // Compares the full list: four attempts still leave a single line, written once the series is
    // over.
    EXPECT_EQ(logged(), row.logs);
  }
}

// A redirect or refusal without an envelope comes from whatever answers on
// the port: it is final at once, and named by its status and page title.
TEST_F(APIHandlerTest, StatusPagesWithoutAnEnvelopeAreFinal) {
  // The title and the heading differ, which shows that the title is the part quoted. Its leading
  // 400 repeats the status and is dropped from the message.
  const std::string nginx400 =
      "<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>\r\n<body>\r\n"
      "<center><h1>400 Bad Request</h1></center>\r\n</body>\r\n</html>\r\n";
  // Expected on the 400 and 403 rows without a client certificate. It is absent when one is set,
  // and from the 404, 302 and 418 rows, where a certificate isn't the likely cause.
  const std::string hint = " (the service may require a client certificate: tls_crt, tls_key)";
  // In the 404 row the tag is in capitals and the title has two spaces and a line break; once
  // folded it equals the status line and is left out. In the last row the control bytes are
  // escaped, and the title is cut: 16 characters of escaped prefix and 101 of x make 117 bytes,
  // and the three-byte ellipsis brings it to 120.
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool withClientCert;
    std::string want;
  } rows[] = {
      {"client certificate required", 400, nginx400, false,
       "HTTP 400 Bad Request: No required SSL certificate was sent" + hint},
      {"the same with a client certificate set", 400, nginx400, true,
       "HTTP 400 Bad Request: No required SSL certificate was sent"},
      {"forbidden, no title", 403, "go away", false, "HTTP 403 Forbidden" + hint},
      {"a 404 page titled as its status", 404, "<html><head><TITLE>404  Not\nFound</TITLE></head></html>",
       false, "HTTP 404 Not Found"},
      {"a redirect without a body", 302, "", false, "HTTP 302 Found"},
      {"a status without a phrase", 418, "<title>I'm a teapot</title>", false, "HTTP 418: I'm a teapot"},
      {"a title meant for the terminal", 404, "<title>\x1b]0;owned\x07" + std::string(200, 'x') + "</title>",
       false, "HTTP 404 Not Found: \\x1b]0;owned\\x07" + std::string(101, 'x') + "…"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options;
    // The server asks for a certificate just in the row where the handler has one to present.
    options.askClientCert = row.withClientCert;
    TestServer server(Answer(row.status, row.body, "text/html"), options);
    APIHandler handler = row.withClientCert ? APIHandler("127.0.0.1", static_cast<uint16_t>(server.port()),
                                                         Pki().caCrt(), Pki().clientCrt(), Pki().clientKey())
                                            : handlerFor(server.port());
    auto err = handler.ApplyLicenses(bg_, "tok", "KEY", fast_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), row.want);
    // fast_ would allow three retries, so a single hit shows that the answer was taken as final.
    EXPECT_EQ(server.hits(), 1u);
  }
}

// A certificate that does not verify stays so: no second attempt.
TEST_F(APIHandlerTest, CertificateFailuresAreNotRetried) {
  // The server's certificate is issued for another IP, and the client trusts another CA as well,
  // so no attempt could ever succeed.
  TestServer server(Answer(200, R"({"code":0,"data":[]})"), {Pki().wrongIPCrt(), Pki().wrongIPKey()});
  const auto t0 = std::chrono::steady_clock::now();
  // The pause is set to two seconds on purpose: a single retry would push the call past the 1.5
  // second limit checked below.
  auto gpus = handlerFor(server.port(), Pki().otherCaCrt()).GetGPUs(bg_, "tok", {WithRetry(3, 2s)});
  ASSERT_FALSE(gpus);
  EXPECT_THAT(gpus.error().message(), ::testing::HasSubstr("SSL certificate problem"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// Without options a call makes four attempts two seconds apart.
TEST_F(APIHandlerTest, DefaultRetriesAreFourAttemptsTwoSecondsApart) {
  // An HTML page with status 200 counts as a broken response, which is retried, so the whole
  // series runs. Three pauses make this test take about six seconds.
  TestServer server(Answer(200, "<html></html>", "text/html"));
  auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok");
  ASSERT_FALSE(gpus);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  // Compares arrival times at the server. The bound sits 100 ms below the two seconds to leave
  // room for uneven delivery of the requests.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 1900ms);
}

TEST_F(APIHandlerTest, EnvelopeCodesMapToFixedErrors) {
  // The codes are those inside the JSON envelope, sent with HTTP status 200; there 200 is a
  // failure and 0 the success. 202 and 203 share one error. 7 has no entry of its own and
  // 4294967295 is the largest value the field can hold; both must fall back to the general error.
  struct Row {
    uint32_t code;
    const base::Error* want;
    std::string text;
  } rows[] = {
      {200, &errInternalServer, "Kelmora™ service is currently unavailable"},
      {201, &errInvalidArguments, "invalid arguments provided to Kelmora™ service"},
      {202, &errPermissionDenied, "Kelmora™ service permission denied"},
      {203, &errPermissionDenied, "Kelmora™ service permission denied"},
      {401, &errUnauthorized, "Kelmora™ service unauthirized"},
      {2004, &errLicApplyReachedLimit, "license apply reached limit"},
      {2005, &errLicApplyNotAllowed, "license cannot be applied"},
      {2011, &errLicApplyFormatInvalid, "license format is invalid"},
      {7, &errunexpectFail, "Kelmora™ service unexpect error"},
      {4294967295u, &errunexpectFail, "Kelmora™ service unexpect error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
    TestServer server(Answer(200, R"({"code":)" + std::to_string(row.code) + R"(,"data":[]})"));
    auto err = handlerFor(server.port()).ApplyLicenses(bg_, "tok", "KEY", fast_);
    ASSERT_TRUE(err);
    // Checks the identity as well as the text, since callers tell these failures apart with
    // base::Is.
    EXPECT_TRUE(base::Is(*err, *row.want));
    EXPECT_EQ(err->message(), row.text);
    // A decoded code is the service's answer, so it is not asked again even though fast_ allows
    // retries.
    EXPECT_EQ(server.hits(), 1u);
    // Must come before the GetGPUs call below, which uses the same capture and would add a line of
    // its own.
    EXPECT_THAT(logged(), ::testing::ElementsAre("DEBUG Failed to get respond, MGR status code status code=" +
                                                 std::to_string(row.code)));
    // GetGPUs maps the same way and never reads the data.
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    ASSERT_FALSE(gpus);
    EXPECT_TRUE(base::Is(gpus.error(), *row.want));
  }
}

TEST_F(APIHandlerTest, DecodesGPURecords) {
  // Exactly one outcome is checked per row: the list when err is empty, otherwise the error. One
  // bad record fails the whole list, and the message gives its index from zero, so the negative
  // pci_bus in the second record is reported as record 1. Numbers and booleans of the wrong kind
  // are quoted by value; strings, arrays and objects are named by type, so their contents don't
  // reach the error. The 64-level row is one object around 63 arrays, which decodes and then fails
  // as a record.
  struct Row {
    const char* name;
    std::string body;
    std::vector<gpuInfo> want;
    std::string err;  // when not empty, the call fails with it
  } rows[] = {
      {"null and missing optional strings",
       R"({"code":0,"data":[{"name":"K","uuid":null}]})",
       {{"K", "", std::nullopt, std::nullopt, 0, 0, 0}},
       ""},
      {"empty strings are present",
       R"({"code":0,"data":[{"uuid":"","serial_number":""}]})",
       {{"", "", "", "", 0, 0, 0}},
       ""},
      {"keys in any letter case",
       R"({"CODE":0,"Data":[{"NAME":"K","Series":"S","UUID":"u","Serial_Number":"s",)"
       R"("PCI_BUS":4294967295,"pci_device_id":2,"Architecture":3,"extra":1}]})",
       {{"K", "S", "u", "s", 2, 4294967295u, 3}},
       ""},
      {"an exact key wins",
       R"({"code":0,"data":[{"name":"exact","NAME":"folded"}]})",
       {{"exact", "", std::nullopt, std::nullopt, 0, 0, 0}},
       ""},
      {"missing code reads as zero",
       R"({"data":[{"name":"K"}]})",
       {{"K", "", std::nullopt, std::nullopt, 0, 0, 0}},
       ""},
      {"only the first value is read", R"({"code":0,"data":[]} trailing <html>)", {}, ""},
      {"null data is an empty list", R"({"code":0,"data":null})", {}, ""},
      {"negative pci_bus",
       R"({"code":0,"data":[{"name":"K","pci_bus":0},{"name":"L","pci_bus":-1}]})",
       {},
       "invalid GPU record 1: field \"pci_bus\": expected an unsigned 32-bit integer, got -1"},
      {"fractional pci_device_id",
       R"({"code":0,"data":[{"pci_device_id":1.5}]})",
       {},
       "invalid GPU record 0: field \"pci_device_id\": expected an unsigned 32-bit integer, got 1.5"},
      {"too large architecture",
       R"({"code":0,"data":[{"architecture":4294967296}]})",
       {},
       "invalid GPU record 0: field \"architecture\": expected an unsigned 32-bit integer, got 4294967296"},
      {"uuid of another type",
       R"({"code":0,"data":[{"uuid":12}]})",
       {},
       "invalid GPU record 0: field \"uuid\": expected a string or null, got 12"},
      {"name of another type",
       R"({"code":0,"data":[{"name":true}]})",
       {},
       "invalid GPU record 0: field \"name\": expected a string, got true"},
      {"uuid as a list is named by its type",
       R"({"code":0,"data":[{"uuid":["tok","key"]}]})",
       {},
       "invalid GPU record 0: field \"uuid\": expected a string or null, got array"},
      {"name as an object is named by its type",
       R"({"code":0,"data":[{"name":{"echo":"tok"}}]})",
       {},
       "invalid GPU record 0: field \"name\": expected a string, got object"},
      {"pci_bus as a text is named by its type",
       R"({"code":0,"data":[{"pci_bus":"3"}]})",
       {},
       "invalid GPU record 0: field \"pci_bus\": expected an unsigned 32-bit integer, got string"},
      {"64 levels are read",
       R"({"code":0,"data":)" + std::string(63, '[') + std::string(63, ']') + "}",
       {},
       "invalid GPU record 0: expected a JSON object, got array"},
      {"record that is not an object",
       R"({"code":0,"data":[null]})",
       {},
       "invalid GPU record 0: expected a JSON object, got null"},
      {"data that is not a list",
       R"({"code":0,"data":{"name":"K"}})",
       {},
       "invalid GPU list: expected an array, got object"},
      {"missing data", R"({"code":0})", {}, "invalid GPU list: the response has no \"data\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
    TestServer server(Answer(200, row.body));
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    // Holds for the failing rows too: a bad record or list is reported at once, unlike a broken
    // envelope, which is retried.
    EXPECT_EQ(server.hits(), 1u);
    if (row.err.empty()) {
      ASSERT_TRUE(gpus) << gpus.error();
      EXPECT_EQ(*gpus, row.want);
      EXPECT_THAT(logged(), ::testing::IsEmpty());
    } else {
      ASSERT_FALSE(gpus);
      EXPECT_EQ(gpus.error().message(), row.err);
      // The log line differs from the one for transport and envelope failures, as the envelope was
      // already accepted when the records were read.
      EXPECT_THAT(logged(), ::testing::ElementsAre("ERROR Failed to unmarshal response error=" + row.err));
    }
  }
}

TEST_F(APIHandlerTest, DeadlineDuringThePauseEndsTheCall) {
  TestServer server(Answer(200, "<html></html>", "text/html"));
  // The deadline of 200 ms falls inside the first 600 ms pause, so the call must wake from the
  // pause early and not start a second attempt.
  auto ctx = base::Context::WithTimeout(bg_, 200ms);
  auto gpus = handlerFor(server.port()).GetGPUs(ctx.ctx, "tok", {WithRetry(3, 600ms)});
  ASSERT_FALSE(gpus);
  EXPECT_TRUE(base::Is(gpus.error(), base::ErrDeadlineExceeded));
  // The context's error replaces the JSON error of the first attempt, both here and in the log.
  EXPECT_EQ(gpus.error().message(), "context deadline exceeded");
  EXPECT_EQ(server.hits(), 1u);
  EXPECT_THAT(logged(),
              ::testing::ElementsAre(
                  "ERROR Failed to send request after retry attempts error=context deadline exceeded"));
}

// A request in flight ends as soon as its context does, not when the
// server finally answers.
TEST_F(APIHandlerTest, CancellationAbortsARequestInFlight) {
  // These three are declared before the server, so they are destroyed after it and stay valid for
  // a handler that is still running.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer server([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    // The time limit keeps a failing test from hanging; normally the release below ends the wait.
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content(R"({"code":0,"data":[]})", "application/json");
  });
  auto ctx = base::Context::WithCancel(bg_);
  // Written by the canceller thread and read after join(), which makes the plain variable fine to
  // share.
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    while (server.hits() == 0) std::this_thread::sleep_for(5ms);
    // A hit says the request has arrived; the extra 50 ms lets the client settle into waiting for
    // the answer before the cancel.
    std::this_thread::sleep_for(50ms);
    cancelledAt = Clock::now();
    ctx.cancel();
  });
  auto gpus = handlerFor(server.port()).GetGPUs(ctx.ctx, "tok", fast_);
  auto returnedAt = Clock::now();
  // Joining and releasing the handler come before the first ASSERT, which returns from the test on
  // failure: destroying a joinable std::thread would end the process, and the handler would sit
  // out its ten seconds.
  canceller.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(gpus);
  // A cancel is told apart from a deadline, and the single hit below shows that it isn't followed
  // by a retry.
  EXPECT_TRUE(base::Is(gpus.error(), base::ErrCanceled));
  EXPECT_EQ(server.hits(), 1u);
  // Generous bound: the server would hold the answer for ten seconds.
  EXPECT_LT(returnedAt - cancelledAt, 2s);
}

// A call ended while the service held its answer had already delivered the
// whole request: the caller learns that the service may have acted on it.
TEST_F(APIHandlerTest, RequestSentIsToldForADeliveredCallOnly) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer holding([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content(R"({"code":0,"data":null})", "application/json");
  });
  // Long enough for the request to be delivered, and far shorter than the ten seconds the handler
  // would hold the answer.
  auto ctx = base::Context::WithTimeout(bg_, 500ms);
  int sent = 0;
  // The counter is passed by address, so it has to outlive the call. It is filled in even though
  // the call fails.
  auto err = handlerFor(holding.port()).ApplyLicenses(ctx.ctx, "tok", "KEY", {WithRequestsSent(&sent)});
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrDeadlineExceeded));
  // The body went out in full once, and the deadline ended the call before a second attempt.
  EXPECT_EQ(sent, 1);

  // Nothing listens: no body ever went out. The default retries stay in
  // place beside the option, so the deadline ends the series.
  int port = 0;
  {
    // Started just to learn a port number. The server is gone when the block ends, so connections
    // to that port are refused.
    TestServer gone(Answer(200, R"({"code":0,"data":null})"));
    port = gone.port();
  }
  // Shorter than the default two-second pause: the first attempt is refused quickly and the
  // deadline passes while the call waits, so the error is the deadline and not the refused
  // connection.
  auto refused = base::Context::WithTimeout(bg_, 300ms);
  int none = 0;
  err = handlerFor(port).ApplyLicenses(refused.ctx, "tok", "KEY", {WithRequestsSent(&none)});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrDeadlineExceeded)) << err->message();
  EXPECT_EQ(none, 0);
}

TEST_F(APIHandlerTest, TransportFailureIsRetriedThenReported) {
  int port;
  {
    // Borrows a port from a server that is destroyed at the end of the block, leaving nothing to
    // connect to.
    TestServer closed(Answer(200, "{}"));
    port = closed.port();
  }
  auto gpus = handlerFor(port).GetGPUs(bg_, "tok", fast_);
  ASSERT_FALSE(gpus);
  // A pattern is needed because the elapsed milliseconds vary from run to run. MatchesRegex has to
  // match the entire message, so text added at either end fails.
  EXPECT_THAT(gpus.error().message(),
              ::testing::MatchesRegex("POST \"" + url(port, kGPUsPath) +
                                      "\": Failed to connect to 127\\.0\\.0\\.1 port " +
                                      std::to_string(port) + " after [0-9]+ ms: Couldn't connect to server"));
}

TEST_F(APIHandlerTest, ProxyVariablesAreIgnored) {
  TestServer server(Answer(200, R"({"code":0,"data":[]})"));
  // A client that obeyed these variables would go to port 9 instead, and the server would count no
  // hit. Both spellings are set, since libraries differ in which one they read.
  const std::string proxy = "http://127.0.0.1:9";
  testsupport::ScopedEnv https("https_proxy", proxy), httpsUpper("HTTPS_PROXY", proxy),
      all("all_proxy", proxy), allUpper("ALL_PROXY", proxy);
  auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
  ASSERT_TRUE(gpus) << gpus.error();
  EXPECT_EQ(server.hits(), 1u);
}

TEST_F(APIHandlerTest, UnencodableTokenIsNotSent) {
  TestServer server(Answer(200, R"({"code":0,"data":[]})"));
  // The byte 0xff can't occur in valid UTF-8, so encoding the request fails before any connection
  // is opened.
  auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok\xff", fast_);
  ASSERT_FALSE(gpus);
  EXPECT_EQ(gpus.error().message(), "json: string is not valid UTF-8");
  EXPECT_EQ(server.hits(), 0u);
  EXPECT_THAT(logged(),
              ::testing::ElementsAre("ERROR Failed to marshal json reason=json: string is not valid UTF-8"));
}

// Nesting past 64 levels ends the decoding at once, without a walk over the
// tree, however deep the host nests.
TEST_F(APIHandlerTest, DeepNestingIsADecodeError) {
  // The depth counts the envelope object itself, hence one array fewer. 65 is the first depth
  // refused; 64 passes in DecodesGPURecords. The body for 100000 is about 200 KB, below the 512
  // KiB body limit, so nesting is what refuses it.
  for (size_t depth : {65u, 100000u}) {
    SCOPED_TRACE(depth);
    capture_ = std::make_shared<CapturingHandler>();
    log::Instance() = log::WrappedLogger(capture_, log::internal::LogConfig{});
    TestServer server(Answer(
        200, R"({"code":0,"data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"));
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    ASSERT_FALSE(gpus);
    EXPECT_EQ(gpus.error().message(), "invalid JSON response: nesting deeper than 64 levels");
    // Too deep a nesting counts as a broken envelope, so it is retried like any other body that
    // doesn't decode.
    EXPECT_EQ(server.hits(), 4u);
    EXPECT_THAT(logged(),
                ::testing::ElementsAre("ERROR Failed to send request after retry attempts "
                                       "error=invalid JSON response: nesting deeper than 64 levels"));
  }
}

// The parser's "last read" token is what the host sent; the error keeps 32
// bytes of it.
TEST_F(APIHandlerTest, DecodeErrorKeepsAShortTokenOnly) {
  // The string is never closed, so the parser reads up to the end. 18 bytes of prefix and 262144
  // letters make 262162 bytes, and the error is reported one column further, at 262163.
  TestServer server(Answer(200, R"({"code":0,"data":")" + std::string(256 << 10, 'T')));
  auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
  ASSERT_FALSE(gpus);
  // The kept 32 bytes are the opening quote and 31 letters, followed by an ellipsis to mark the
  // cut.
  EXPECT_EQ(gpus.error().message(),
            "invalid JSON response: parse error at line 1, column 262163: syntax error while parsing value - "
            "invalid string: missing closing quote; last read: '\"" +
                std::string(31, 'T') + "…'");
}

// The decoded tree holds at most 256 KiB of keys and strings, whatever the
// shape: one long string, or many wide keys.
TEST_F(APIHandlerTest, TextBeyondTheTreeBoundIsADecodeError) {
  // 300 KiB of text is over the 256 KiB bound, yet the body stays under the 512 KiB limit for a
  // response.
  const std::string longString =
      R"({"code":0,"data":[],"metadata":{"note":")" + std::string(300 << 10, 'n') + R"("}})";
  std::string wideKeys = R"({"code":0,"data":[],"metadata":{)";
  // Each key is its number padded with zeros to 255 characters, which keeps the keys distinct.
  // 1100 of them hold 280500 bytes, over the bound of 262144, though no single key is long and the
  // values are plain numbers.
  for (int i = 0; i < 1100; ++i) wideKeys += fmt::format("{}\"{:0>255}\":0", i == 0 ? "" : ",", i);
  wideKeys += "}}";
  std::string fitting =
      R"({"code":0,"data":[],"metadata":{"note":")" + std::string(200 << 10, 'n') + R"("}})";
  for (const auto& [name, body, ok] :
       {std::tuple{"one long string", longString, false}, std::tuple{"wide keys", wideKeys, false},
        std::tuple{"under the bound", fitting, true}}) {
    SCOPED_TRACE(name);
    // Calls the decoder directly, so neither retries nor the limit on the response body can affect
    // the outcome.
    auto decoded = internal::decodeEnvelope(body);
    if (ok) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), "invalid JSON response: more than 256 KiB of text");
    }
  }
}

// A 512 KiB body is read; one byte more, streamed or declared, ends the
// transfer with its own reason.
TEST_F(APIHandlerTest, BodyOver512KiBEndsTheRequest) {
  // Padding in spaces: a string this long would pass the text bound.
  const std::string prefix = R"({"code":0,"data":[])";
  // The closing brace comes last, so a client that cut the body short would fail to decode it. The
  // prefix is 19 bytes; with 524268 spaces and the brace the body has exactly 524288.
  const std::string fits = prefix + std::string((512 << 10) - prefix.size() - 1, ' ') + "}";
  ASSERT_EQ(fits.size(), 512u << 10);
  {
    TestServer server(Answer(200, fits));
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    ASSERT_TRUE(gpus) << gpus.error();
  }
  {
    // A trailing space leaves the JSON valid, so only the size can refuse this body.
    TestServer server(Answer(200, fits + " "));
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    ASSERT_FALSE(gpus);
    EXPECT_EQ(gpus.error().message(),
              "POST \"" + url(server.port(), kGPUsPath) + "\": response body exceeds 512 KiB");
    // Going over the limit is treated as a transport failure: the error carries the URL, and all
    // four attempts are made.
    EXPECT_EQ(server.hits(), 4u);
  }
  {
    // No declared length: chunks without end.
    TestServer server([](const httplib::Request&, httplib::Response& res) {
      // The provider runs again for each chunk. Eight chunks of 64 KiB just reach the limit and
      // the ninth goes past it, so the client must count what it receives instead of relying on a
      // declared length.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk(64 << 10, '[');
        // A bound for the test itself, should the client not stop.
        if (offset > (256u << 20)) return false;
        return sink.write(chunk.data(), chunk.size());
      });
    });
    auto gpus = handlerFor(server.port()).GetGPUs(bg_, "tok", fast_);
    ASSERT_FALSE(gpus);
    // The size error shows that the transfer was stopped before decoding; the body itself is
    // nothing but open brackets and would have failed as JSON.
    EXPECT_EQ(gpus.error().message(),
              "POST \"" + url(server.port(), kGPUsPath) + "\": response body exceeds 512 KiB");
  }
}

}  // namespace
}  // namespace orvane::api
