/*
 * Runs a small blocking HTTP server on the loopback address for readiness checks. StartReadyz
 * binds and listens before it returns, so a client can connect as soon as it gives true. A
 * detached thread then accepts connections and hands each to serveOne, so they are answered one
 * after another.
 */
#include "standin/readyz.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace velmora::standin {

namespace {

void serveOne(int fd) {
  std::string req;
  char buf[1024];
  // The request may come in several reads; stop at the blank line that ends the headers, or once
  // 16384 bytes are held.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // The trailing space makes the path match whole: /readyzz gets 404.
  bool ready = req.starts_with("GET /readyz ");
  std::string body = ready ? "ok\n" : "not found\n";
  std::string reply =
      std::string("HTTP/1.1 ") + (ready ? "200 OK" : "404 Not Found") +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(reply.size())) {
    ssize_t n = ::write(fd, reply.data() + off, reply.size() - static_cast<size_t>(off));
    if (n <= 0) break;
    off += n;
  }
  ::close(fd);
}

}  // namespace

bool StartReadyz(int port, std::string* why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    *why =
        "cannot listen for /readyz on port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  std::thread([fd] {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serveOne(c);
    }
  }).detach();
  return true;
}

}  // namespace velmora::standin
