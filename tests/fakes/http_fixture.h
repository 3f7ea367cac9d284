// A loopback HTTP/1.1 server for tests: every request gets the same canned
// reply, or none at all (the connection is held open until the fixture goes).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::fakes {

class HttpFixture {
 public:
  // An empty reply means: read the request, never answer.
  explicit HttpFixture(std::string reply) : reply_(std::move(reply)) {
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

  static std::string Reply(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
  }

 private:
  // Waits for fd to be readable; false once the fixture is stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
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
        if (got <= 0) break;
        request.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard lock(mu_);
        request_lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      if (!stopping && !reply_.empty()) {
        (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      } else if (!stopping) {
        WaitReadable(wake_[0]);  // hold the connection until the fixture goes
        stopping = true;
      }
      ::close(conn);
      if (stopping) break;
    }
  }

  std::string reply_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
};

}  // namespace velmora::fakes
