/*
 * Sends requests through the HTTP client to fixture servers and checks both the result and what
 * the servers received. A fixture takes a handler or one fixed reply; with an empty reply it stays
 * silent, which gives the deadline and cancellation tests a request that has to wait. Failures are
 * told apart by kind: body too large, timed out or cancelled. The remaining tests cover redirects,
 * writing the body to a file, the choice of proxy and the schemes accepted.
 */
#include "host/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/http_fixture.h"
#include "host/host_test_util.h"
#include "support/scoped_env.h"

namespace velmora::host {
namespace {

using fakes::HttpFixture;
using testutil::ScopedEnv;

TEST(HttpClientTest, SendsTheRequestAndReturnsTheResponse) {
  // The reply repeats the request target, so the body check below also proves that the query
  // string reached the server.
  HttpFixture server(HttpFixture::Handler([](const HttpFixture::Request& r) {
    return HttpFixture::Reply(404, "Not Found", "no " + r.target, "X-Trace: abc\r\n");
  }));
  HttpRequest req;
  req.method = "POST";
  req.url = server.URL("/things?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  req.body = R"({"a":1})";
  req.user_agent = "velmora/1.2.3";
  req.timeout = std::chrono::seconds(5);
  auto resp = PerformHttpRequest(req);
  ASSERT_TRUE(resp) << resp.error().message();
  // A status other than 2xx is an answer, not a transport error.
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "no /things?x=1");
  // Header names match whatever their case: the server sent X-Trace. A header that is absent gives
  // nullopt, not an empty string.
  EXPECT_EQ(resp->Header("x-trace"), "abc");
  EXPECT_EQ(resp->Header("missing"), std::nullopt);

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k");
  EXPECT_EQ(got[0].Header("user-agent"), "velmora/1.2.3");
}

TEST(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  HttpFixture server(HttpFixture::Handler([](const HttpFixture::Request& r) {
    if (r.target == "/old") return HttpFixture::Reply(302, "Found", "", "Location: /new\r\n");
    return HttpFixture::Reply(200, "OK", "moved here", "X-Final: yes\r\n");
  }));
  HttpRequest req;
  req.url = server.URL("/old");
  req.timeout = std::chrono::seconds(5);
  // The request leaves follow_redirects alone, so this also shows that following is the default.
  auto followed = PerformHttpRequest(req);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_EQ(followed->effective_url, server.URL("/new"));
  // Only the final response's headers are kept.
  EXPECT_EQ(followed->Header("location"), std::nullopt);
  EXPECT_EQ(followed->Header("x-final"), "yes");

  req.follow_redirects = false;
  auto stopped = PerformHttpRequest(req);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->Header("location"), "/new");
  // The first call made two requests, /old and then /new; the second stopped after /old.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(HttpClientTest, BodyCapAbortsTheTransfer) {
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"declared length", HttpFixture::Reply(200, "OK", big)},
      // No Content-Length: the cap is only found while the body arrives.
      {"undeclared length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture server(c.reply);
    HttpRequest req;
    req.url = server.URL("/big");
    req.timeout = std::chrono::seconds(5);
    // The body is 65536 bytes, far above this cap, so the transfer has to fail in both cases.
    req.max_body_bytes = 1000;
    auto resp = PerformHttpRequest(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(kHttpBodyTooLarge)) << resp.error().message();
    // The message starts with the method and the URL, so the user can tell which request failed.
    EXPECT_EQ(resp.error().message(),
              "Get \"" + server.URL("/big") + "\": response body exceeds 1000 bytes");

    req.max_body_bytes = big.size();  // exactly at the cap is accepted
    auto fits = PerformHttpRequest(req);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->body.size(), big.size());
  }
}

TEST(HttpClientTest, DeadlineEndsASilentExchange) {
  HttpFixture silent("");
  HttpRequest req;
  req.url = silent.URL("/");
  req.timeout = std::chrono::seconds(30);
  // The deadline comes long before the 30 s timeout, and the earlier of the two must end the call.
  // Were it ignored, the wait would break the 3 s bound below.
  req.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto resp = PerformHttpRequest(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kHttpTimeout)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // A deadline already past sends nothing.
  HttpFixture server(HttpFixture::Reply(200, "OK", "hi"));
  // This server would answer at once, so its empty request list proves that the client gave up
  // before sending.
  req.url = server.URL("/");
  req.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto late = PerformHttpRequest(req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kHttpTimeout));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, CancelFlagEndsTheRequest) {
  HttpFixture silent("");
  std::atomic<bool> cancel{false};
  HttpRequest req;
  req.url = silent.URL("/");
  req.timeout = std::chrono::seconds(30);
  // The request holds only a pointer, so the flag must live until the call has returned.
  req.cancel = &cancel;
  // PerformHttpRequest blocks this thread, so the flag has to be raised from another one while the
  // request waits.
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto resp = PerformHttpRequest(req);
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  raiser.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kHttpCanceled)) << resp.error().message();
}

