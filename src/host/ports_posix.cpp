// TCP port probing with BSD sockets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/probes.h"
#include "host/process.h"

namespace velmora::host {

namespace {

constexpr int kDialTimeoutMs = 500;

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

Address makeAddress(int family, bool loopback, int port) {
  Address a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

// Something accepts connections on the loopback address of family at port.
bool answers(int family, int port) {
  FileHandle s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  Address a = makeAddress(family, true, port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a.storage), a.len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kDialTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// A listener on every address of family at port can be opened (and is closed
// again at once).
bool canListen(int family, int port) {
  FileHandle s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  Address a = makeAddress(family, false, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0) return false;
  return ::listen(s.get(), 1) == 0;
}

}  // namespace

bool IsPortAvailable(int port) {
  // Port 0 would mean "any port" to the listeners below; it is never free to use.
  if (port < 1 || port > 65535) return false;
  if (answers(AF_INET, port) || answers(AF_INET6, port)) return false;
  if (!canListen(AF_INET, port)) return false;
  (void)canListen(AF_INET6, port);  // hosts without IPv6 still count
  return true;
}

}  // namespace velmora::host
