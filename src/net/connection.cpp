#include "net/connection.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/interrupt.h"
#include "base/text.h"
#include "net/url.h"

namespace velmora::net {
namespace {

std::mutex gConnMu;
bool gConnMade = false;  // connOnce
std::optional<ConnectionResult> gConnRes;
std::optional<Error> gConnErr;

std::mutex gWarnMu;
std::set<std::pair<std::string, std::string>> gWarned;

Error invalidAddress(std::string_view address, Error cause) {
  return Error::Wrap(fmt::format("invalid server address {}", base::Quote(RedactURL(address))),
                     std::move(cause));
}

// One notice per address and mode: certificate checks are off, or nothing
// is encrypted, towards a host that is not this machine.
void warnIfUnprotected(const ConnectionResult& res, std::ostream& notices) {
  if (res.Mode == kModeTLSVerified) return;
  auto u = ParseURL(res.Address);
  if (!u || IsLoopbackHost(u->Hostname())) return;
  {
    std::lock_guard lock(gWarnMu);
    if (!gWarned.emplace(res.Address, res.Mode).second) return;
  }
  std::string what = res.Mode == kModePlaintext ? "requests and the API key travel unencrypted"
                                                : "the server's certificate is not verified";
  notices << fmt::format("Warning: connection to {} uses mode {}: {}\n",
                         base::EscapeControls(RedactURL(res.Address)), res.Mode, what);
  notices.flush();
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
  if (!text.starts_with("http://") && !text.starts_with("https://")) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u) return Fail(u.error());
  std::string host = u->Hostname();
  if (host.empty()) return Fail("missing host in address");
  // A port beyond 16 bits would wrap around to another port.
  if (std::string port = u->Port(); !port.empty()) {
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return Failf("port {} is out of range (1-65535)", base::Quote(port));
    }
  }
  if (u->Port().empty()) {
    std::string port = u->scheme == "http" ? "80" : "443";
    u->host = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
  return u->String();
}

Status CheckServerAddress(std::string_view address) {
  auto normalized = NormalizeAddress(address);
  if (!normalized) return Fail(invalidAddress(address, normalized.error()));
  if (auto u = ParseURL(*normalized); !u) return Fail(invalidAddress(address, u.error()));
  return Ok();
}

Result<ConnectionResult> connectWithProbes(std::string_view address,
                                           std::chrono::nanoseconds timeout,
                                           const TLSProbeFunc& probeTLS,
                                           const PlainProbeFunc& probePlain) {
  auto normalized = NormalizeAddress(address);
  if (!normalized) return Fail(invalidAddress(address, normalized.error()));
  auto u = ParseURL(*normalized);
  if (!u) return Fail(invalidAddress(address, u.error()));
  const std::string hostPort = u->host;

  // A probe the interrupt broke off ends the search for a mode: the next
  // one would only be broken off too.
  auto interrupted = [](const Status& probe) {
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
    settings.verify = false;
    auto unverified = probeTLS(hostPort, settings, timeout);
    if (unverified) {
      return ConnectionResult{BuildHTTP2TLSClient(hostPort, settings, timeout), u->String(),
                              kModeTLSSelfSigned};
    }
    if (interrupted(unverified)) return Fail(unverified.error());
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
  if (u->scheme == "http") {
    return ConnectionResult{BuildH2CClient(u->host, timeout), *normalized, kModePlaintext};
  }
  TLSSettings settings{ServerNameFromHost(u->host), false, ""};
  return ConnectionResult{BuildHTTP2TLSClient(u->host, settings, timeout), *normalized,
                          kModeTLSSelfSigned};
}

Result<ConnectionResult> ConnectWithFallback(std::string_view address,
                                             std::chrono::nanoseconds timeout,
                                             const ConnectOptions& opts) {
  const std::string skip =
      opts.lookupEnv ? opts.lookupEnv("VELMORA_CLI_SKIP_CONNECT_PROBE") : std::string();
  Result<ConnectionResult> res = base::EqualFold(skip, "true")
                                     ? BuildWithoutProbe(address, timeout)
                                     : connectWithProbes(address, timeout, ProbeTLS, ProbePlain);
  if (res) warnIfUnprotected(*res, opts.notices != nullptr ? *opts.notices : std::cerr);
  return res;
}

Result<ConnectionResult> createHTTPClientWithTimeout(std::string_view address,
                                                     std::chrono::nanoseconds timeout,
                                                     const ConnectOptions& opts) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(gConnMu);
    if (!gConnMade) {
      auto res = ConnectWithFallback(address, timeout, opts);
      gConnMade = true;
      if (res) {
        gConnRes = std::move(*res);
      } else {
        gConnErr = res.error();
      }
    }
    if (gConnRes) return *gConnRes;
    failure = gConnErr;
  }
  std::string line = fmt::format("Failed to establish connection to {}: {}",
                                 base::EscapeControls(RedactURL(address)),
                                 base::EscapeControls(failure->message()));
  Error err(line);
  err.set_detail(std::make_shared<StandaloneLine>(line + "\n"));
  return Fail(std::move(err));
}

void ResetProcessConnection() {
  {
    std::lock_guard lock(gConnMu);
    gConnMade = false;
    gConnRes.reset();
    gConnErr.reset();
  }
  std::lock_guard lock(gWarnMu);
  gWarned.clear();
}

}  // namespace velmora::net
