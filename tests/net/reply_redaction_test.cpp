// The secrets of a call are removed from every string of its reply before any
// command sees it: nested messages, lists, map keys and values alike.
#include <string>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "net/rpc_client.h"

namespace velmora::net {
namespace {

TEST(RedactReply, EveryStringOfTheReply) {
  const std::string key = "sk-\"q\x01tail-long";
  google::protobuf::Struct reply;
  auto& fields = *reply.mutable_fields();
  fields["name"].set_string_value("key " + key + " echoed");
  fields[key].set_string_value(R"(json sk-\"q\u0001tail-long)");
  auto* list = fields["list"].mutable_list_value();
  list->add_values()->set_string_value("%q \"sk-\\\"q\\x01tail-long\"");
  (*list->add_values()->mutable_struct_value()->mutable_fields())["deep"].set_string_value(key);
  fields["plain"].set_string_value("nothing secret");
  fields["number"].set_number_value(3);

  RedactReply(&reply, {"", key});

  const auto& got = reply.fields();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.at("name").string_value(), "key [REDACTED] echoed");
  ASSERT_TRUE(got.contains("[REDACTED]"));
  EXPECT_EQ(got.at("[REDACTED]").string_value(), "json [REDACTED]");
  const auto& values = got.at("list").list_value().values();
  EXPECT_EQ(values[0].string_value(), "%q \"[REDACTED]\"");
  EXPECT_EQ(values[1].struct_value().fields().at("deep").string_value(), "[REDACTED]");
  EXPECT_EQ(got.at("plain").string_value(), "nothing secret");
  EXPECT_EQ(got.at("number").number_value(), 3);

  // No secret to look for: the reply stays as it came.
  google::protobuf::Struct same = reply;
  RedactReply(&same, {});
  RedactReply(&same, {""});
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(same, reply));
}

}  // namespace
}  // namespace velmora::net
