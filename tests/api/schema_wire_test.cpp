// The wire form of the schema's conventions that the command line relies on
// byte for byte. (That every RPC of the schema has a call description and
// every service a stub reaching it is checked in stubs_test.cpp, from the
// descriptor pool.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "velmora/v1/access_policy.pb.h"
#include "velmora/v1/apikey.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Bytes from hex pairs separated by spaces: "A2 06 10".
std::string Hex(const std::string& text) {
  std::string out;
  // Steps three characters at a time, two digits and a separator that is never looked at: "A2 06
  // 10" has 8 characters, so i takes 0, 3 and 6, and the last pair needs no trailing space. A pair
  // that does not start with a hex digit makes std::stoi throw.
  for (size_t i = 0; i + 2 <= text.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The length is passed because the last byte is zero: built from the literal alone, the string
// would stop there and hold 15 bytes. Its 16 bytes are the length 10 (hex) in the encodings
// expected below.
const std::string kUuid("\x12\x3e\x45\x67\xe8\x9b\x12\xd3\xa4\x56\x42\x66\x14\x17\x40\x00", 16);

const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Builds a message from its schema name, so a table of names can drive the tests without naming
// each C++ type. The caller owns the result. A name the generated pool does not know gives null,
// which the tests assert on before use.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* d = Pool()->FindMessageTypeByName("velmora.v1." + name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Unset, the identifier is not on the wire at all; set, even to no bytes, it is.
TEST(SchemaWire, ClientChosenIdentifierIsOptionalBytesAtItsNumber) {
  struct Case {
    const char* message;
    const char* field;
    std::string tag;
  };
  // A tag is the field number times eight plus the wire type, as a varint with the low seven bits
  // first: 100 * 8 + 2 = 802 gives A2 06, and 1 * 8 + 2 = 10 gives 0A.
  const std::string k100 = Hex("A2 06");  // field 100, length-delimited
  const std::string k1 = Hex("0A");       // field 1, length-delimited
  const Case cases[] = {
      {"CreateRetrieveMemoryLogPolicyRequest", "policy_id", k100},
      {"CreateApiKeyRequest", "api_key_id", k100},
      {"CreateDecisionModelRequest", "decision_model_id", k100},
      {"CreateEmbedderRequest", "embedder_id", k100},
      {"CreateExtensionRequest", "extension_id", k100},
      {"CreateLLMRequest", "llm_id", k100},
      {"CreateMemoryRequest", "memory_id", k100},
      {"CreateRerankerRequest", "reranker_id", k100},
      {"CreateServiceIdentityRequest", "service_identity_id", k100},
      {"CreateSpaceRequest", "space_id", k100},
      {"CreateUserRequest", "user_id", k100},
      {"CreateUserEnrollmentRequest", "enrollment_id", k100},
      {"CreateAuthorizationGrantRequest", "grant_id", k1},
      {"AssignRoleRequest", "role_assignment_id", k1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto msg = NewMessage(c.message);
    ASSERT_NE(msg, nullptr);
    const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_BYTES);
    // Presence is what lets the empty value set below reach the wire; a field without it is left
    // out when it equals its default.
    EXPECT_TRUE(f->has_presence());
    EXPECT_EQ(msg->SerializeAsString(), "");
    msg->GetReflection()->SetString(msg.get(), f, "");
    EXPECT_EQ(msg->SerializeAsString(), c.tag + Hex("00"));
    // Replaces the empty value, so the field still appears once, now with length 16.
    msg->GetReflection()->SetString(msg.get(), f, kUuid);
    EXPECT_EQ(msg->SerializeAsString(), c.tag + Hex("10") + kUuid);
  }

  // The ID is set first but comes out last, since fields are written in number order: B0 04 is 70
  // * 8 + 0 = 560, field 70 as a varint. The explicit false is still sent, as 00.
  velmora::v1::CreateMemoryRequest create;
  create.set_memory_id(kUuid);
  create.set_extract_page_images(false);
  EXPECT_EQ(create.SerializeAsString(), Hex("B0 04 00 A2 06 10") + kUuid);
}

// An empty replace_labels is a present member of the oneof: it clears the labels.
TEST(SchemaWire, EmptyReplaceLabelsIsSentAndExcludesMergeLabels) {
  struct Case {
    const char* message;
    std::string replace_tag;
    std::string merge_tag;
  };
  // The same tag arithmetic applies: 7A is 15 * 8 + 2 = 122, and field 16 is the first to need two
  // bytes, 16 * 8 + 2 = 130 or 82 01.
  const Case cases[] = {
      {"UpdateApiKeyRequest", Hex("12"), Hex("22")},
      {"UpdateDecisionModelRequest", Hex("5A"), Hex("62")},
      {"UpdateEmbedderRequest", Hex("72"), Hex("7A")},
      {"UpdateLLMRequest", Hex("7A"), Hex("82 01")},
      {"UpdateRerankerRequest", Hex("5A"), Hex("62")},
      {"UpdateServiceIdentityRequest", Hex("22"), Hex("2A")},
      {"UpdateSpaceRequest", Hex("1A"), Hex("2A")},
      {"UpdateUserRequest", Hex("2A"), Hex("32")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto msg = NewMessage(c.message);
    ASSERT_NE(msg, nullptr);
    const Descriptor* d = msg->GetDescriptor();
    const FieldDescriptor* replace = d->FindFieldByName("replace_labels");
    const FieldDescriptor* merge = d->FindFieldByName("merge_labels");
    ASSERT_NE(replace, nullptr);
    ASSERT_NE(merge, nullptr);
    // Checked before the comparison below, where two fields outside a oneof would both give null
    // and compare equal. The real_ form ignores the synthetic oneof of a proto3 optional field.
    ASSERT_NE(replace->real_containing_oneof(), nullptr);
    EXPECT_EQ(replace->real_containing_oneof()->name(), "label_update_strategy");
    EXPECT_EQ(merge->real_containing_oneof(), replace->real_containing_oneof());
    EXPECT_EQ(msg->SerializeAsString(), "");
    msg->GetReflection()->MutableMessage(msg.get(), replace);
    EXPECT_EQ(msg->SerializeAsString(), c.replace_tag + Hex("00"));
    // Choosing merge_labels drops the replace_labels set above, so its tag alone remains.
    msg->GetReflection()->MutableMessage(msg.get(), merge);
    EXPECT_EQ(msg->SerializeAsString(), c.merge_tag + Hex("00"));
  }

  velmora::v1::UpdateApiKeyRequest update;
  update.set_api_key_id(kUuid);
  update.mutable_replace_labels();
  update.set_status(velmora::v1::INACTIVE);
  // After the ID come 12 00, the empty replace_labels, and 18 02, field 3 as a varint with the
  // value of INACTIVE.
  EXPECT_EQ(update.SerializeAsString(), Hex("0A 10") + kUuid + Hex("12 00 18 02"));
}

// The instance is named by a present, empty message; other targets by their ID.
TEST(SchemaWire, AuthorizationTargets) {
  velmora::v1::CheckAuthorizationsRequest check;
  auto* c = check.add_checks();
  c->set_operation(velmora::v1::ACCESS_POLICY_OPERATION_CREATE_SPACE);
  c->mutable_target()->mutable_instance();
  // The outer length 07 covers 08 AD 02, the operation 45 + 2 * 128 = 301, and 12 02 0A 00, a
  // two-byte target holding the empty instance.
  EXPECT_EQ(check.SerializeAsString(), Hex("0A 07 08 AD 02 12 02 0A 00"));

  velmora::v1::AccessPolicyTarget space;
  space.set_space_id(kUuid);
  EXPECT_EQ(space.SerializeAsString(), Hex("22 10") + kUuid);

  velmora::v1::GrantAudience everyone;
  everyone.mutable_all_authenticated();
  EXPECT_EQ(everyone.SerializeAsString(), Hex("12 00"));
}

}  // namespace
}  // namespace velmora::api
