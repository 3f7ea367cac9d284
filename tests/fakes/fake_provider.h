// A fake model-provider HTTP server for the doctor's tests: a route table
// (status, body and delay per method and path), a log of every request with
// its headers and body, the high-water mark of requests in flight, plain or
// TLS with a certificate made at start, and a port that accepts connections
// and never answers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::fakes {

// Answers HTTP requests on a loopback port from a table the test fills, and keeps each parsed
// request for later checks. The constructor binds the port, prepares TLS if asked and starts an
// accept thread; an accepted connection gets its own worker thread, which reads one request, logs
// it, waits out the delay, replies and closes. One mutex guards the routes, the log and the
// growing worker list, while the in-flight counters are atomic. Shutdown goes through a pipe: a
// byte written to it ends the accept loop and the workers' waits, and then the threads are joined.
struct FakeRoute {
  int status = 200;
  std::string body;
  int delayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FakeRequest {
  std::string method, path;                    // path with its query
  // A name sent twice keeps only its last value, since the parser assigns by key.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class FakeProvider {
 public:
  struct Options {
    bool tls = false;
    bool blackHole = false;  // accept, read, never answer
    int defaultDelayMs = 0;  // for routes not in the table too
    FakeRoute fallback{404, "{\"error\":\"not found\"}", 0, {}};
  };

  FakeProvider() : FakeProvider(Options{}) {}
  explicit FakeProvider(Options opts) : opts_(std::move(opts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so bind lets the kernel pick a free one and getsockname writes the
    // chosen number back into addr.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake provider: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The context must exist before the thread starts, since workers read ctx_ without a lock and
    // take null to mean plain HTTP.
    if (opts_.tls) MakeTLS();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeProvider() {
    stopping_ = true;
    // The byte is never read back, so the pipe stays readable and this one write wakes the accept
    // loop and every waiting worker.
    if (::write(wake_[1], "x", 1) < 0) {
    }
    // The accept thread goes first because it alone appends to workers_; once it has ended, the
    // list can be walked without the lock.
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           path;
  }

  // "GET /v1/models" -> reply. The path is matched without its query.
  void Route(const std::string& methodAndPath, FakeRoute r) {
    std::lock_guard lock(mu_);
    routes_[methodAndPath] = std::move(r);
  }

  std::vector<FakeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int HighWater() const { return high_.load(); }

 private:
  void MakeTLS() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // url() names the server by IP address, so a client that checks the host needs the IP entry
    // here; the CN alone would not match.
    if (X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to both objects, so these calls release only the local
    // ones.
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Waits for fd or the wake pipe. Stopping wins: if both are ready the result is false and the
  // pending data stays unread. A timeout also gives false, as no revents are set; -1 waits without
  // limit.
  bool WaitReadable(int fd, int timeoutMs = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, timeoutMs) < 0) {
    }
    if (fds[1].revents & POLLIN) return false;
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, conn] { Handle(conn); });
    }
  }

  // Reads from the connection (plain or TLS); <= 0 at the end.
  ssize_t Read(int fd, SSL* ssl, char* buf, size_t n) {
    if (!WaitReadable(fd) && stopping_) return -1;
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::read(fd, buf, n);
  }
  void Write(int fd, SSL* ssl, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ssl != nullptr
                      ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                      : ::write(fd, s.data() + done, s.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

  void Handle(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    std::string data;
    char buf[8192];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = Read(fd, ssl, buf, sizeof buf);
      if (n <= 0) return Close(fd, ssl);
      data.append(buf, static_cast<size_t>(n));
    }
    FakeRequest req;
    std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the path is the 10 characters
    // from index 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      if (size_t c = line.find(':'); c != std::string::npos) {
        std::string k = line.substr(0, c);
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        std::string v = line.substr(c + 1);
        v.erase(0, v.find_first_not_of(' '));
        req.headers[k] = v;
      }
      pos = e + 2;
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      want = std::stoul(it->second);
    }
    // Body bytes that came in with the headers are already in data, so the loop reads only the
    // rest. A client that closes early leaves a short body, which is logged as it is.
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < want) {
      ssize_t n = Read(fd, ssl, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    FakeRoute route;
    {
      // Logged before any delay or reply, so a test can see the request while the client still
      // waits. The route is copied out so that the lock is not held during the delay.
      std::lock_guard lock(mu_);
      log_.push_back(req);
      std::string bare = req.path.substr(0, req.path.find('?'));
      auto it = routes_.find(req.method + " " + bare);
      route = it != routes_.end() ? it->second : opts_.fallback;
    }
    int now = ++inflight_;
    int seen = high_.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least now.
    while (now > seen && !high_.compare_exchange_weak(seen, now)) {
    }
    if (opts_.blackHole) {
      while (WaitReadable(fd) && Read(fd, ssl, buf, sizeof buf) > 0) {
      }
      --inflight_;
      return Close(fd, ssl);
    }
    int delay = route.delayMs + opts_.defaultDelayMs;
    // Waiting on the wake pipe gives a sleep that shutdown cuts short. A route delay of 200 with a
    // default of 50 waits 250 ms.
    if (delay > 0) WaitReadable(wake_[0], delay);
    std::string reply = "HTTP/1.1 " + std::to_string(route.status) +
                        " X\r\nContent-Length: " + std::to_string(route.body.size()) +
                        "\r\nConnection: close\r\n";
    for (const auto& [k, v] : route.headers) reply += k + ": " + v + "\r\n";
    reply += "\r\n" + route.body;
    // Lowered before the reply is written, so a client that sends its next request after reading
    // this answer is not counted as overlapping with it.
    --inflight_;
    Write(fd, ssl, reply);
    Close(fd, ssl);
  }

  void Close(int fd, SSL* ssl) {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  Options opts_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> inflight_{0};
  std::atomic<int> high_{0};
  mutable std::mutex mu_;
  std::map<std::string, FakeRoute> routes_;
  std::vector<FakeRequest> log_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::fakes
