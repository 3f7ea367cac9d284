// The two connection probes (a TCP dial, and a TCP dial plus TLS handshake)
// and the trust store shared by the TLS probe and the verified channel.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/text.h"
#include "net/connection.h"

namespace velmora::net {
namespace {

using Clock = std::chrono::steady_clock;

// A time budget; no deadline when the limit is zero or less.
class Budget {
 public:
  // The time starts running at construction, so steps handed the same object share one limit
  // instead of each getting its own.
  explicit Budget(std::chrono::nanoseconds limit) {
    if (limit.count() > 0) end_ = Clock::now() + limit;
  }
  bool Expired() const { return end_ && Clock::now() >= *end_; }
  // Milliseconds left for poll(): -1 for no limit.
  int PollMillis() const {
    if (!end_) return -1;
    // Rounds up so that 0.4 ms left gives 1, not 0: rounding down would make poll() return at once
    // and report a timeout before the deadline. The cap below keeps the value within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
    if (left < 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
  }

 private:
  std::optional<Clock::time_point> end_;
};

enum class Waited { kReady, kTimeout, kInterrupted };

// Waits until fd has one of events or the budget is spent. A signal the
// process records ends the wait at once, also one that reaches another
// thread: a probe never holds the command past the user's interrupt.
Waited waitFor(int fd, short events, const Budget& budget) {
  for (;;) {
    if (base::Interrupted()) return Waited::kInterrupted;
    // The second entry wakes poll() when a signal is recorded. Only that entry being ready leaves
    // p[0].revents at 0, so the loop goes round and the check at its top ends the wait.
    pollfd p[2] = {{fd, events, 0}, {base::InterruptFd(), POLLIN, 0}};
    int n = poll(p, 2, budget.PollMillis());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Waited::kTimeout;
    // Error and hang-up events on fd count as ready too, and so does a failed poll(): the caller's
    // next socket or TLS call then finds the actual error.
    if (n < 0 || p[0].revents != 0) return Waited::kReady;
  }
}

// The canceled kind lets a caller tell the user's interrupt from a network failure.
Error interruptedProbe() { return Error(base::kInterruptedText, ErrorKind::kCanceled); }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay in the host:
// "[::1]:443" gives host "::1" and port "443". The brackets are dropped because getaddrinfo takes
// the bare address. Without a colon the port is empty.
void splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  size_t colon = hostPort.rfind(':');
  std::string_view h = hostPort.substr(0, colon);
  *port = colon == std::string_view::npos ? "" : std::string(hostPort.substr(colon + 1));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
}

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
  FD(FD&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FD& operator=(FD&& o) noexcept {
    // The descriptor held before goes to o and is closed when o is destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects to the first address of hostPort that answers within the budget;
// the socket is left non-blocking.
Result<FD> dialTCP(const std::string& hostPort, const Budget& budget) {
  std::string host, port;
  splitHostPort(hostPort, &host, &port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The list returned must be freed on every way out of the function below, the interrupted one
  // included.
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Failf("dial tcp: lookup {}: {}", host, lowerFirst(gai_strerror(rc)));
  }
  // Keeps the failure of the first address that failed; later ones do not replace it. If one
  // address refuses and the next times out, the refusal is reported.
  std::optional<Error> first;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string where = sockaddrText(ai->ai_addr);
    // Time spent on the lookup and on earlier addresses counts too, so no new attempt starts once
    // the budget is gone.
    if (budget.Expired()) {
      if (!first) first = Error(fmt::format("dial tcp {}: i/o timeout", where));
      break;
    }
    FD fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      if (!first)
        first = Error(fmt::format("dial tcp {}: socket: {}", where, base::ErrnoText(errno)));
      continue;
    }
    int err = 0;
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect normally returns at once with EINPROGRESS; any other errno is this
      // address's final result.
      if (err == EINPROGRESS) {
        const Waited w = waitFor(fd.get(), POLLOUT, budget);
        if (w == Waited::kInterrupted) {
          freeaddrinfo(list);
          return Fail(interruptedProbe());
        }
        if (w == Waited::kTimeout) {
          if (!first) first = Error(fmt::format("dial tcp {}: i/o timeout", where));
          continue;
        }
        socklen_t len = sizeof err;
        // Becoming writable only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the errno, replacing the EINPROGRESS held in err.
        err = 0;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      freeaddrinfo(list);
      return fd;
    }
    if (!first) {
      first = Error(fmt::format("dial tcp {}: connect: {}", where, base::ErrnoText(err)));
    }
  }
  freeaddrinfo(list);
  if (!first) first = Error(fmt::format("dial tcp {}: no address", hostPort));
  return Fail(*first);
}

// Decides in handshake() whether the server name is sent and which kind of certificate entry it is
// matched against. The buffer is sized for IPv6, the larger of the two forms.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Keeps a write to a peer that has gone away from killing the process.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard belongs to someone else, so the destructor must
    // leave it in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockSigpipe() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        // Takes a SIGPIPE raised under the guard off the queue without waiting. It has to happen
        // before the old mask returns, or the signal would be delivered at that moment.
        sigtimedwait(&set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Returns the earliest queued error and empties the rest of the thread's queue, so nothing is left
// over for a later call to misread.
std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed during handshake";
  const char* r = ERR_reason_error_string(e);
  return r ? r : fmt::format("error {}", e);
}

Status handshake(int fd, const TLSSettings& settings, const Budget& budget) {
  // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work could
  // make a plain retry look like a failure.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Fail("tls: " + opensslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (settings.verify) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(settings.rootsPEM.data(), static_cast<int>(settings.rootsPEM.size())),
        BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so the one from the PEM reader is released here. The
      // store itself belongs to ctx and is not freed.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the PEM data reads as an error
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return Fail("tls: " + opensslReason());
  SSL_set_fd(ssl.get(), fd);
  const std::string& name = settings.serverName;
  bool ip = isIPLiteral(name);
  // The server name extension carries host names only, so an IP literal is not sent.
  if (!ip && !name.empty()) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (settings.verify) {
    // An address is matched against the certificate's IP entries and a name against its DNS names;
    // the chain check alone would accept a valid certificate issued for another host.
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
    } else {
      SSL_set1_host(ssl.get(), name.c_str());
    }
  }
  // Each protocol name is preceded by its length: 2 for "h2", 8 for "http/1.1". The terminating
  // NUL is not part of the list, hence sizeof minus 1, which is 12 bytes.
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl.get(), kALPN, sizeof kALPN - 1);

