/*
 * Runs InvokeKeyed with small lambdas in place of a real call and looks at two things: which
 * replies it turns into errors, and which x-api-key header the lambda finds in its context. The
 * first test walks a table of rule, reply and expected error text. The second makes three calls
 * that share one captured string, which is read after each of them.
 */
#include "net/keyed_call.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <string>

#include "net/call.h"
#include "net/context.h"

namespace velmora::net {
namespace {

using google::protobuf::Struct;

// A reply: none, one with nothing in it, or one with a field.
enum class Reply { kNone, kNoFields, kField };

// A null pointer inside a successful Result stands for no reply, which keeps it apart from a call
// that failed.
Result<std::unique_ptr<Struct>> answer(Reply r) {
  if (r == Reply::kNone) return std::unique_ptr<Struct>();
  auto s = std::make_unique<Struct>();
  if (r == Reply::kField) (*s->mutable_fields())["a"].set_bool_value(true);
  return s;
}

TEST(InvokeKeyed, EmptyRepliesFailAsTheCallSays) {
  struct Case {
    EmptyReply rule;
    Reply reply;
    // With "" here the error text is built from Options::Operation, as in "get thing returned an
    // empty response".
    const char* empty_text;
    const char* failure;  // "" when the reply passes
  };
  const Case cases[] = {
      {EmptyReply::kAllowed, Reply::kNone, "", ""},
      {EmptyReply::kAllowed, Reply::kNoFields, "", ""},
      {EmptyReply::kMissing, Reply::kNone, "", "get thing returned an empty response"},
      {EmptyReply::kMissing, Reply::kNoFields, "", ""},
      {EmptyReply::kMissing, Reply::kNone, "no thing came back", "no thing came back"},
      {EmptyReply::kNoFields, Reply::kNone, "", "get thing returned an empty response"},
      {EmptyReply::kNoFields, Reply::kNoFields, "", "get thing returned an empty response"},
      {EmptyReply::kNoFields, Reply::kField, "", ""},
  };
  for (const Case& c : cases) {
    auto r = InvokeKeyed(
        Context(), {.empty = c.rule, .empty_text = c.empty_text},
        [&](const Context&) { return answer(c.reply); }, Options{.Operation = "get thing"});
    const std::string want = c.failure;
    // A reply that passes is mapped to "", so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), want)
        << static_cast<int>(c.rule) << "/" << static_cast<int>(c.reply);
  }
}

TEST(InvokeKeyed, AttachesTheKeyOnlyWhenGiven) {
  // Matches none of the expected values, so a lambda that never ran would fail the first check.
  std::string seen = "unset";
  auto call = [&](const Context& c) -> Result<int> {
    seen = c.Info() != nullptr ? c.Info()->requestHeaders.Get("x-api-key") : "";
    return 1;
  };
  ASSERT_TRUE(InvokeKeyed(Context(), {.api_key = "k1"}, call, Options{}));
  EXPECT_EQ(seen, "k1");
  // Without a key the context's own header, if any, goes out unchanged.
  const Context keyed = WithAPIKeyHeader(Context(), "k0");
  ASSERT_TRUE(InvokeKeyed(keyed, {}, call, Options{}));
  EXPECT_EQ(seen, "k0");
  ASSERT_TRUE(InvokeKeyed(Context(), {}, call, Options{}));
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace velmora::net
