// orvane-sim: the simulated service of every fleet host.
//   orvane-sim plan --hosts N --prefix P [--fleet FILE] --out FILE
//       writes the fleet description and prints "<ip> <ssh-mode>" per host
//   orvane-sim serve --state DIR --api-port P --ssh-port P
//       serves the HTTPS API on every host address (and the blackhole SSH
//       listeners), until TERM or INT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include "sim/model/fleet_model.h"

using nlohmann::json;
using orvane::sim::Fleet;
using orvane::sim::Host;

namespace {

// Each answer leaves in one write, as a real service's does: the HTTP
// library writes the head and the body apart, each becomes a TLS record and
// a segment of its own, and a client far away would see a second flight.
// A connection's writes go through a buffer, flushed when an answer is
// complete (the library's logger runs then) and after every alert.
namespace one_write {

// The connection of this worker thread; set at its handshake, which runs in
// the thread that then serves its requests.
thread_local SSL* current = nullptr;

void flush() {
  if (current != nullptr) (void)BIO_flush(SSL_get_wbio(current));
}

void onInfo(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) != 0) current = const_cast<SSL*>(ssl);
  if ((where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT) (void)BIO_flush(SSL_get_wbio(ssl));
}

// Puts the buffer in front of the connection's socket, once.
void buffer() {
  if (current == nullptr) return;
  BIO* socket = SSL_get_wbio(current);
  if (socket == nullptr || BIO_method_type(socket) == BIO_TYPE_BUFFER) return;
  BIO* buf = BIO_new(BIO_f_buffer());
  if (buf == nullptr) return;
  // The SSL keeps the socket as its reading end too; the buffer takes a
  // reference of its own.
  BIO_up_ref(socket);
  SSL_set0_wbio(current, BIO_push(buf, socket));
}

void install(httplib::SSLServer& svr) {
  SSL_CTX_set_info_callback(svr.ssl_context(), onInfo);
  svr.set_logger([](const httplib::Request&, const httplib::Response&) { flush(); });
}

}  // namespace one_write

std::map<std::string, std::string> parseFlags(int argc, char** argv, int first) {
  std::map<std::string, std::string> flags;
  for (int i = first; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  if ((argc - first) % 2 != 0) flags["--bad"] = argv[argc - 1];
  return flags;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "orvane-sim: %s\n", message.c_str());
  return 1;
}

int runPlan(std::map<std::string, std::string> flags) {
  if (flags.count("--bad") || !flags.count("--out") || !flags.count("--prefix") || !flags.count("--hosts"))
    return fail("usage: orvane-sim plan --hosts N --prefix P [--fleet FILE] --out FILE");
  json input;
  if (flags.count("--fleet")) {
    std::ifstream in(flags["--fleet"]);
    if (!in) return fail(fmt::format("cannot open the fleet file {}", flags["--fleet"]));
    input = json::parse(in, nullptr, false);
    if (input.is_discarded())
      return fail(fmt::format("the fleet file {} is not valid JSON", flags["--fleet"]));
  }
  int hosts = std::atoi(flags["--hosts"].c_str());
  auto fleet = orvane::sim::BuildFleet(input, hosts, flags["--prefix"]);
  if (!fleet) return fail(fleet.error().message());
  {
    std::ofstream out(flags["--out"]);
    out << orvane::sim::FleetToJson(*fleet).dump(2) << "\n";
    if (!out) return fail(fmt::format("cannot write {}", flags["--out"]));
  }
  for (const auto& h : fleet->hosts) {
    const char* mode = h.HasFault("refuse")          ? "refuse"
                       : h.HasFault("blackhole")     ? "blackhole"
                       : h.HasFault("banner-delay")  ? "delayed"
                       : h.HasFault("wrong-hostkey") ? "wrong-hostkey"
                       : h.HasFault("dropbear")      ? "dropbear"
                       : h.HasFault("host-cert")     ? "host-cert"
                                                     : "normal";
    std::printf("%s %s\n", h.ip.c_str(), mode);
  }
  return 0;
}

// Everything a handler waits on ends when the service stops.
struct Stopper {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  // Waits up to `d`; false when the service stopped first.
  bool Sleep(std::chrono::seconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopped; });
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

std::string nowText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  return fmt::format("{}.{:06d}Z", buf, ts.tv_nsec / 1000);
}

class Service {
 public:
  Service(std::string state, Fleet fleet) : state_(std::move(state)), fleet_(std::move(fleet)) {}

  bool Start(int api_port, int ssh_port);
  void Stop();

