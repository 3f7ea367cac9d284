// The call layer without a server: Retry-After reading, the wording of failed
// calls, the retry loop and its cancellation, the API-key header and the
// missing-key texts.
#include "net/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "state/profile.h"
#include "support/run.h"

namespace velmora::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

CallInfo infoWith(const std::string& header, const std::string& trailer) {
  CallInfo info;
  if (!header.empty()) info.responseHeaders.Add("Retry-After", header);
  if (!trailer.empty()) info.responseTrailers.Add("retry-after", trailer);
  return info;
}

// 2024-03-01 12:00:00 UTC.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(seconds(1709294400));

TEST(ExtractRetryAfter, Values) {
  struct Case {
    const char* header;
    const char* trailer;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"2", "", seconds(2)},
      {"  7 ", "", seconds(7)},
      {"+3", "", seconds(3)},
      {"-5", "", seconds(0)},
      {"0", "", seconds(0)},
      {"", "4", seconds(4)},     // trailer only
      {"1", "9", seconds(1)},    // the header wins
      {"   ", "6", seconds(6)},  // blank header falls through to the trailer
      {"", "", std::nullopt},
      {"soon", "", std::nullopt},
      {"1.5", "", std::nullopt},
      {"Fri, 01 Mar 2024 12:00:30 GMT", "", seconds(30)},
      {"Friday, 01-Mar-24 12:01:00 GMT", "", seconds(60)},
      {"Fri Mar  1 12:00:05 2024", "", seconds(5)},
      {"Fri Mar 1 12:00:05 2024", "", seconds(5)},
      {"fri, 01 mar 2024 12:00:10 GMT", "", seconds(10)},
      {"Fri, 01 Mar 2024 11:00:00 GMT", "", seconds(0)},   // already past
      {"Fri, 1 Mar 2024 12:00:30 GMT", "", std::nullopt},  // day needs two digits
      {"Fri, 31 Feb 2024 12:00:30 GMT", "", std::nullopt},
      {"Fri, 01 Mar 2024 12:00:30 UTC", "", std::nullopt},
      // Too large for the duration type: the largest duration.
      {"99999999999999999999", "", nanoseconds::max()},
      {"9223372037", "", nanoseconds::max()},
      {"Fri, 01 Mar 9999 12:00:30 GMT", "", nanoseconds::max()},
  };
  for (const auto& c : cases) {
    CallInfo info = infoWith(c.header, c.trailer);
    EXPECT_EQ(extractRetryAfter(&info, kNow), c.want)
        << "'" << c.header << "' '" << c.trailer << "'";
  }
  EXPECT_EQ(extractRetryAfter(nullptr, kNow), std::nullopt);
}

TEST(ParseHTTPDate, TwoDigitYears) {
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994 trailing"), std::nullopt);
}

Error callError(int code, const std::string& msg, const std::string& retryAfter = "") {
  Metadata headers;
  if (!retryAfter.empty()) headers.Add("retry-after", retryAfter);
  return NewCallError(code, msg, "", headers);
}

TEST(BuildError, DefaultWording) {
  struct Case {
    int code;
    const char* msg;
    const char* resource;
    const char* id;
    const char* operation;
    const char* retryAfter;
    const char* want;
  } cases[] = {
      {3, "", "", "", "", "", "invalid request"},
      {3, "bad name", "", "", "create space", "",
       "failed to create space: invalid request: bad name"},
      {4, "", "", "", "", "", "request timed out"},
      {4, "slow", "", "", "", "", "request timed out: slow"},
      {5, "gone", "space", "1234", "get space", "", "failed to get space: space not found: 1234"},
      {5, "gone", "space", "", "", "", "space not found"},
      {5, "", "", "", "", "", "resource not found"},
      {5, "gone", "", "", "", "", "resource not found: gone"},
      {6, "name taken", "space", "", "", "", "resource already exists: name taken"},
      {6, "", "space", "", "", "", "space already exists"},
      {6, "", "", "", "", "", "resource already exists"},
      {7, "nope", "space", "s1", "", "", "you don't have permission to access space s1"},
      {7, "nope", "space", "", "", "", "you don't have permission to access space"},
      {7, "", "", "", "", "", "permission denied"},
      {7, "nope", "", "", "", "", "permission denied: nope"},
      {8, "slow down", "", "", "get server info", "30",
       "failed to get server info: rate limit exceeded; retry after 30s"},
      {8, "slow down", "", "", "", "90", "rate limit exceeded; retry after 1m30s"},
      {8, "slow down", "", "", "", "0", "rate limit exceeded: slow down"},
      {8, "", "", "", "", "", "rate limit exceeded"},
      {14, "", "", "", "", "", "service temporarily unavailable"},
      {14, "down", "", "", "", "", "service unavailable: down"},
      {16, "", "", "", "", "", "authentication failed: provide a valid API key"},
      {16, "bad key", "", "", "", "", "authentication failed: bad key"},
      {13, "", "", "", "", "", "internal"},
      {13, " \t\n", "", "", "", "", "internal"},  // white space counts as empty
      {13, "  boom  ", "", "", "ping", "", "failed to ping: boom"},
      {12, "", "", "", "", "", "unimplemented"},
      {42, "", "", "", "", "", "code_42"},
      {1, "", "", "", "", "", "canceled"},
  };
  for (const auto& c : cases) {
    Error err = callError(c.code, c.msg, c.retryAfter);
    CallInfo info = infoWith(c.retryAfter, "");
    Options opts;
    opts.Operation = c.operation;
    opts.Resource = c.resource;
    opts.ResourceID = c.id;
    Error worded = buildError(err, &info, opts);
    EXPECT_EQ(worded.message(), c.want) << "code " << c.code << " msg '" << c.msg << "'";
    // The friendly error unwraps to the call error, whose code stays readable.
    ASSERT_NE(worded.cause(), nullptr);
    EXPECT_EQ(worded.cause()->message(), err.message());
    EXPECT_EQ(CodeOf(worded), c.code);
    EXPECT_EQ(worded.code(), c.code);
  }
}

