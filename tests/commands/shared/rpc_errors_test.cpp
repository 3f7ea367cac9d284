#include "commands/shared/rpc_errors.h"

#include <gtest/gtest.h>

#include "net/rpc_client.h"

namespace velmora::commands::shared {
namespace {

// Runs one failing call through InvokeWorded and returns its error line.
std::string worded(const Error& failure) {
  int calls = 0;
  auto r = InvokeWorded(
      net::Context::Background(),
      [&](const net::Context&) -> Result<int> {
        ++calls;
        return Fail(failure);
      },
      {{net::CodeNotFound, [](const RPCFailure&) { return std::string("thing not found: x"); }},
       {net::CodeInvalidArgument,
        [](const RPCFailure& f) { return "invalid request: " + f.msg; }}});
  EXPECT_EQ(calls, 1);
  return r ? "ok" : r.error().message();
}

TEST(InvokeWorded, NamedCodesTheServerMessageAndLocalErrors) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {net::NewCallError(net::CodeNotFound, "no such row"), "thing not found: x"},
      {net::NewCallError(net::CodeInvalidArgument, "  bad\x1b[31m "),
       "invalid request: bad\\x1b[31m"},
      {net::NewCallError(net::CodePermissionDenied, "denied by policy"), "denied by policy"},
      {net::NewCallError(net::CodeUnavailable, ""), "unavailable"},
      // Rate limiting is not retried and reads like any other code.
      {net::NewCallError(net::CodeResourceExhausted, "slow down"), "slow down"},
      {Error("no connection to the server"), "unexpected error: no connection to the server"},
  };
  for (const auto& [failure, want] : cases) EXPECT_EQ(worded(failure), want) << failure.message();
}

TEST(InvokeWorded, PassesTheReplyThrough) {
  auto r = InvokeWorded(net::Context::Background(),
                        [](const net::Context&) -> Result<int> { return 7; }, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace velmora::commands::shared