 private:
  enum class Op { Gpus, Apply };

  void handle(const Host& host, Op op, const httplib::Request& req, httplib::Response& res);
  void envelope(httplib::Response& res, const Host& host, int64_t code, json data);
  std::string readToken(const std::string& ip);
  bool recordLicense(const std::string& ip, const std::string& key);
  void logLine(const std::string& line);
  bool startBlackholes(int ssh_port);
  void blackholeLoop();
  void handOverLater(int conn, int64_t seconds);

  std::string state_;
  Fleet fleet_;
  Stopper stopper_;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  std::mutex file_mu_;
  std::atomic<uint64_t> request_seq_{0};
  std::vector<int> blackhole_listeners_;
  // The banner delay of each listener, in seconds; none for a blackhole.
  std::vector<std::optional<int64_t>> listener_delays_;
  int wake_pipe_[2] = {-1, -1};
};

void Service::envelope(httplib::Response& res, const Host& host, int64_t code, json data) {
  json body = {{"code", code},
               {"data", std::move(data)},
               {"metadata", {{"request_id", fmt::format("{:016x}", ++request_seq_)}, {"host", host.ip}}}};
  res.set_content(body.dump(), "application/json");
}

std::string Service::readToken(const std::string& ip) {
  std::ifstream in(state_ + "/tokens/" + ip);
  std::string token;
  std::getline(in, token);
  return token;
}

bool Service::recordLicense(const std::string& ip, const std::string& key) {
  std::lock_guard lock(file_mu_);
  std::string path = state_ + "/licenses/" + ip + ".jsonl";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line = json{{"time", nowText()}, {"key", key}}.dump() + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return (close(fd) == 0) && ok;
}

void Service::logLine(const std::string& line) {
  std::lock_guard lock(file_mu_);
  std::ofstream(state_ + "/logs/service.log", std::ios::app) << nowText() << " " << line << "\n";
}