TEST(BuildError, CommandMessagesReplaceTheWholeText) {
  Options opts;
  opts.Operation = "delete space";
  opts.Messages[5] = [](const RPCStatus& st) { return "no such space (" + st.message + ")"; };
  opts.Messages[7] = nullptr;  // an entry without a function counts as none
  CallInfo info;
  EXPECT_EQ(buildError(callError(5, "x"), &info, opts).message(), "no such space (x)");
  EXPECT_EQ(buildError(callError(7, ""), &info, opts).message(),
            "failed to delete space: permission denied");
}

TEST(BuildError, ErrorsOfTheCallFunctionKeepTheirCause) {
  static constexpr Sentinel kBoom{"boom"};
  Options opts;
  Error plain = buildError(Error::From(kBoom), nullptr, opts);
  EXPECT_EQ(plain.message(), "request failed: boom");
  EXPECT_TRUE(plain.Is(kBoom));
  opts.Operation = "list spaces";
  EXPECT_EQ(buildError(Error::From(kBoom), nullptr, opts).message(), "failed to list spaces: boom");
  EXPECT_EQ(CodeOf(plain), CodeUnknown);
}

TEST(CallError, Text) {
  EXPECT_EQ(NewCallError(5, "no space").message(), "not_found: no space");
  EXPECT_EQ(NewCallError(13, "").message(), "internal");
  EXPECT_EQ(NewCallError(99, "x").message(), "code_99: x");
  EXPECT_EQ(NewCallError(5, "x").kind(), ErrorKind::kRpc);
}

// The retry loop with call functions that answer from a script.
class InvokeTest : public ::testing::Test {
 protected:
  // A call that is refused with resource exhausted `refusals` times, the
  // reply carrying Retry-After (header) when given, then answers 42.
  auto Script(int refusals, std::string retryAfter) {
    return [this, refusals, retryAfter](const Context& c) -> Result<int> {
      ++calls_;
      seenInfo_.push_back(c.Info());
      if (calls_ <= refusals) {
        c.Info()->responseHeaders.clear();
        if (!retryAfter.empty()) c.Info()->responseHeaders.Set("retry-after", retryAfter);
        return Fail(NewCallError(CodeResourceExhausted, "slow down"));
      }
      return 42;
    };
  }

  std::ostringstream err_;
  int calls_ = 0;
  std::vector<CallInfo*> seenInfo_;
};

TEST_F(InvokeTest, RetriesOnceAfterTheServersWait) {
  Options opts;
  opts.Notices = &err_;
  opts.MaxRateLimitRetries = 1;
  auto start = Clock::now();
  auto r = Invoke(Context(), Script(1, "1"), opts);
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(err_.str(), "Rate limited; retrying in 1s...\n");
  EXPECT_GE(took, milliseconds(990));
  // The retries reuse the one call-info record that Invoke attached.
  ASSERT_EQ(seenInfo_.size(), 2u);
  EXPECT_NE(seenInfo_[0], nullptr);
  EXPECT_EQ(seenInfo_[0], seenInfo_[1]);
}

TEST_F(InvokeTest, NoRetriesAllowedWordsAtOnce) {
  for (int limit : {0, -3}) {
    calls_ = 0;
    Options opts;
    opts.Notices = &err_;
    opts.Operation = "get server info";
    opts.MaxRateLimitRetries = limit;
    auto start = Clock::now();
    auto r = Invoke(Context(), Script(5, "30"), opts);
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(r.error().message(),
              "failed to get server info: rate limit exceeded; retry after 30s");
  }
  EXPECT_EQ(err_.str(), "");
}

