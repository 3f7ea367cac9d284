/*
 * Runs one HTTP exchange through libcurl and turns its outcome into a response or a classified
 * error. PerformHttpRequest sets up an easy handle and a Transfer record, which the body, header
 * and progress callbacks reach through a user pointer. A callback can only tell libcurl to go on
 * or stop, so it leaves the reason in the Transfer, and the error mapping after the transfer reads
 * it there. Requests that can be canceled run on a multi handle, the others on a plain easy
 * perform. The proxy is worked out here from the request or its environment lookup, and the
 * SHA-256 helpers serve hashed downloads.
 */
#include "host/http_client.h"
#include "base/os_error.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/text.h"
#include "net/connection.h"

namespace velmora::host {

namespace {

// curl_global_init has to come before other libcurl use, and call_once makes concurrent first
// requests wait until it has finished.
void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the easy handle and its header list. libcurl keeps only a pointer to the list, so the list
// has to live until the transfer is over.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

bool equalFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for a negative char, which a byte above
           // 0x7f can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The tail also loses CR and LF, since libcurl hands over header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "GET" -> "Get", as transport errors name the method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xaf gives 'a', then 'f'.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

// The host name of an address ("https://a.b:8/x" -> "a.b").
std::string hostOf(std::string_view url) {
  size_t p = url.find("://");
  if (p != std::string_view::npos) url.remove_prefix(p + 3);
  // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
  // the end of user information.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// State shared by the callbacks of one transfer. The pointers are borrowed, so the request, sink
// and response must outlive it. The two flags and sink_error tell apart stops that libcurl reports
// with the same write error.
struct Transfer {
  const HttpRequest* req;
  HttpBodySink* sink;
  HttpResponse* resp;
  std::uint64_t received = 0;
  bool too_large = false;
  bool truncated = false;
  std::optional<Error> sink_error;
};

// libcurl treats any return value other than the n bytes offered as a failed write and ends the
// transfer.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  // A body of exactly max_body_bytes passes. With a cap of 10, 8 bytes received and a chunk of 5,
  // 13 exceeds 10: a prefix read appends the 2 bytes that still fit, otherwise the whole chunk is
  // dropped.
  if (t->req->max_body_bytes != 0 && t->received + n > t->req->max_body_bytes) {
    if (t->req->truncate_body && t->sink == nullptr) {
      t->resp->body.append(data, t->req->max_body_bytes - t->received);
      t->received = t->req->max_body_bytes;
      t->truncated = true;
      return 0;  // aborts the transfer; the prefix is the answer
    }
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (t->sink != nullptr) {
    Status st = t->sink->Write(std::string_view(data, n));
    if (!st) {
      // The sink's error is kept here because the return value cannot carry it.
      t->sink_error = st.error();
      return 0;
    }
  } else {
    t->resp->body.append(data, n);
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  // Each response starts with its status line, so clearing here leaves only the headers of the
  // last response.
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new response (after a redirect or 100 Continue)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

bool canceled(const HttpRequest& req) {
  if (req.cancel != nullptr && req.cancel->load()) return true;
  // A context that ended by its deadline does not count as canceled; libcurl's own time limit then
  // ends the transfer, and the caller sees a timeout.
  return req.ctx.Done() && !req.ctx.Err().error().Is(net::ErrDeadlineExceeded);
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the code performCancellable
// also returns.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return canceled(*static_cast<Transfer*>(user)->req) ? 1 : 0;
}

// Detaches the easy handle before the multi handle is cleaned up. The easy handle itself stays
// with its EasyHandle owner.
struct MultiHandle {
  CURLM* m = curl_multi_init();
  CURL* added = nullptr;
  ~MultiHandle() {
    if (added != nullptr) curl_multi_remove_handle(m, added);
    if (m != nullptr) curl_multi_cleanup(m);
  }
};

// Runs the transfer on a multi handle whose wait the context's cancellation
// wakes, so that a signal ends a request that waits for a silent server at
// once rather than at the next progress tick.
CURLcode performCancellable(CURL* h, const HttpRequest& req) {
  MultiHandle multi;
  if (multi.m == nullptr || curl_multi_add_handle(multi.m, h) != CURLM_OK) {
    // Without a multi handle the request still runs; cancellation is then noticed only through
    // onProgress.
    return curl_easy_perform(h);
  }
  multi.added = h;
  CURLM* m = multi.m;
  // Declared after multi, so it is destroyed first, while the multi handle still exists.
  // curl_multi_wakeup may be called from another thread.
  auto wake = req.ctx.OnCancel([m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (canceled(req)) return CURLE_ABORTED_BY_CALLBACK;
    // The 200 ms bound is needed for req.cancel: raising that flag wakes nobody, so the loop has
    // to come round and look at it.
    if (curl_multi_poll(m, nullptr, 0, 200, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int left = 0;
  // curl_multi_perform reports only that nothing is running any more; the transfer's own result
  // has to be fetched from the message queue.
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// The descriptor is borrowed: the destructor frees the digest context but does not close fd.
HashingFileSink::HashingFileSink(int fd) : fd_(fd), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

HashingFileSink::~HashingFileSink() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Status HashingFileSink::Write(std::string_view chunk) {
  if (ctx_ == nullptr) return Fail("cannot compute SHA-256");
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), chunk.data(), chunk.size());
  // write may take only part of the chunk, so the loop drops what was taken and goes on with the
  // rest. A call interrupted by a signal is repeated.
  while (!chunk.empty()) {
    ssize_t w = ::write(fd_, chunk.data(), chunk.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoText(errno));
    }
    chunk.remove_prefix(static_cast<size_t>(w));
    bytes_ += static_cast<std::uint64_t>(w);
  }
  return Ok();
}

// Finalizing ends a digest context, so a copy is finalized and more chunks can still be written
// afterwards.
std::string HashingFileSink::HexDigest() const {
  if (ctx_ == nullptr) return "";
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return hex(out, len);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

Result<HttpResponse> PerformHttpRequest(const HttpRequest& req, HttpBodySink* sink) {
  ensureCurlInit();
  std::string method = req.method.empty() ? "GET" : req.method;
  auto transportError = [&](std::string_view reason) {
    return Error(fmt::format("{} {}: {}", methodWord(method), base::Quote(req.url), reason));
  };
  // The message reads like any transport error, while the sentinel stays attached as the cause for
  // callers to test.
  auto sentinelError = [&](const Sentinel& s, std::string_view reason) {
    return Fail(Error::WithCause(transportError(reason).message(), Error::From(s)));
  };

  // The time left, in whole milliseconds; none means no limit.
  std::optional<std::chrono::milliseconds> limit;
  if (req.timeout.count() > 0) limit = req.timeout;
  // The earliest limit wins. Rounding up turns 0.3 ms left into 1 ms; rounded down it would be 0,
  // as if the time had already run out.
  for (auto d : {req.deadline, req.ctx.Deadline()}) {
    if (!d) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    if (!limit || left < *limit) limit = left;
  }
  auto canceledError = [&] {
    // A request the user broke off says so, in the one wording for that.
    if (base::Interrupted() && req.ctx.Done()) {
      return sentinelError(kHttpCanceled, base::kInterruptedText);
    }
    return sentinelError(kHttpCanceled, "request canceled");
  };
  if (canceled(req)) return canceledError();
  // Zero or less must not reach CURLOPT_TIMEOUT_MS, where 0 means no time limit.
  if (limit && limit->count() <= 0) {
    return sentinelError(kHttpTimeout, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  }

  EasyHandle easy;
  if (easy.h == nullptr) return Fail(transportError(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* h = easy.h;
  HttpResponse resp;
  Transfer t{&req, sink, &resp};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme such as file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POST needs no option here, because setting CURLOPT_POSTFIELDS below selects it.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl does not copy this data, so req.body must stay unchanged until the transfer ends.
    // The explicit size allows zero bytes in the body and sends an empty POST with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // libcurl would otherwise ask for 100-continue before sending a larger body.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());

  if (limit) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit->count()));
  }
  // Refuses an announced length above the cap early; onBody still counts for responses that
  // announce none. A prefix read leaves this unset, or a long response would fail instead of being
  // cut.
  if (req.max_body_bytes != 0 && !req.truncate_body) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));

  // libcurl's own environment handling is replaced by one rule.
  std::string proxy;
  if (req.use_proxy) {
    proxy = !req.proxy.empty() ? req.proxy
            : req.env          ? ProxyFromEnvironment(req.url, req.env)
                               : std::string();
  }
  // An empty string, unlike an unset option, stops libcurl from reading the proxy variables
  // itself. The empty no-proxy list below does the same for no_proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  if (!req.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  const bool cancellable = req.cancel != nullptr || req.ctx.CanBeCanceled();
  if (cancellable) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = cancellable ? performCancellable(h, req) : curl_easy_perform(h);
  // The write error was onBody's own way to stop after the prefix, so the exchange counts as a
  // success.
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    // The cap and the sink are checked before the codes below, since both normally arrive as a
    // plain write error whose text would hide the cause.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return sentinelError(kHttpBodyTooLarge,
                           fmt::format("response body exceeds {} bytes", req.max_body_bytes));
    }
    if (t.sink_error) {
      return Fail(
          Error::Wrap(transportError("writing the response body").message(), *t.sink_error));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return sentinelError(kHttpTimeout, reason);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return canceledError();
    Error e = transportError(reason);
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      // The detail names the host that failed to resolve: the proxy's for a proxy failure,
      // otherwise the one in the request's URL.
      e.set_detail(std::make_shared<HttpNameNotResolved>(
          rc == CURLE_COULDNT_RESOLVE_PROXY ? hostOf(proxy) : hostOf(req.url)));
    }
    return Fail(std::move(e));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the easy handle, so it is copied before easy is destroyed.
  if (effective != nullptr) resp.effective_url = effective;
  return resp;
}

// env is called without a check, so it must be set; PerformHttpRequest tests that first.
std::string ProxyFromEnvironment(std::string_view url, const base::EnvLookup& env) {
  auto pick = [&](const char* lower, const char* upper) {
    // A lower-case variable that is set but empty counts as unset, and the upper-case one is used.
    std::string v = env(lower);
    return v.empty() ? env(upper) : v;
  };
  std::string scheme(url.substr(0, url.find("://")));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string proxy;
  if (scheme == "http") {
    proxy = pick("http_proxy", "HTTP_PROXY");
  } else if (scheme == "https") {
    proxy = pick("https_proxy", "HTTPS_PROXY");
  }
  if (proxy.empty()) return "";
  std::string host = hostOf(url);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Loopback as the connection dials it, however the address is written
  // (127.1, 0x7f.0.0.1, ::ffff:127.0.0.1), never a name that merely begins
  // with "127.".
  if (net::IsLoopbackHost(host) || host.ends_with(".localhost") ||
      net::DialHost(host) == "0.0.0.0") {
    return "";
  }
  std::string list = pick("no_proxy", "NO_PROXY");
  size_t start = 0;
  // With "a, b" the first pass takes "a" and moves start to 2; the second takes " b", trims it and
  // sets start to 5, past the size of 4, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry(trim(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry.empty()) continue;
    if (entry == "*") return "";
    // Only a single colon marks a port: "corp.test:8080" becomes "corp.test", while "::1" and
    // "[::1]:80" stay as they are.
    if (size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                         entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon) {
      entry.erase(colon);  // a port in the entry is not compared
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    // The added dot keeps the match on label borders: "corp.test" covers "a.corp.test" but not
    // "xcorp.test".
    if (host == entry || host.ends_with("." + entry)) return "";
  }
  return proxy;
}

}  // namespace velmora::host