// The context's cancellation wakes a request that waits for a silent server
// at once, and one already cancelled sends nothing; its deadline counts.
TEST(HttpClientTest, ContextEndsTheRequest) {
  HttpFixture silent("");
  auto [ctx, cancel] = net::Context::Background().WithCancel();
  HttpRequest req;
  req.url = silent.URL("/");
  req.timeout = std::chrono::seconds(30);
  // The context stays in the request, so the second call below, which changes only the URL, starts
  // out already cancelled.
  req.ctx = ctx;
  // The thread gets its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto resp = PerformHttpRequest(req);
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kHttpCanceled)) << resp.error().message();
  // Long before the request's own 30 s, though a loaded machine may take a
  // while to run the woken thread.
  EXPECT_LT(took, std::chrono::seconds(5));

  HttpFixture server(HttpFixture::Reply(200, "OK", "hi"));
  req.url = server.URL("/");
  auto again = PerformHttpRequest(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kHttpCanceled));
  EXPECT_TRUE(server.Requests().empty());

  // This request sets no timeout or deadline of its own, so the context's 300 ms must end it. A
  // context that runs out of time counts as a timeout, not as a cancellation.
  HttpRequest timed;
  timed.url = silent.URL("/");
  timed.ctx = net::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto late = PerformHttpRequest(timed);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kHttpTimeout)) << late.error().message();
}

TEST(HttpClientTest, SinkWritesTheBodyToAFileWhileHashing) {
  std::string body;
  // This makes 108890 bytes: 88890 digits and 20000 newlines. No two lines are alike, so a lost,
  // repeated or misplaced piece would change the file and the digest.
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + "\n";
  HttpFixture server(HttpFixture::Reply(200, "OK", body));
  // The process id keeps test processes that run at the same time from writing to the same file.
  std::string path = ::testing::TempDir() + "/http_sink_" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The test opened the descriptor and closes it itself after the transfer. The sink's byte count
  // and digest are read after that.
  HashingFileSink sink(fd);
  HttpRequest req;
  req.url = server.URL("/file");
  req.timeout = std::chrono::seconds(5);
  auto resp = PerformHttpRequest(req, &sink);
  ::close(fd);
  ASSERT_TRUE(resp) << resp.error().message();
  // The body went to the sink, so the response holds no second copy of it.
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(sink.bytes(), body.size());
  EXPECT_EQ(sink.HexDigest(), Sha256Hex(body));
  std::ifstream in(path, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), body);
  std::filesystem::remove(path);
  // A known SHA-256 value checks the hash function on its own; the comparison above would miss a
  // mistake shared by both sides.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HttpClientTest, ProxyOnlyWhenAsked) {
  HttpFixture origin(HttpFixture::Reply(200, "OK", "origin"));
  HttpFixture proxy(HttpFixture::Reply(200, "OK", "proxy"));
  ScopedEnv env;
  // Both spellings name the proxy and the exclusions are cleared, so the direct request below has
  // every reason to use the proxy except that it did not ask.
  env.Set("http_proxy", proxy.URL(""));
  env.Set("HTTP_PROXY", proxy.URL(""));
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  HttpRequest req;
  req.url = origin.URL("/x");
  req.timeout = std::chrono::seconds(5);
  auto direct = PerformHttpRequest(req);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "origin");

  req.use_proxy = true;
  req.proxy = proxy.URL("");
  auto proxied = PerformHttpRequest(req);
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->body, "proxy");
  // One line in total shows that the earlier direct request did not pass through the proxy.
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  // A proxy is sent the full URL in the request line, where an origin server would get just /x.
  EXPECT_EQ(proxy.RequestLines()[0], "GET " + origin.URL("/x") + " HTTP/1.1");
}

// The proxy is chosen from the variables the request carries; the process's
// own proxy settings play no part.
TEST(HttpClientTest, ProxyFromTheRequestsVariables) {
  HttpFixture processProxy(HttpFixture::Reply(200, "OK", "process proxy"));
  HttpFixture handedProxy(HttpFixture::Reply(200, "OK", "handed proxy"));
  // The first map goes into the real environment, the second is reachable only through the
  // request. In the last case the process excludes origin.invalid from proxying; a client that
  // obeyed this would connect directly and fail.
  struct Case {
    const char* name;
    std::map<std::string, std::string> process, handed;
  } cases[] = {
      {"the same spelling",
       {{"http_proxy", processProxy.URL("")}},
       {{"http_proxy", handedProxy.URL("")}}},
      {"the other spelling",
       {{"http_proxy", processProxy.URL("")}},
       {{"HTTP_PROXY", handedProxy.URL("")}}},
      {"the process's exclusions",
       {{"HTTP_PROXY", processProxy.URL("")}, {"NO_PROXY", "origin.invalid"}},
       {{"http_proxy", handedProxy.URL("")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Clears what the machine or an earlier case may have set, so only the variables of this case
    // count.
    for (const char* k : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) env.Unset(k);
    for (const auto& [k, v] : c.process) env.Set(k, v);
    HttpRequest req;
    // Names under .invalid are reserved and do not resolve, so an answer can only come from a
    // proxy.
    req.url = "http://origin.invalid/x";
    req.timeout = std::chrono::seconds(5);
    req.use_proxy = true;
    // A variable that was not handed over reads as an empty string. The lambda refers to the
    // current case, which is fine because the request ends within this round.
    req.env = [&c](const char* name) {
      auto it = c.handed.find(name);
      return it == c.handed.end() ? std::string() : it->second;
    };
    auto resp = PerformHttpRequest(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "handed proxy");
  }
  EXPECT_TRUE(processProxy.RequestLines().empty());
}

TEST(HttpClientTest, OnlyHttpSchemes) {
  HttpRequest req;
  // This file exists on Unix systems, so a client that took file URLs would return its contents
  // instead of an error.
  req.url = "file:///etc/passwd";
  auto resp = PerformHttpRequest(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"file:///etc/passwd\": "));
}

}  // namespace
}  // namespace velmora::host