TEST_F(InvokeTest, WaitsOneSecondWithoutUsableRetryAfter) {
  for (const char* value : {"", "0", "-4", "Fri, 01 Mar 2024 11:00:00 GMT", "later"}) {
    calls_ = 0;
    std::vector<std::pair<nanoseconds, int>> notes;
    Options opts;
    opts.Notices = &err_;
    opts.MaxRateLimitRetries = 2;
    // Cancel at the first notice so that the one-second wait is not spent.
    auto [ctx, cancel] = Context().WithCancel();
    opts.OnRateLimit = [&, cancel = cancel](nanoseconds wait, int attempt) {
      notes.emplace_back(wait, attempt);
      cancel();
    };
    auto r = Invoke(ctx, Script(5, value), opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << value;
    EXPECT_EQ(notes, (std::vector<std::pair<nanoseconds, int>>{{seconds(1), 1}})) << value;
  }
  EXPECT_EQ(err_.str(), "");  // the callback replaces the notice
}

TEST_F(InvokeTest, FinalRefusalAfterRetriesIsWorded) {
  Options opts;
  opts.Notices = &err_;
  opts.MaxRateLimitRetries = 1;
  auto r = Invoke(Context(), Script(5, ""), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(r.error().message(), "rate limit exceeded: slow down");
  EXPECT_EQ(err_.str(), "Rate limited; retrying in 1s...\n");
}

// Notices that tell another thread when the first one is out.
class SeenNotices : public std::stringbuf {
 public:
  std::atomic<bool> seen{false};

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    auto written = std::stringbuf::xsputn(s, n);
    seen = true;
    return written;
  }
  int_type overflow(int_type c) override {
    auto written = std::stringbuf::overflow(c);
    seen = true;
    return written;
  }
};

TEST_F(InvokeTest, CancellingDuringTheWaitReturnsTheContextError) {
  SeenNotices notices;
  std::ostream noticeStream(&notices);
  Options opts;
  opts.Notices = &noticeStream;
  opts.Operation = "get server info";
  opts.MaxRateLimitRetries = 1;
  auto [ctx, cancel] = Context().WithCancel();
  // Once the notice of the wait is out.
  std::thread canceller([cancel = cancel, &notices] {
    EXPECT_TRUE(velmora::testing::WaitUntil([&] { return notices.seen.load(); }));
    cancel();
  });
  auto start = Clock::now();
  auto r = Invoke(ctx, Script(5, "30"), opts);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");  // unworded
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(notices.str(), "Rate limited; retrying in 30s...\n");
}

TEST_F(InvokeTest, DeadlineDuringTheWait) {
  Options opts;
  opts.Notices = &err_;
  opts.MaxRateLimitRetries = 3;
  auto ctx = Context().WithTimeout(milliseconds(100));
  auto start = Clock::now();
  auto r = Invoke(ctx, Script(5, "20"), opts);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
}

TEST_F(InvokeTest, KeepsTheCallersRecord) {
  auto info = std::make_shared<CallInfo>();
  info->requestHeaders.Set("x-api-key", "k");
  auto ctx = Context().WithCallInfo(info);
  auto r = Invoke(ctx, Script(0, ""), Options());
  ASSERT_TRUE(r);
  ASSERT_EQ(seenInfo_.size(), 1u);
  EXPECT_EQ(seenInfo_[0], info.get());
}

TEST(FormatError, UsesTheContextsRecord) {
  auto info = std::make_shared<CallInfo>(infoWith("", "12"));
  auto ctx = Context().WithCallInfo(info);
  Options opts;
  opts.Operation = "retrieve memory";
  EXPECT_EQ(FormatError(ctx, NewCallError(8, "x"), opts).message(),
            "failed to retrieve memory: rate limit exceeded; retry after 12s");
  EXPECT_TRUE(FormatError(ctx, Status(), opts));
}

TEST(ContextSleep, CancelFromAnotherThreadAndParentCancellation) {
  auto [parent, cancelParent] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  (void)cancelChild;
  std::thread t([cancelParent = cancelParent] {
    std::this_thread::sleep_for(milliseconds(50));
    cancelParent();
  });
  auto start = Clock::now();
  auto st = child.Sleep(seconds(30));
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_TRUE(child.Done());
  // A huge wait on an ended context returns at once, without overflow.
  EXPECT_FALSE(child.Sleep(nanoseconds::max()));
  EXPECT_TRUE(Context().Sleep(nanoseconds(0)));
}

TEST(ContextSleep, RegistrationEndsBeforeCancel) {
  auto [ctx, cancel] = Context().WithCancel();
  int ran = 0;
  {
    auto reg = ctx.OnCancel([&] { ++ran; });
  }
  auto kept = ctx.OnCancel([&] { ran += 10; });
  cancel();
  EXPECT_EQ(ran, 10);
  auto late = ctx.OnCancel([&] { ran += 100; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 110);
}

// Each context with the key gets its own call record; the parent keeps none.
TEST(APIKeyHeader, CarriesTheKeyInARecordOfItsOwn) {
  Context base;
  Context ctx = WithAPIKeyHeader(base, "vx_secret");
  ASSERT_NE(ctx.Info(), nullptr);
  EXPECT_EQ(ctx.Info()->requestHeaders.Values("X-Api-Key"), std::vector<std::string>{"vx_secret"});
  EXPECT_EQ(base.Info(), nullptr);
  Context again = WithAPIKeyHeader(base, "vx_secret");
  EXPECT_NE(again.Info(), ctx.Info());
}

}  // namespace
}  // namespace velmora::net
