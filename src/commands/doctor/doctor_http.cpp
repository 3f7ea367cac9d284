// The doctor's HTTP access over the program's one HTTP client.
#include "commands/doctor/doctor.h"
#include "host/http_client.h"

namespace velmora::commands::doctor {
namespace {

// Carries each request of the doctor to the program's HTTP client and hands back status and body,
// so callers judge codes such as 404 themselves and see an error only when the call itself fails.
// Do builds its request locally and only reads the members, which matters because fingerprint and
// probe workers use one client object from several threads. Two time limits apply: the one fixed
// at construction and the deadline that doctorGetText puts on the context.
class curlDoctorClient : public doctorHTTPClient {
 public:
  curlDoctorClient(std::chrono::nanoseconds limit, bool insecure, base::EnvLookup env)
      : limit_(limit), insecure_(insecure), env_(std::move(env)) {}

  Result<doctorHTTPResponse> Do(const net::Context& ctx, std::string_view method,
                                const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body, size_t limit, bool follow) override {
    host::HttpRequest req;
    req.method = std::string(method);
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit_);
    req.ctx = ctx;  // its deadline and the command's cancellation
    req.max_body_bytes = limit;
    // Probes can work with the start of a body, so a longer one is to be cut at max_body_bytes
    // instead of failing the request.
    req.truncate_body = true;
    req.follow_redirects = follow;
    req.use_proxy = true;  // from the environment; never for loopback hosts
    req.env = env_;
    req.verify_tls = !insecure_;
    auto resp = host::PerformHttpRequest(req);
    if (!resp) return std::unexpected(resp.error());
    return doctorHTTPResponse{static_cast<int>(resp->status), std::move(resp->body)};
  }

 private:
  std::chrono::nanoseconds limit_;
  bool insecure_;
  base::EnvLookup env_;
};

}  // namespace

std::shared_ptr<doctorHTTPClient> doctorBuildHTTPClientWithTimeout(std::chrono::nanoseconds limit,
                                                                   bool insecure,
                                                                   base::EnvLookup env) {
  return std::make_shared<curlDoctorClient>(limit, insecure, std::move(env));
}

// timeout counts from this call, so a probe that asks several paths may spend that much on each.
Result<doctorHTTPResponse> doctorGetText(const net::Context& ctx, doctorHTTPClient& client,
                                         const std::string& target, size_t limit,
                                         std::chrono::nanoseconds timeout) {
  // GETs carry no credential; following a redirect is harmless here.
  return client.Do(ctx.WithTimeout(timeout), "GET", target, {{"User-Agent", kDoctorUserAgent}}, "",
                   limit, true);
}

}  // namespace velmora::commands::doctor
