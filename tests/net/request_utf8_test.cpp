// A request string that is not UTF-8 is found wherever it stands, before the
// request is encoded: Protocol Buffers strings carry only UTF-8, and the
// library would otherwise print its own complaint and send the bytes anyway.
#include <optional>
#include <string>

#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "net/rpc_client.h"

namespace velmora::net {
namespace {

const std::string kLatin1 = "caf\xe9";

TEST(FindInvalidUTF8, EveryStringOfTheRequestNoBytesField) {
  google::protobuf::Struct valid;
  (*valid.mutable_fields())["name"].set_string_value("caf\xc3\xa9 \xe2\x80\xae ok");
  EXPECT_EQ(FindInvalidUTF8(valid), std::nullopt);

  struct Case {
    const char* where;
    google::protobuf::Struct msg;
    std::string path;
  };
  Case cases[3];
  cases[0].where = "map value";
  (*cases[0].msg.mutable_fields())["filename"].set_string_value(kLatin1);
  cases[0].path = "fields.value.string_value";
  cases[1].where = "map key";
  (*cases[1].msg.mutable_fields())[kLatin1].set_number_value(1);
  cases[1].path = "fields.key";
  cases[2].where = "deep in a list";
  auto* list = (*cases[2].msg.mutable_fields())["l"].mutable_list_value();
  list->add_values()->set_string_value("fine");
  (*list->add_values()->mutable_struct_value()->mutable_fields())["k"].set_string_value(kLatin1);
  cases[2].path = "fields.value.list_value.values.struct_value.fields.value.string_value";
  for (const auto& c : cases) {
    auto bad = FindInvalidUTF8(c.msg);
    ASSERT_TRUE(bad) << c.where;
    EXPECT_EQ(bad->path, c.path) << c.where;
    EXPECT_EQ(bad->text, kLatin1) << c.where;
  }

  // A repeated string field, and the error the call fails with.
  google::protobuf::FieldMask mask;
  mask.add_paths("ok");
  mask.add_paths(kLatin1);
  auto bad = FindInvalidUTF8(mask);
  ASSERT_TRUE(bad);
  EXPECT_EQ(InvalidUTF8Error(*bad).message(), "invalid UTF-8 in request field paths: \"caf\\xe9\"");

  // Bytes fields carry any bytes.
  google::protobuf::BytesValue content;
  content.set_value("\xff\xfe" + kLatin1);
  EXPECT_EQ(FindInvalidUTF8(content), std::nullopt);
}

}  // namespace
}  // namespace velmora::net
