// The secrets of a call are removed from every string of its reply before any
// command sees it: nested messages, lists, map keys and values alike.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "net/rpc_client.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/space.pb.h"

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

// The reply is read where it lies: only the strings that hold a secret
// change, however deep they are nested; every other string keeps its bytes
// and its storage, and a record's metadata stays the map it was.
TEST(RedactReply, OnlyStringsThatHoldASecretChange) {
  const std::string key = "sk-\"q\x01tail-long";
  v1::ListMemoriesResponse reply;
  for (int i = 0; i < 3; ++i) {
    v1::Memory* m = reply.add_memories();
    m->set_content_type("text/plain; charset=utf-8");
    (*m->mutable_metadata()->mutable_fields())["filename"].set_string_value(
        "notes/meeting-" + std::to_string(i) + ".md");
    m->mutable_processing_history()->mutable_latest_job()->set_last_error("disk full, retrying");
  }
  // In a nested message, in JSON's spelling.
  reply.mutable_memories(1)->mutable_processing_history()->mutable_latest_job()->set_last_error(
      R"(provider said: {"key": "sk-\"q\u0001tail-long"})");
  // Deep in a record's metadata, and as one of its keys.
  auto& fields = *reply.mutable_memories(2)->mutable_metadata()->mutable_fields();
  fields["echo"].mutable_list_value()->add_values()->set_string_value("was " + key);
  fields[key].set_number_value(1);

  // The strings without a secret, found anew after the redaction.
  std::vector<std::function<const std::string&()>> untouched;
  for (int i = 0; i < 3; ++i) {
    untouched.push_back(
        [&reply, i]() -> const std::string& { return reply.memories(i).content_type(); });
    untouched.push_back([&reply, i]() -> const std::string& {
      return reply.memories(i).metadata().fields().at("filename").string_value();
    });
  }
  untouched.push_back([&reply]() -> const std::string& {
    return reply.memories(0).processing_history().latest_job().last_error();
  });
  std::vector<std::pair<const std::string*, std::string>> before;
  for (const auto& s : untouched) before.emplace_back(&s(), s());

  RedactReply(&reply, {key});

  for (size_t i = 0; i < untouched.size(); ++i) {
    EXPECT_EQ(&untouched[i](), before[i].first) << i;
    EXPECT_EQ(untouched[i](), before[i].second) << i;
  }
  EXPECT_EQ(reply.memories(1).processing_history().latest_job().last_error(),
            R"(provider said: {"key": "[REDACTED]"})");
  const auto& got = reply.memories(2).metadata().fields();
  EXPECT_EQ(got.at("echo").list_value().values(0).string_value(), "was [REDACTED]");
  EXPECT_FALSE(got.contains(key));
  ASSERT_TRUE(got.contains("[REDACTED]"));
  EXPECT_EQ(got.at("[REDACTED]").number_value(), 1);
  EXPECT_EQ(got.size(), 3u);

  // A map of strings other than a record's metadata, keys and values alike.
  v1::Space space;
  (*space.mutable_labels())["team"] = "search";
  (*space.mutable_labels())["token"] = key;
  (*space.mutable_labels())[key] = "x";
  space.set_name("plain name");
  RedactReply(&space, {key});
  EXPECT_EQ(space.name(), "plain name");
  EXPECT_EQ(space.labels().size(), 3u);
  EXPECT_EQ(space.labels().at("team"), "search");
  EXPECT_EQ(space.labels().at("token"), "[REDACTED]");
  EXPECT_EQ(space.labels().at("[REDACTED]"), "x");
}

}  // namespace
}  // namespace velmora::net
