#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/files.h"

namespace orvane::api::testing {

// A private PKI made with the openssl command in a temporary directory that
// goes away with the object: a CA, a server certificate for IP 127.0.0.1, one
// for 127.0.0.2, a client certificate, an unrelated second CA and a PEM file
// without any certificate.
class TestPKI {
 public:
  TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string caCrt() const { return path("ca.crt"); }
  std::string otherCaCrt() const { return path("other-ca.crt"); }
  std::string serverCrt() const { return path("server.crt"); }
  std::string serverKey() const { return path("server.key"); }
  std::string wrongIPCrt() const { return path("wrong-ip.crt"); }
  std::string wrongIPKey() const { return path("wrong-ip.key"); }
  std::string clientCrt() const { return path("client.crt"); }
  std::string clientKey() const { return path("client.key"); }
  std::string noCertPem() const { return path("no-cert.pem"); }

 private:
  testsupport::TempDir tmp_;
  std::string dir_;
};

// One PKI per test process.
const TestPKI& Pki();

struct ServerOptions {
  std::string crt;  // server certificate; the PKI's 127.0.0.1 one when empty
  std::string key;
  bool askClientCert = false;  // request (not require) a client certificate
};

// What a handler learns about the TLS side of a request.
struct SeenRequest {
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string clientSubject;  // empty when no client certificate came
  int tlsVersion = 0;
  std::chrono::steady_clock::time_point at;
};

// A cpp-httplib HTTPS server on 127.0.0.1 and a free port, answering every
// POST with `handler`. Stops in the destructor.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::vector<SeenRequest> seen() const;
  size_t hits() const { return seen().size(); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A bare TLS listener on 127.0.0.1 that takes one connection, records the
// request bytes as they came off the wire up to the end of a chunked body,
// and answers with a fixed HTTP response.
class RawTLSServer {
 public:
  explicit RawTLSServer(std::string response);
  ~RawTLSServer();
  RawTLSServer(const RawTLSServer&) = delete;
  RawTLSServer& operator=(const RawTLSServer&) = delete;

  int port() const { return port_; }
  // Waits for the connection to be handled.
  std::string Captured();
  int TLSVersion();

 private:
  void serve();
  std::string response_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string captured_;
  int tlsVersion_ = 0;
};

// A 200 answer with `body` as JSON.
TestServer::Handler Answer(int status, std::string body, std::string contentType = "application/json");

}  // namespace orvane::api::testing
