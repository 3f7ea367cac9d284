// The readiness probe of a local server.
#include <fmt/format.h>

#include "base/error.h"
#include "host/http_client.h"
#include "host/probes.h"

namespace velmora::host {

Status CheckVelmoraReady(int restPort, std::chrono::nanoseconds timeout, bool tlsDisabled) {
  HttpRequest req;
  req.url = fmt::format("{}/readyz", LocalServerURL(restPort, tlsDisabled));
  req.deadline =
      std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::milliseconds>(timeout);
  // The server is on this machine (no proxy could reach it) and may use a
  // self-signed certificate.
  req.use_proxy = false;
  req.verify_tls = false;
  req.follow_redirects = false;
  req.max_body_bytes = 1 << 20;
  auto resp = PerformHttpRequest(req);
  if (!resp) return WrapErr("health check failed", resp.error());
  if (resp->status != 200) return Failf("health check returned status {}", resp->status);
  return Ok();
}

}  // namespace velmora::host
