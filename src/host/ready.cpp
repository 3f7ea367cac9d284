// The readiness probe of a local server, over libcurl.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "host/probes.h"

namespace velmora::host {

namespace {

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

Status CheckVelmoraReady(int restPort, std::chrono::nanoseconds timeout, bool tlsDisabled) {
  ensureCurlInit();
  std::string url = fmt::format("{}/readyz", LocalServerURL(restPort, tlsDisabled));
  auto transportError = [&](std::string_view reason) {
    return WrapErr("health check failed",
                   Error(fmt::format("Get {}: {}", base::Quote(url), reason)));
  };
  // A limit that has already run out allows no attempt.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  if (limit.count() <= 0) return transportError(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

  EasyHandle easy;
  if (easy.h == nullptr) {
    return WrapErr("failed to create health check request",
                   Error(curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  // The server is on this machine: a proxy from the environment could not reach it.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!tlsDisabled) {
    // A local installation may use a self-signed certificate.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return transportError(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failf("health check returned status {}", status);
  return Ok();
}

}  // namespace velmora::host