void Service::handle(const Host& host, Op op, const httplib::Request& req, httplib::Response& res) {
  one_write::buffer();
  const char* op_name = op == Op::Gpus ? "gpus" : "licenses/apply";
  auto done = [&](const std::string& outcome) {
    logLine(fmt::format("{} {} {}", host.ip, op_name, outcome));
  };
  if (host.HasFault("hang")) {
    stopper_.Sleep(std::chrono::hours(24));
    done("hang ended by shutdown");
    res.status = 503;
    return;
  }
  if (const auto* f = host.FindFault("slow")) {
    if (!stopper_.Sleep(std::chrono::seconds(*f->value))) {
      res.status = 503;
      return;
    }
  }
  if (host.HasFault("http500")) {
    res.status = 500;
    envelope(res, host, 200, nullptr);
    return done("http 500");
  }
  if (host.HasFault("html")) {
    res.set_content(
        "<!DOCTYPE html>\n<html><head><title>Kelmora</title></head>"
        "<body><h1>Kelmora service</h1><p>Maintenance in progress.</p></body></html>\n",
        "text/html");
    return done("html page");
  }
  if (host.HasFault("json404")) {
    res.status = 404;
    envelope(res, host, 404, nullptr);
    return done("http 404");
  }
  if (const auto* f = host.FindFault("code")) {
    envelope(res, host, *f->value, nullptr);
    return done(fmt::format("code {}", *f->value));
  }
  if (const auto* f = host.FindFault("nested")) {
    const auto depth = static_cast<size_t>(*f->value);
    res.set_content(R"({"code":0,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}",
                    "application/json");
    return done(fmt::format("{} nested arrays", depth));
  }
  if (host.HasFault("endless-body")) {
    // Chunks until the client goes away or the service stops.
    res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
      static const std::string chunk = R"({"code":0,"data":[)" + std::string(64 << 10, ' ');
      return !stopper_.Stopped() && sink.write(chunk.data(), chunk.size());
    });
    return done("endless body");
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("host_token") || !body["host_token"].is_string()) {
    envelope(res, host, 201, nullptr);
    return done("code 201 (no host_token)");
  }
  std::string expected = readToken(host.ip);
  std::string given = body["host_token"].get<std::string>();
  if (expected.empty() || given != expected) {
    envelope(res, host, 401, nullptr);
    return done("code 401 (wrong host token)");
  }
  if (op == Op::Gpus) {
    json gpus = json::array();
    for (const auto& g : host.gpus) gpus.push_back(orvane::sim::GpuToJson(g));
    if (const auto* f = host.FindFault("wide-metadata")) {
      // Written as text: a tree of this many members is slow to build.
      std::string text = R"({"code":0,"data":)" + gpus.dump() + R"(,"metadata":{)";
      // Keys in base 36, so that 380,000 members fit in the body bound.
      auto key = [](int64_t i) {
        std::string k;
        do {
          k.insert(k.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36]);
          i /= 36;
        } while (i > 0);
        return k;
      };
      for (int64_t i = 0; i < *f->value; ++i) text += fmt::format("{}\"{}\":0", i == 0 ? "" : ",", key(i));
      res.set_content(text + "}}", "application/json");
      return done(fmt::format("code 0 with {} metadata members", *f->value));
    }
    if (const auto* f = host.FindFault("wide-keys")) {
      // N members whose keys are 255 bytes: a body near the cap that makes
      // the widest tree per byte.
      std::string text = R"({"code":0,"data":)" + gpus.dump() + R"(,"metadata":{)";
      for (int64_t i = 0; i < *f->value; ++i) {
        std::string k = std::to_string(i);
        k.resize(255, 'k');
        text += fmt::format("{}\"{}\":0", i == 0 ? "" : ",", k);
      }
      res.set_content(text + "}}", "application/json");
      return done(fmt::format("code 0 with {} metadata members of 255-byte keys", *f->value));
    }
    if (const auto* f = host.FindFault("many-strings")) {
      std::string text = R"({"code":0,"data":)" + gpus.dump() + R"(,"metadata":{"notes":[)";
      const std::string note(253, 's');
      for (int64_t i = 0; i < *f->value; ++i) text += fmt::format("{}\"{}\"", i == 0 ? "" : ",", note);
      res.set_content(text + "]}}", "application/json");
      return done(fmt::format("code 0 with {} metadata strings", *f->value));
    }
    if (const auto* f = host.FindFault("empty-records")) {
      std::string text = R"({"code":0,"data":[)";
      for (int64_t i = 0; i < *f->value; ++i) text += i == 0 ? "{}" : ",{}";
      res.set_content(text + "]}", "application/json");
      return done(fmt::format("code 0 with {} empty records", *f->value));
    }
    envelope(res, host, 0, gpus);
    return done(fmt::format("code 0 ({} GPUs)", host.gpus.size()));
  }
  const json* payload = body.contains("payload") ? &body["payload"] : nullptr;
  if (!payload || !payload->is_object() || !payload->contains("key") || !(*payload)["key"].is_string()) {
    envelope(res, host, 201, nullptr);
    return done("code 201 (no payload key)");
  }
  if (const auto* f = host.FindFault("apply-code")) {
    envelope(res, host, *f->value, nullptr);
    return done(fmt::format("code {}", *f->value));
  }
  std::string key = (*payload)["key"].get<std::string>();
  if (key.empty()) {
    envelope(res, host, 2011, nullptr);
    return done("code 2011 (empty key)");
  }
  if (!recordLicense(host.ip, key)) {
    envelope(res, host, 200, nullptr);
    return done("code 200 (licence not recorded)");
  }
  if (host.HasFault("apply-not-json")) {
    // Applied and recorded, but the answer says nothing of it.
    res.set_content("not json", "text/plain");
    return done("not json (licence applied)");
  }
  envelope(res, host, 0, json{{"status", "applied"}});
  done("code 0 (licence applied)");
}

bool Service::Start(int api_port, int ssh_port) {
  std::string tls = state_ + "/tls/";
  for (const auto& host : fleet_.hosts) {
    bool rogue = host.HasFault("wrong-cert");
    std::string cert = tls + (rogue ? "rogue-server.pem" : "server.pem");
    std::string key = tls + (rogue ? "rogue-server.key" : "server.key");
    auto svr = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!svr->is_valid()) {
      std::fprintf(stderr, "orvane-sim: cannot load %s\n", cert.c_str());
      return false;
    }
    // Two workers suffice: the tool sends one request per host at a time;
    // a hanging host just stops answering, as it should.
    svr->new_task_queue = [] { return new httplib::ThreadPool(2); };
    svr->set_keep_alive_timeout(2);
    one_write::install(*svr);
    const Host* h = &host;
    svr->Post("/api/v1/deploytool/gpus", [this, h](const httplib::Request& req, httplib::Response& res) {
      handle(*h, Op::Gpus, req, res);
    });
    svr->Post(
        "/api/v1/deploytool/licenses/apply",
        [this, h](const httplib::Request& req, httplib::Response& res) { handle(*h, Op::Apply, req, res); });
    // Behind a TLS front end (nginx, started by sim/fleet) the service
    // listens on the next port, and the front end on the API port.
    const int port = host.HasFault("front-client-cert") ? api_port + 1 : api_port;
    if (host.HasFault("front-404") || host.HasFault("front-302")) continue;
    if (!svr->bind_to_port(host.ip, port)) {
      std::fprintf(stderr, "orvane-sim: cannot listen on %s:%d\n", host.ip.c_str(), port);
      return false;
    }
    servers_.push_back(std::move(svr));
  }
  if (!startBlackholes(ssh_port)) return false;
  for (auto& svr : servers_) threads_.emplace_back([s = svr.get()] { s->listen_after_bind(); });
  return true;
}

