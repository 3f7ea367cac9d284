// The RPC client in-process against the stand-in: the three call shapes,
// reply metadata, the whole-request time limit, cancellation of a running
// call, request headers that gRPC could not carry, and base URL paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/stub.h"
#include "api/system_service.h"
#include "base/error.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "standin/launch.h"
#include "support/run.h"
#include "velmora/v1/system.pb.h"

namespace velmora::net {
namespace {

using standin::StandIn;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const api::MethodSpec& Spec() { return api::systemServiceGetServerInfoSpec; }

// The timeout limits the whole request. The default of 30 seconds is far above any delay scripted
// here, so only a test that passes a shorter one runs into it.
RPCClient ClientFor(const StandIn& server, std::chrono::nanoseconds timeout = seconds(30)) {
  return NewGRPCClient(BuildH2CClient(server.hostPort(), timeout), server.url("http"));
}

// The rule is pasted in as it stands, so it must be valid JSON by itself: one object, or an array
// of objects whose entries answer successive calls.
std::string Replies(const std::string& rule) {
  return R"({"methods": {"velmora.v1.SystemService/GetServerInfo": )" + rule + "}}";
}

TEST(NetStream, ServerStreamReceivesEveryMessageThenEndOfStream) {
  StandIn server({.scenario = Replies(R"({"replies": [{"version": "a"}, {"version": "b"},
                                                      {"version": "c"}],
                                          "trailers": {"x-done": "yes"}})")});
  ASSERT_TRUE(server.ok()) << server.error();
  Context ctx = Context().WithCallInfo(std::make_shared<CallInfo>());
  // The client is a temporary that is gone at the end of this statement, so the stream has to keep
  // working without it.
  auto stream = api::CallServerStream<v1::GetServerInfoResponse>(ClientFor(server), ctx, Spec(),
                                                                 v1::GetServerInfoRequest());
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> got;
  std::vector<const v1::GetServerInfoResponse*> kept;
  // Holding every message keeps its address in use. If messages were freed inside the loop, a
  // later one could be allocated at the same address and the pointer comparison below would prove
  // nothing.
  std::vector<std::unique_ptr<v1::GetServerInfoResponse>> owned;
  for (;;) {
    // The first error ends the loop, whether or not it is the expected end of stream, so a broken
    // stream cannot keep the test spinning.
    auto msg = (*stream)->Receive();
    if (!msg) {
      EXPECT_TRUE(IsEndOfStream(msg.error())) << msg.error().message();
      break;
    }
    got.push_back((*msg)->version());
    kept.push_back(msg->get());
    owned.push_back(std::move(*msg));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(kept[0], kept[1]);  // a new message every time
  // The first message still reads "a" after two more were received, so later receives do not write
  // into earlier messages.
  EXPECT_EQ(owned[0]->version(), "a");
  EXPECT_TRUE((*stream)->Close());
  // Trailers follow the last message, so they are looked up only after the loop has seen the end
  // of the stream.
  EXPECT_EQ(ctx.Info()->responseTrailers.Get("x-done"), "yes");
  // Receiving after the end keeps answering end of stream.
  auto again = (*stream)->Receive();
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsEndOfStream(again.error()));
}

// The rule holds a status and no replies. Opening still succeeds, and the failure appears at the
// first Receive, where it must be distinguishable from a normal end of stream.
TEST(NetStream, StatusAfterOpeningComesFromReceiveAndIsWordedByFormatError) {
  StandIn server(
      {.scenario = Replies(R"({"code": 8, "message": "busy", "trailers": {"retry-after": "3"}})")});
  ASSERT_TRUE(server.ok()) << server.error();
  Context ctx = Context().WithCallInfo(std::make_shared<CallInfo>());
  auto stream = api::CallServerStream<v1::GetServerInfoResponse>(ClientFor(server), ctx, Spec(),
                                                                 v1::GetServerInfoRequest());
  ASSERT_TRUE(stream) << stream.error().message();
  auto msg = (*stream)->Receive();
  ASSERT_FALSE(msg);
  EXPECT_FALSE(IsEndOfStream(msg.error()));
  // The scripted code 8 is RESOURCE_EXHAUSTED in gRPC's numbering.
  EXPECT_EQ(CodeOf(msg.error()), CodeResourceExhausted);
  EXPECT_EQ(msg.error().message(), "resource_exhausted: busy");
  Options opts;
  opts.Operation = "retrieve memory";
  // The operation name opens the sentence, the server's own word "busy" is dropped, and the
  // trailer value "3" turns into "retry after 3s".
  EXPECT_EQ(FormatError(ctx, msg.error(), opts).message(),
            "failed to retrieve memory: rate limit exceeded; retry after 3s");
}

TEST(NetStream, OpeningAndFirstReceiveRetriedThroughInvoke) {
  // The first entry applies once and refuses the call, and the second answers the attempt after
  // it.
  StandIn server({.scenario = Replies(R"([{"times": 1, "code": 8, "headers": {"retry-after": "1"}},
                                          {"replies": [{"version": "ok"}]}])")});
  ASSERT_TRUE(server.ok()) << server.error();
  RPCClient client = ClientFor(server);
  Options opts;
  opts.MaxRateLimitRetries = 1;
  int notices = 0;
  // Called with the wait before the retry: the header value "1" must arrive as one second, for
  // attempt 1.
  opts.OnRateLimit = [&](std::chrono::nanoseconds wait, int attempt) {
    ++notices;
    EXPECT_EQ(wait, seconds(1));
    EXPECT_EQ(attempt, 1);
  };
  using Stream = api::ServerStream<v1::GetServerInfoResponse>;
  // A refusal shows up at the first Receive rather than at opening, so the retried step has to
  // cover both and return both results together.
  struct Opened {
    std::unique_ptr<Stream> stream;
    std::unique_ptr<v1::GetServerInfoResponse> first;
  };
  auto opened = Invoke(
      Context(),
      [&](const Context& c) -> Result<Opened> {
        // Every attempt opens a new stream, with the context that Invoke passes in.
        auto s = api::CallServerStream<v1::GetServerInfoResponse>(client, c, Spec(),
                                                                  v1::GetServerInfoRequest());
        if (!s) return std::unexpected(s.error());
        auto first = (*s)->Receive();
        // A failed attempt closes its stream before handing the error to Invoke, which decides
        // from that error whether to try again.
        if (!first) {
          (void)(*s)->Close();
          return std::unexpected(first.error());
        }
        return Opened{std::move(*s), std::move(*first)};
      },
      opts);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->first->version(), "ok");
  EXPECT_EQ(notices, 1);
  // One refused call and one answered call.
  EXPECT_EQ(server.Records().size(), 2u);
}

TEST(NetStream, BidiSendsCloseSendThenReceives) {
  StandIn server({.scenario = Replies(R"({"replies": [{"version": "pong"}]})")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto stream = api::CallBidiStream<v1::GetServerInfoRequest, v1::GetServerInfoResponse>(
      ClientFor(server), Context(), Spec());
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE((*stream)->SendHeaders());
  ASSERT_TRUE((*stream)->Send(v1::GetServerInfoRequest()));
  ASSERT_TRUE((*stream)->Send(v1::GetServerInfoRequest()));
  // Ends the sending side only; replies can still be received afterwards.
  ASSERT_TRUE((*stream)->CloseSend());
  auto msg = (*stream)->Receive();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ((*msg)->version(), "pong");
  auto end = (*stream)->Receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEndOfStream(end.error()));
  EXPECT_TRUE((*stream)->Close());
  auto calls = server.Records();
  ASSERT_EQ(calls.size(), 1u);
  // Both messages belong to one recorded call, so the second Send did not open another.
  EXPECT_EQ(calls[0]["requests"].size(), 2u);
}

TEST(NetStream, ClosingEarlyReleasesTheCall) {
  StandIn server({.scenario = Replies(R"({"delay_ms": 3000, "replies": [{"version": "late"}]})")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto start = Clock::now();
  {
    // The inner scope puts the stream's destructor inside the measured time as well. Waiting for
    // the reply in either Close or the destructor would take 3 seconds and miss the 2 second
    // bound.
    auto stream = api::CallServerStream<v1::GetServerInfoResponse>(
        ClientFor(server), Context(), Spec(), v1::GetServerInfoRequest());
    ASSERT_TRUE(stream);
    EXPECT_TRUE((*stream)->Close());
  }
  EXPECT_LT(Clock::now() - start, seconds(2));
}

TEST(NetUnary, ReplyHeadersAndTrailersReachTheRecord) {
  StandIn server({.scenario = Replies(R"({"headers": {"x-h": "1"}, "trailers": {"x-t": "2"}})")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto info = std::make_shared<CallInfo>();
  info->requestHeaders.Set("x-api-key", "vx_abc");
  auto client = api::NewSystemServiceClient(ClientFor(server));
  auto reply = client->GetServerInfo(Context().WithCallInfo(info), v1::GetServerInfoRequest());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->version(), "1.4.0");
  EXPECT_EQ((*reply)->major(), 1u);
  EXPECT_EQ((*reply)->minor(), 4u);
  // Sent as "x-h" and looked up as "X-H": header names match regardless of case.
  EXPECT_EQ(info->responseHeaders.Get("X-H"), "1");
  EXPECT_EQ(info->responseTrailers.Get("x-t"), "2");
  EXPECT_EQ(server.Records().at(0)["metadata"]["x-api-key"], nlohmann::json::array({"vx_abc"}));
}

TEST(NetUnary, RepliesLargerThanTheUsualLimitArrive) {
  // 6 MiB is above the 4 MiB that gRPC accepts for a received message by default, so the call
  // fails unless the client raises that limit.
  const std::string big(6 * 1024 * 1024, 'x');
  StandIn server({.scenario = Replies(R"({"reply": {"version": ")" + big + R"("}})")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto reply = api::NewSystemServiceClient(ClientFor(server))->GetServerInfo(Context(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)->version().size(), big.size());
}

TEST(NetUnary, WholeRequestLimitBecomesTheDeadline) {
  StandIn server({.scenario = Replies(R"({"delay_ms": 3000})")});
  ASSERT_TRUE(server.ok()) << server.error();
  // The context carries no deadline, so the 200 ms given to the client is the only thing that can
  // end the call before the 3 second delay.
  auto client = api::NewSystemServiceClient(ClientFor(server, milliseconds(200)));
  auto start = Clock::now();
  auto reply = client->GetServerInfo(Context(), v1::GetServerInfoRequest());
  ASSERT_FALSE(reply);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_EQ(CodeOf(reply.error()), CodeDeadlineExceeded);
  EXPECT_EQ(buildError(reply.error(), nullptr, {.Operation = "get server info"}).message(),
            "failed to get server info: request timed out: Deadline Exceeded");
}

TEST(NetUnary, CancellingTheContextCancelsTheRunningCall) {
  StandIn server({.scenario = Replies(R"({"delay_ms": 3000})")});
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = api::NewSystemServiceClient(ClientFor(server));
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([cancel = cancel, &server] {
    // While the server holds the call.
    EXPECT_TRUE(velmora::testing::WaitUntil([&] { return !server.Records().empty(); }));
    cancel();
  });
  auto start = Clock::now();
  auto reply = client->GetServerInfo(ctx, v1::GetServerInfoRequest());
  // Joined before the first ASSERT, because a failing ASSERT returns at once and destroying a
  // thread that is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(reply);
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_EQ(CodeOf(reply.error()), CodeCanceled);
  // A context that has already ended makes no call at all.
  auto again = client->GetServerInfo(ctx, v1::GetServerInfoRequest());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "canceled: context canceled");
  EXPECT_TRUE(again.error().Is(ErrCanceled));
  // Still the one call from before, so the second attempt never reached the server.
  EXPECT_EQ(server.Records().size(), 1u);
}

TEST(NetUnary, HeaderValueThatCannotTravelIsRefusedBeforeSending) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto info = std::make_shared<CallInfo>();
  // Written out unchanged, the line break would start a second header field.
  info->requestHeaders.Set("x-api-key", "vx_abc\nInjected: 1");
  auto client = api::NewSystemServiceClient(ClientFor(server));
  auto reply = client->GetServerInfo(Context().WithCallInfo(info), v1::GetServerInfoRequest());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "invalid header field value for \"x-api-key\"");
  // No call status is attached, since the refusal comes from the client and not from an RPC.
  EXPECT_EQ(CallStatusOf(reply.error()), nullptr);
  EXPECT_TRUE(server.Records().empty());
}

TEST(NetUnary, TrailingSlashesOfTheBaseURLAreRemoved) {
  StandIn server({.prefix = "/base"});
  ASSERT_TRUE(server.ok()) << server.error();
  HTTPClient http = BuildH2CClient(server.hostPort(), seconds(30));
  // One base without a trailing slash and one with three must lead to the same prefix and to a
  // working call.
  for (const std::string& base : {server.url("http", "/base"), server.url("http", "/base///")}) {
    RPCClient rpc = NewGRPCClient(http, base);
    EXPECT_EQ(rpc.PathPrefix(), "/base");
    auto reply = api::NewSystemServiceClient(rpc)->GetServerInfo(Context(), {});
    EXPECT_TRUE(reply) << base << ": " << reply.error().message();
  }
  // Only the prefix is computed for these URLs and no call is made. A path of slashes alone
  // becomes empty, and "/a/b/?x=1" loses its query as well as the slash before it.
  EXPECT_EQ(NewGRPCClient(http, "http://h:1///").PathPrefix(), "");
  EXPECT_EQ(NewGRPCClient(http, "http://h:1/a/b/?x=1").PathPrefix(), "/a/b");
}

}  // namespace
}  // namespace velmora::net