  for (;;) {
    // The socket is non-blocking, so the handshake advances in steps: the same call is repeated
    // after each wait until it returns 1.
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Wanting neither read nor write means the handshake has failed for good. The verification
    // result is looked at first, as it names the cause more exactly than the queued error.
    if (events == 0) {
      long vr = SSL_get_verify_result(ssl.get());
      if (settings.verify && vr != X509_V_OK) {
        ERR_clear_error();
        return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
      }
      // With nothing queued, the cause lies in the socket: r of 0 is the peer closing, otherwise
      // errno holds the reason.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(r == 0 ? "tls: connection closed during handshake"
                           : fmt::format("tls: {}", base::ErrnoText(errno)));
      }
      return Fail("tls: " + opensslReason());
    }
    const Waited w = waitFor(fd, events, budget);
    if (w == Waited::kInterrupted) return Fail(interruptedProbe());
    if (w == Waited::kTimeout) return Fail("tls: handshake: i/o timeout");
  }
  SSL_shutdown(ssl.get());  // one close_notify, no wait for the peer's
  return Ok();
}

}  // namespace

Status ProbePlain(const std::string& hostPort, std::chrono::nanoseconds timeout) {
  Budget budget(timeout);
  // Connecting is the whole test: nothing is sent, and the socket closes when fd goes out of
  // scope.
  auto fd = dialTCP(hostPort, budget);
  if (!fd) return Fail(fd.error());
  return Ok();
}

Status ProbeTLS(const std::string& hostPort, const TLSSettings& settings,
                std::chrono::nanoseconds timeout) {
  // One budget covers dial and handshake: with a timeout of 5 s, a dial that takes 2 s leaves 3 s
  // for TLS.
  Budget budget(timeout);
  // Must be in place before the handshake, whose writes, the closing close_notify included, may
  // reach a peer that is gone.
  BlockSigpipe guard;
  auto fd = dialTCP(hostPort, budget);
  if (!fd) return Fail(fd.error());
  return handshake(fd->get(), settings, budget);
}

std::string LoadTrustStorePEM() {
  // As OpenSSL does: the variable, when set (even empty), replaces the default file.
  const char* env = secure_getenv(X509_get_default_cert_file_env());
  std::string path = env != nullptr ? env : X509_get_default_cert_file();
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string DialHost(std::string_view hostname) {
  const std::string h(hostname);
  char text[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  // inet_aton stops at the first blank (or NUL) and ignores what follows.
  constexpr std::string_view kEnds(" \t\n\v\f\r\0", 7);
  if (inet_aton(h.c_str(), &v4) == 1 && h.find_first_of(kEnds) == std::string::npos) {
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
  }
  return h;
}

bool IsLoopbackHost(std::string_view hostname) {
  if (base::EqualFold(hostname, "localhost")) return true;
  // Normalising first lets short forms such as "127.1" be recognised, since inet_pton accepts only
  // four decimal parts.
  const std::string h = DialHost(hostname);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace velmora::net
