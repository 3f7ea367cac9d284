// A loopback HTTP/1.1 server for tests: every request gets the same canned
// reply, or none at all (the connection is held open until the fixture goes),
// or the reply a handler makes from the request. Connections are served one
// at a time and closed after one exchange.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::fakes {

// Runs a small HTTP server on a loopback port with one background thread. That thread accepts a
// connection, gathers the headers and the body announced by content-length, stores the parsed
// request and passes it to the handler, whose string goes out unchanged. A mutex guards the stored
// requests, so the test thread can take copies while the server runs. The destructor writes to a
// pipe that the waits also watch, then joins the thread before closing the descriptors.
class HttpFixture {
 public:
  struct Request {
    std::string method;
    std::string target;                                        // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Names are stored in lower case, so the argument must be lower case too. The first match
    // wins, and a missing header looks the same as an empty one.
    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (k == name) return v;
      }
      return "";
    }
  };
  // Makes the whole reply (status line, headers, body); empty: never answer.
  using Handler = std::function<std::string(const Request&)>;

  // An empty reply means: read the request, never answer.
  explicit HttpFixture(std::string reply)
      : HttpFixture(Handler([reply = std::move(reply)](const Request&) { return reply; })) {}

  // The handler runs on the server thread, so whatever it captures must outlive the fixture, and
  // needs its own locking if the test changes it meanwhile.
  explicit HttpFixture(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("http fixture: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpFixture() {
    if (::write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int port() const { return port_; }

  // The first line of every request received.
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return request_lines_;
  }

  // Every request received, whole.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // extraHeaders goes in as it stands, so each header in it must end with its own line break, as
  // in "Retry-After: 1\r\n".
  static std::string Reply(int status, std::string_view reason, std::string_view body,
                           std::string_view extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
  }

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Waits for fd to be readable; false once the fixture is stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // With both ready, stopping wins. An error or hang-up on fd still gives true, and the read
    // that follows reports it.
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      bool stopping = false;
      while (request.find("\r\n\r\n") == std::string::npos) {
        if (!WaitReadable(conn)) {
          stopping = true;
          break;
        }
        ssize_t got = ::read(conn, buf, sizeof buf);
        // A client that closes early only ends this loop; what has arrived is still parsed, logged
        // and handed to the handler.
        if (got <= 0) break;
        request.append(buf, static_cast<size_t>(got));
      }
      Request parsed = Parse(request);
      size_t want = 0;
      // Without the header want stays 0; the check also keeps std::stoul from throwing on an empty
      // string.
      if (std::string cl = parsed.Header("content-length"); !cl.empty()) want = std::stoul(cl);
      while (!stopping && parsed.body.size() < want) {
        if (!WaitReadable(conn)) {
          stopping = true;
          break;
        }
        ssize_t got = ::read(conn, buf, sizeof buf);
        if (got <= 0) break;
        parsed.body.append(buf, static_cast<size_t>(got));
      }
      {
        // Stored before the handler runs, and the lock is released again by then, so a handler may
        // call Requests() and will find its own request there.
        std::lock_guard lock(mu_);
        request_lines_.push_back(request.substr(0, request.find("\r\n")));
        requests_.push_back(parsed);
      }
      std::string reply = stopping ? std::string() : handler_(parsed);
      if (!stopping && !reply.empty()) {
        (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else if (!stopping) {
        // This blocks the only serving thread, so after one silent reply no later connection is
        // accepted.
        WaitReadable(wake_[0]);  // hold the connection until the fixture goes
        stopping = true;
      }
      ::close(conn);
      if (stopping) break;
    }
  }

  static Request Parse(const std::string& raw) {
    Request r;
    size_t head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t sp1 = first.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // index 4. Without a second space it runs to the end of the line.
    size_t sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 != std::string::npos) {
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    }
    // eol marks the line break before the next header. The last header has none after it, so eol
    // becomes npos and the loop ends once that line is handled.
    while (eol != std::string::npos) {
      size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string line = head.substr(start, eol == std::string::npos ? eol : eol - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
    }
    return r;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
  std::vector<Request> requests_;
};

}  // namespace velmora::fakes