bool Service::startBlackholes(int ssh_port) {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return false;
  for (const auto& host : fleet_.hosts) {
    const auto* delay = host.FindFault("banner-delay");
    if (!host.HasFault("blackhole") && delay == nullptr) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ssh_port));
    inet_pton(AF_INET, host.ip.c_str(), &addr.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
      std::fprintf(stderr, "orvane-sim: cannot listen on %s:%d\n", host.ip.c_str(), ssh_port);
      return false;
    }
    blackhole_listeners_.push_back(fd);
    listener_delays_.push_back(delay != nullptr ? std::optional<int64_t>(delay->value.value_or(0))
                                                : std::nullopt);
  }
  threads_.emplace_back([this] { blackholeLoop(); });
  return true;
}

// Accepts SSH connections on the blackhole hosts and never says a word;
// a connection is closed only once its peer has gone.
void Service::blackholeLoop() {
  std::vector<int> conns;
  while (true) {
    std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}};
    for (int fd : blackhole_listeners_) fds.push_back({fd, POLLIN, 0});
    for (int fd : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<int> still;
    size_t nl = blackhole_listeners_.size();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (i <= nl) {
        if (fds[i].revents & POLLIN) {
          int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          if (auto delay = listener_delays_[i - 1]) {
            handOverLater(c, *delay);
          } else {
            still.push_back(c);
          }
        }
        continue;
      }
      int c = fds[i].fd;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          close(c);
          continue;
        }
      }
      still.push_back(c);
    }
    conns = std::move(still);
  }
  for (int c : conns) close(c);
}

// Waits, then serves the connection with an sshd of its own in inetd mode:
// a server that took the connection at once and identifies itself late.
void Service::handOverLater(int conn, int64_t seconds) {
  std::thread([this, conn, seconds] {
    if (!stopper_.Sleep(std::chrono::seconds(seconds))) {
      close(conn);
      return;
    }
    const std::string conf = state_ + "/ssh/sshd-delayed.conf";
    const std::string log = state_ + "/logs/sshd-delayed.log";
    pid_t pid = fork();
    if (pid == 0) {
      dup2(conn, 0);
      dup2(conn, 1);
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      execl("/usr/sbin/sshd", "sshd", "-i", "-f", conf.c_str(), "-E", log.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(conn);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }).detach();
}

void Service::Stop() {
  stopper_.Stop();
  if (wake_pipe_[1] >= 0) (void)!write(wake_pipe_[1], "x", 1);
  for (auto& svr : servers_) svr->stop();
  for (auto& t : threads_) t.join();
  for (int fd : blackhole_listeners_) close(fd);
}

int runServe(std::map<std::string, std::string> flags) {
  if (flags.count("--bad") || !flags.count("--state") || !flags.count("--api-port") ||
      !flags.count("--ssh-port"))
    return fail("usage: orvane-sim serve --state DIR --api-port P --ssh-port P");
  std::string state = flags["--state"];
  auto fleet = orvane::sim::LoadFleetFile(state + "/fleet.json");
  if (!fleet) return fail(fleet.error().message());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started below
  signal(SIGPIPE, SIG_IGN);

  Service service(state, std::move(*fleet));
  if (!service.Start(std::atoi(flags["--api-port"].c_str()), std::atoi(flags["--ssh-port"].c_str()))) {
    service.Stop();
    return 1;
  }
  std::ofstream(state + "/run/service.ready") << getpid() << "\n";
  int sig = 0;
  sigwait(&set, &sig);
  service.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "plan") return runPlan(parseFlags(argc, argv, 2));
  if (argc >= 2 && std::string(argv[1]) == "serve") return runServe(parseFlags(argc, argv, 2));
  return fail("usage: orvane-sim plan|serve ...");
}
