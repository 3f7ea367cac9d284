/*
 * Turns a server address into a connection: the text is normalised and parsed, a mode is chosen by
 * probing or by scheme alone, and a client for that mode is built. Control runs from
 * createHTTPClientWithTimeout, which keeps the memo, through ConnectWithFallback, which picks the
 * way and gives the warning, to connectWithProbes or BuildWithoutProbe. Failures come back as
 * Result errors along the same path. The memo has two locks: mu_ is held for the whole first
 * attempt and warnedMu_ is taken inside it, so they must be taken in that order.
 */
#include "net/connection.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/interrupt.h"
#include "base/text.h"
#include "net/url.h"

namespace velmora::net {
namespace {

Error invalidAddress(std::string_view address, Error cause) {
  return Error::Wrap(fmt::format("invalid server address {}", base::Quote(RedactURL(address))),
                     std::move(cause));
}

// A notice that certificate checks are off, or that nothing is encrypted,
// towards a host that is not this machine: once per address and mode when
// the caller keeps a record of those warned about.
void warnIfUnprotected(const ConnectionResult& res, std::ostream& notices, std::mutex* mu,
                       std::set<std::pair<std::string, std::string>>* warned) {
  if (res.Mode == kModeTLSVerified) return;
  // Target() is host:port, while the loopback test takes a bare host, hence the stripping.
  if (IsLoopbackHost(ServerNameFromHost(res.Client.Target()))) return;
  // mu is dereferenced only when warned is set, so the two must be passed together.
  if (warned != nullptr) {
    std::lock_guard lock(*mu);
    // Insertion and test are one step under the lock, so of several threads with the same pair one
    // goes on to write. The lock is released before the notice is written.
    if (!warned->emplace(res.Address, res.Mode).second) return;
  }
  std::string what = res.Mode == kModePlaintext ? "requests and the API key travel unencrypted"
                                                : "the server's certificate is not verified";
  notices << fmt::format("Warning: connection to {} uses mode {}: {}\n",
                         base::EscapeControls(RedactURL(res.Address)), res.Mode, what);
  notices.flush();
}

// Whether address is written with scheme ("http" or "https") in front, in
// any letter case.
bool writtenWith(std::string_view address, std::string_view scheme) {
  return address.size() >= scheme.size() + 3 &&
         base::EqualFold(address.substr(0, scheme.size()), scheme) &&
         address.substr(scheme.size(), 3) == "://";
}

// host:port of a normalised URL as the probes and the channel dial it.
std::string dialHostPort(const URL& u) {
  std::string host = DialHost(u.Hostname());
  std::string port = u.Port();
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" with port
  // 8443 gives "[::1]:8443".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

std::string ServerNameFromHost(std::string_view host) {
  URL u;
  u.host = std::string(host);
  return u.Hostname();
}

Result<std::string> NormalizeAddress(std::string_view address) {
  if (address.empty()) return Fail("server address cannot be empty");
  std::string text(address);
  if (!writtenWith(text, "http") && !writtenWith(text, "https")) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u) return Fail(u.error());
  std::string host = u->Hostname();
  if (host.empty()) return Fail("missing host in address");
  // A second scheme ("https://HTTPS://h"), or one other than http and https
  // made https ("ftp://h"), would otherwise be read as a host named after it.
  std::string_view rest = std::string_view(text).substr(text.find("://") + 3);
  if (size_t sep = rest.find("://");
      sep != std::string_view::npos && sep + 1 == rest.find_first_of("/?#")) {
    // The quoted part starts after the last "@" before the separator, which keeps a user name and
    // password out of the message.
    size_t at = rest.rfind('@', sep);
    size_t start = at == std::string_view::npos ? 0 : at + 1;
    size_t end = rest.find_first_of("/?#", sep + 3);
    std::string_view held =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return Failf("host {} holds \"://\" (an address takes one scheme, http:// or https://)",
                 base::Quote(held));
  }
  // A port beyond 16 bits would wrap around to another port.
  if (std::string port = u->Port(); !port.empty()) {
    // Five digits at most always fit std::stoi, which would throw on a longer number or on plain
    // letters. "65536" gets this far and fails the range test; "000080" is refused for its length.
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return Failf("port {} is out of range (1-65535)", base::Quote(port));
    }
  }
  if (u->Port().empty()) {
    std::string port = u->scheme == "http" ? "80" : "443";
    // Hostname() gave the host without brackets, so an IPv6 host gets them back here. dialHostPort
    // relies on the result having a port.
    u->host = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
  return u->String();
}

Status CheckServerAddress(std::string_view address) {
  auto normalized = NormalizeAddress(address);
  if (!normalized) return Fail(invalidAddress(address, normalized.error()));
  // The rebuilt text is parsed again because the connecting functions do the same before they
  // dial.
  if (auto u = ParseURL(*normalized); !u) return Fail(invalidAddress(address, u.error()));
  return Ok();
}

Result<ConnectionResult> connectWithProbes(std::string_view address,
                                           std::chrono::nanoseconds timeout,
                                           const TLSProbeFunc& probeTLS,
                                           const PlainProbeFunc& probePlain,
                                           std::string_view profile) {
  auto normalized = NormalizeAddress(address);
  if (!normalized) return Fail(invalidAddress(address, normalized.error()));
  auto u = ParseURL(*normalized);
  if (!u) return Fail(invalidAddress(address, u.error()));
  const std::string hostPort = dialHostPort(*u);
  VELMORA_TRY(CheckChannelResources());

  // A probe the interrupt broke off ends the search for a mode: the next
  // one would only be broken off too.
  auto interrupted = [](const Status& probe) {
    // Both conditions are needed: a cancelled probe without a recorded interrupt counts as an
    // ordinary failure, and the next mode is tried.
    return !probe && probe.error().kind() == ErrorKind::kCanceled && base::Interrupted();
  };
  if (u->scheme == "https") {
    TLSSettings settings{ServerNameFromHost(hostPort), true, LoadTrustStorePEM()};
    auto verified = probeTLS(hostPort, settings, timeout);
    if (verified) {
      return ConnectionResult{BuildHTTP2TLSClient(hostPort, settings, timeout), u->String(),
                              kModeTLSVerified};
    }
    if (interrupted(verified)) return Fail(verified.error());
    // Only the verification flag changes; the server name stays. The client is then built with the
    // same settings its probe succeeded with.
    settings.verify = false;
    auto unverified = probeTLS(hostPort, settings, timeout);
    if (unverified) {
      return ConnectionResult{BuildHTTP2TLSClient(hostPort, settings, timeout), u->String(),
                              kModeTLSSelfSigned};
    }
    if (interrupted(unverified)) return Fail(unverified.error());
    // Whoever can block the handshake with a host elsewhere would otherwise
    // be sent the API key in the clear.
    if (writtenWith(address, "https") && !IsLoopbackHost(ServerNameFromHost(hostPort))) {
      std::string why = verified.error().message();
      // Both probes often fail for one reason, such as a refused connection, which is then given
      // once.
      if (unverified.error().message() != why) {
        why += "; without certificate verification: " + unverified.error().message();
      }
      URL plain = *u;
      plain.scheme = "http";
      const std::string plainURL = RedactURL(plain.String());
      if (!profile.empty()) {
        return Failf(
            "unable to connect over TLS: {} (an https:// address is never reached in plaintext; "
            "for a server without TLS, give profile {} its http:// address: velmora profile "
            "update {} --url {})",
            why, base::Quote(profile), base::ShellHintValue(profile),
            base::ShellHintValue(plainURL));
      }
      return Failf(
          "unable to connect over TLS: {} (an https:// address is never reached in plaintext; "
          "use {} for a server without TLS)",
          why, plainURL);
    }
  }
  u->scheme = "http";
  if (auto plain = probePlain(hostPort, timeout); !plain) {
    if (interrupted(plain)) return Fail(plain.error());
    return WrapErr("unable to connect over TLS or plaintext", plain.error());
  }
  return ConnectionResult{BuildH2CClient(hostPort, timeout), u->String(), kModePlaintext};
}

Result<ConnectionResult> BuildWithoutProbe(std::string_view address,
                                           std::chrono::nanoseconds timeout) {
  auto normalized = NormalizeAddress(address);
  if (!normalized) return Fail(invalidAddress(address, normalized.error()));
  auto u = ParseURL(*normalized);
  if (!u) return Fail(invalidAddress(address, u.error()));
  VELMORA_TRY(CheckChannelResources());
  const std::string hostPort = dialHostPort(*u);
  if (u->scheme == "http") {
    return ConnectionResult{BuildH2CClient(hostPort, timeout), *normalized, kModePlaintext};
  }
  // With verification off the trust store is not used, so it is not loaded. The mode is assigned
  // without a handshake having shown anything about the certificate.
  TLSSettings settings{ServerNameFromHost(hostPort), false, ""};
  return ConnectionResult{BuildHTTP2TLSClient(hostPort, settings, timeout), *normalized,
                          kModeTLSSelfSigned};
}

Result<ConnectionResult> ConnectWithFallback(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const ConnectOptions& opts) {
  const std::string skip =
      opts.lookupEnv ? opts.lookupEnv("VELMORA_CLI_SKIP_CONNECT_PROBE") : std::string();
  Result<ConnectionResult> res =
      base::EqualFold(skip, "true")
          ? BuildWithoutProbe(address, timeout)
          : connectWithProbes(address, timeout, ProbeTLS, ProbePlain, opts.profile);
  if (res) {
    std::ostream& notices = opts.notices != nullptr ? *opts.notices : std::cerr;
    if (opts.memo != nullptr) {
      warnIfUnprotected(*res, notices, &opts.memo->warnedMu_, &opts.memo->warned_);
    } else {
      warnIfUnprotected(*res, notices, nullptr, nullptr);
    }
  }
  return res;
}

Result<ConnectionResult> createHTTPClientWithTimeout(std::string_view address,
                                                     std::chrono::nanoseconds timeout,
                                                     const ConnectOptions& opts) {
  // A caller without a memo gets one that lives for this call, so both cases run through the same
  // code.
  ConnectionMemo own;
  ConnectionMemo& memo = opts.memo != nullptr ? *opts.memo : own;
  std::optional<Error> failure;
  {
    // Held while connecting, so threads arriving meanwhile wait and then share the outcome instead
    // of probing again.
    std::lock_guard lock(memo.mu_);
    if (!memo.made_) {
      ConnectOptions first = opts;
      // The copy points at the memo in use, which may be the local one, so warnings are recorded
      // there.
      first.memo = &memo;
      auto res = ConnectWithFallback(address, timeout, first);
      // Set once the attempt has returned, success or failure. An exception leaves it unset, and
      // the next call tries again.
      memo.made_ = true;
      if (res) {
        memo.result_ = std::move(*res);
      } else {
        memo.error_ = res.error();
      }
    }
    if (memo.result_) return *memo.result_;
    // Once made_ is set, either result_ or error_ holds a value, so failure is filled here.
    // Copying it lets the message be built outside the lock.
    failure = memo.error_;
  }
  std::string line = fmt::format("Failed to establish connection to {}: {}",
                                 base::EscapeControls(RedactURL(address)),
                                 base::EscapeControls(failure->message()));
  Error err(line);
  // The detail carries the same text with a newline, while the error's own message has none.
  err.set_detail(std::make_shared<StandaloneLine>(line + "\n"));
  return Fail(std::move(err));
}

}  // namespace velmora::net
