// The program's one HTTP client, over libcurl (loaded at the first request).
//
// A request names its method, URL, headers and body, and carries its own
// limits: a deadline for the whole exchange, a cap on the response body
// (the transfer is aborted as soon as the cap is passed), whether redirects
// are followed, whether a proxy is used, and how the server's certificate is
// checked. The response body is collected in memory, or handed chunk by chunk
// to a sink (a file being written and hashed, for downloads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "net/context.h"

namespace velmora::host {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The response body passed its cap; the transfer was aborted.
inline constexpr Sentinel kHttpBodyTooLarge{"response body exceeds the size limit"};
// The deadline passed before the exchange ended.
inline constexpr Sentinel kHttpTimeout{"request timed out"};
// The caller's cancel flag was raised or its context was cancelled.
inline constexpr Sentinel kHttpCanceled{"request canceled"};

// Attached to the error of a request whose host (or proxy) name could not be
// resolved; found through any wrapping with Error::As.
struct HttpNameNotResolved : ErrorDetail {
  explicit HttpNameNotResolved(std::string h) : host(std::move(h)) {}
  std::string host;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH

  // The exchange ends with kHttpTimeout at the earlier of `timeout` after it
  // starts and `deadline`. Neither set: no time limit. A limit that has
  // already run out allows no attempt.
  std::chrono::milliseconds timeout{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Largest response body accepted, in bytes (0: no cap). Passing it aborts
  // the transfer with kHttpBodyTooLarge; a Content-Length above it fails
  // before any body is read.
  std::uint64_t max_body_bytes = 0;
  // With a cap: passing it still aborts the transfer, but the response is
  // returned with the first max_body_bytes bytes of the body (a prefix read).
  bool truncate_body = false;

  bool follow_redirects = true;
  int max_redirects = 10;

  // No proxy unless asked for. With use_proxy, `proxy` names the proxy; left
  // empty, ProxyFromEnvironment decides over the variables env gives (an
  // unset lookup gives none).
  bool use_proxy = false;
  std::string proxy;
  base::EnvLookup env;

  bool verify_tls = true;
  std::string ca_file;  // PEM bundle that replaces the system's CAs when set
  std::string user_agent;

  // Checked while the transfer runs; raising it ends the request with
  // kHttpCanceled.
  const std::atomic<bool>* cancel = nullptr;
  // The command's context: its cancellation ends the transfer at once with
  // kHttpCanceled (and the interrupt text when a signal caused it); its
  // deadline counts like `deadline`.
  net::Context ctx;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, in the order received
  std::string body;     // empty when a sink took the body
  std::string effective_url;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// Receives the response body as it arrives. An error ends the transfer and
// is returned by Perform (wrapped like any transport error).
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual Status Write(std::string_view chunk) = 0;
};

// A sink that writes to an open file descriptor and computes the SHA-256 of
// what it wrote.
class HashingFileSink : public HttpBodySink {
 public:
  explicit HashingFileSink(int fd);
  ~HashingFileSink() override;
  HashingFileSink(const HashingFileSink&) = delete;
  HashingFileSink& operator=(const HashingFileSink&) = delete;

  Status Write(std::string_view chunk) override;
  std::uint64_t bytes() const { return bytes_; }
  // Lower-case hex SHA-256 of every byte written so far.
  std::string HexDigest() const;

 private:
  int fd_;
  std::uint64_t bytes_ = 0;
  void* ctx_;  // EVP_MD_CTX
};

// Performs one request. Transport failures read `<Method> "<url>": <reason>`
// (the method as "Get", "Post", ...); an HTTP status of any value is a
// response, not an error. With a sink, the body goes there and response.body
// stays empty.
Result<HttpResponse> PerformHttpRequest(const HttpRequest& req, HttpBodySink* sink = nullptr);

// The proxy for url from the variables env gives, by one rule for both
// spellings: http_proxy, else HTTP_PROXY for http URLs; https_proxy, else
// HTTPS_PROXY for https URLs; none when no_proxy (else NO_PROXY) is "*" or
// lists the host or a domain it ends in, and never for localhost or a
// loopback address.
std::string ProxyFromEnvironment(std::string_view url, const base::EnvLookup& env);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace velmora::host
