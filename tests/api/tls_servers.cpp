/*
 * Runs the local TLS peers that client tests talk to, with certificates produced by the openssl
 * command on first use. One server is built on cpp-httplib and notes each POST, with its TLS
 * details, before passing it to the test's handler. The other speaks to a raw socket through
 * OpenSSL, so a test can look at the request bytes themselves. Both bind to a free loopback port
 * in the constructor and work on a background thread that the destructor joins. The certificate
 * paths come from one shared PKI object.
 */
#include "api/tls_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orvane::api::testing {

namespace {

// The parentheses make the redirection cover the whole script, including commands joined by &&.
// The log is overwritten by each run, so after a failure it holds the output of the script named
// in the exception.
void run(const std::string& dir, const std::string& script) {
  std::string cmd = "cd '" + dir + "' && ( " + script + " ) >openssl.log 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed in " + dir + ": " + script);
}

std::string subjectOf(const SSL* ssl) {
  if (!ssl) return "";
  // The get1 form returns a counted reference, which has to be released with X509_free below.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return "";
  char buf[256] = {0};
  X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
  X509_free(peer);
  return buf;
}

// Returning 1 overrides a failed chain check, so the handshake goes on and the handler can record
// whichever certificate the client sent.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

TestPKI::TestPKI() : tmp_("orvane-api-pki"), dir_(tmp_.Path()) {
  // With -nodes the private keys are written unencrypted, so loading them later asks for no
  // passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string ca =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -days 2";
  run(dir_, "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj /CN=orvane-test-ca" + ca);
  run(dir_,
      "openssl req -x509 " + ec + " -keyout other-ca.key -out other-ca.crt -subj /CN=orvane-other-ca" + ca);
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(path(name + ".ext")) << ext;
    run(dir_, "openssl req " + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn +
                  " && openssl x509 -req -in " + name +
                  ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2" + " -out " + name +
                  ".crt -extfile " + name + ".ext");
  };
  leaf("server", "127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  leaf("wrong-ip", "127.0.0.2", "subjectAltName=IP:127.0.0.2\nextendedKeyUsage=serverAuth\n");
  leaf("client", "orvane-test-client", "extendedKeyUsage=clientAuth\n");
  // A PEM file, but of a key: it holds no certificate.
  std::filesystem::copy_file(path("other-ca.key"), path("no-cert.pem"));
}

const TestPKI& Pki() {
  // Built on the first call, and C++ makes concurrent first calls wait for it. If the constructor
  // throws, the next call tries again.
  static TestPKI pki;
  return pki;
}

TestServer::TestServer(Handler handler, ServerOptions options) {
  std::string crt = options.crt.empty() ? Pki().serverCrt() : options.crt;
  std::string key = options.key.empty() ? Pki().serverKey() : options.key;
  bool ask = options.askClientCert;
  server_ = std::make_unique<httplib::SSLServer>([crt, key, ask](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, crt.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    // SSL_VERIFY_PEER without the fail-if-missing flag asks for a certificate but lets a client
    // without one connect.
    if (ask) SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAny);
    return true;
  });
  if (!server_->is_valid()) throw std::runtime_error("test server: bad TLS setup");
  server_->Post(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.path,
                     req.body,
                     req.headers,
                     subjectOf(req.ssl),
                     req.ssl ? SSL_version(req.ssl) : 0,
                     std::chrono::steady_clock::now()};
    {
      // The request is recorded before the handler runs, so it counts even while the answer is
      // pending. The lock ends with this block, so a slow handler does not hold up seen() or other
      // requests.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(std::move(seen));
    }
    handler(req, res);
  });
  // Binding happens before the thread starts, so the port is known once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a server stopped at
  // once would never end.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  thread_.join();
}

std::vector<SeenRequest> TestServer::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

TestServer::Handler Answer(int status, std::string body, std::string contentType) {
  return [status, body, contentType](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  };
}

RawTLSServer::RawTLSServer(std::string response) : response_(std::move(response)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it took.
  addr.sin_port = 0;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 4) != 0) {
    throw std::runtime_error("raw server: listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawTLSServer::~RawTLSServer() {
  // serve() still uses the listening socket, so the thread has to end before the descriptor is
  // closed.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
}

std::string RawTLSServer::Captured() {
  // Joining makes the unlocked read of captured_ sound. The joinable() test lets Captured(),
  // TLSVersion() and the destructor follow one another, as a second join would throw.
  if (thread_.joinable()) thread_.join();
  return captured_;
}

int RawTLSServer::TLSVersion() {
  if (thread_.joinable()) thread_.join();
  return tlsVersion_;
}

void RawTLSServer::serve() {
  pollfd pfd{listenFd_, POLLIN, 0};
  // Gives up after ten seconds without a client. Otherwise the join in the destructor would hang a
  // test that never connects.
  if (poll(&pfd, 1, 10000) != 1) return;
  int fd = accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  timeval tv{5, 0};
  // A client that goes quiet makes SSL_read fail after five seconds, which ends the read loop.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, Pki().serverCrt().c_str());
  SSL_CTX_use_PrivateKey_file(ctx, Pki().serverKey().c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    tlsVersion_ = SSL_version(ssl);
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      captured_.append(buf, static_cast<size_t>(n));
      auto headerEnd = captured_.find("\r\n\r\n");
      // A chunked body ends with a zero-size chunk: after "5\r\nhello\r\n0\r\n\r\n" the last five
      // bytes match and reading stops. The size test keeps the subtraction from wrapping.
      if (headerEnd != std::string::npos && captured_.size() >= 5 &&
          captured_.compare(captured_.size() - 5, 5, "0\r\n\r\n") == 0) {
        break;
      }
    }
    SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

}  // namespace orvane::api::testing
