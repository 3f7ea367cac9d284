/*
 * Tests how a failed call becomes the line a user reads, and which failures leave it open whether
 * the server did the work. worded sends one failing call through CallWith with a given CallWording
 * and returns the error text. CallWording is consulted by status code first, then for other codes,
 * and last for errors without a status. OutcomeUnknown is tested on its own, over the whole range
 * of codes.
 */
#include "commands/shared/rpc_errors.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/session.h"
#include "commands/shared/call.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {
namespace {

// CallWith hands its client on to the callback, so an empty type is enough when the callback makes
// no use of it.
struct NoClient {};

// Sends one failing call through the seam with wording and returns its
// error line.
std::string worded(const Error& failure, CallWording wording) {
  int calls = 0;
  NoClient client;
  auto r = CallWith(
      ResolvedSettings{}, net::Context::Background(),
      CallSpec{.key = KeyUse::kNone, .wording = std::move(wording)}, client,
      [&](NoClient&, const net::Context&, const int&) -> Result<int> {
        ++calls;
        return Fail(failure);
      },
      0);
  // One call per failure proves that nothing is retried, whichever status the table holds.
  EXPECT_EQ(calls, 1);
  return r ? "ok" : r.error().message();
}

// Names two codes. The second uses f.msg, which is trimmed and has control characters written out,
// so a raw escape reaches the terminal as the text \x1b.
const CallWording kWording{
    .codes = {
        {net::CodeNotFound, [](const RPCFailure&) { return std::string("thing not found: x"); }},
        {net::CodeInvalidArgument,
         [](const RPCFailure& f) { return "invalid request: " + f.msg; }}}};

TEST(CallWording, NamedCodesTheServerMessageAndLocalErrors) {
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
  // A code that kWording does not name shows the server's message, or the name of the code when
  // the message is empty.
  for (const auto& [failure, want] : cases) {
    EXPECT_EQ(worded(failure, kWording), want) << failure.message();
  }
}

TEST(CallWording, OtherCodesAndLocalErrorsAsTheFamilySays) {
  // f.sent is the raw message, in contrast to f.msg. An empty unexpected drops the "unexpected
  // error: " prefix from errors without a status.
  CallWording own{.others = [](const RPCFailure& f) { return "[" + f.sent + "]"; },
                  .unexpected = ""};
  const std::vector<std::pair<Error, std::string>> cases = {
      // The message as sent: neither trimmed nor replaced by the code name.
      {net::NewCallError(net::CodeInternal, " boom "), "[ boom ]"},
      {net::NewCallError(net::CodeUnavailable, ""), "[]"},
      {Error("no connection to the server"), "no connection to the server"},
  };
  for (const auto& [failure, want] : cases) EXPECT_EQ(worded(failure, own), want);
}

TEST(OutcomeUnknown, StatusesThatSayNothingOfTheOutcome) {
  // Relies on the codes being consecutive integers. OK lies outside the range, as it is not a
  // failure.
  for (int code = net::CodeCanceled; code <= net::CodeUnauthenticated; ++code) {
    // After these codes the work may or may not have been done. The remaining ones count as a
    // definite answer that it was not.
    const bool unknown = code == net::CodeCanceled || code == net::CodeUnknown ||
                         code == net::CodeDeadlineExceeded || code == net::CodeInternal ||
                         code == net::CodeUnavailable || code == net::CodeDataLoss;
    EXPECT_EQ(OutcomeUnknown(net::NewCallError(code, "x")), unknown) << net::CodeName(code);
  }
  // Without a status nothing is known either, also under a wrapping error.
  EXPECT_TRUE(OutcomeUnknown(Error("dial failed")));
  // The status is found beneath the wrapping text, so a wrapped not-found still counts as a known
  // outcome.
  EXPECT_FALSE(
      OutcomeUnknown(Error::Wrap("create user", net::NewCallError(net::CodeNotFound, ""))));
}

TEST(CallWording, PassesTheReplyThrough) {
  NoClient client;
  // With a default CallWording a success comes back unchanged, since wording applies to failures.
  auto r = CallWith(
      ResolvedSettings{}, net::Context::Background(),
      CallSpec{.key = KeyUse::kNone, .wording = CallWording{}}, client,
      [](NoClient&, const net::Context&, const int&) -> Result<int> { return 7; }, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace velmora::commands::shared
