// The compiled-in API schema: every file with its imports, services and type
// counts, the totals over all of them, and the wire form of the conventions
// that the command line relies on byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Bytes from hex pairs separated by spaces: "A2 06 10".
std::string Hex(const std::string& text) {
  std::string out;
  // Steps over two digits and one space at a time; the bound lets the last pair stand without a
  // space after it. For "A2 06", of size 5, i takes 0 and 3 and then stops. The spaces are
  // required: "A206" would give only the first byte.
  for (size_t i = 0; i + 2 <= text.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The length is given because the last byte is zero; without it the string would end there and
// hold 15 bytes instead of 16.
const std::string kUuid("\x12\x3e\x45\x67\xe8\x9b\x12\xd3\xa4\x56\x42\x66\x14\x17\x40\x00", 16);

// Holds the descriptors of the generated code linked into the program; look-ups by name rely on
// the schema being registered before the tests run.
const DescriptorPool* Pool() { return DescriptorPool::generated_pool(); }

// Takes the name without its package and returns null when the schema has no such message. The
// prototype stays with the factory, while the new empty message belongs to the caller.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* d = Pool()->FindMessageTypeByName("velmora.v1." + name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

struct FileShape {
  const char* name;
  // In the order of the file's import lines, since the comparison is between whole vectors;
  // reordering imports in the schema fails the test.
  std::vector<std::string> imports;
  int services;
  int rpcs;
  int messages;  // nested included, map entries excluded
  int map_entries;
  int enums;  // nested included
};

// These strings are built at start-up and copied into kFiles, so they have to stay above that
// table.
const std::string kFieldBehavior = "google/api/field_behavior.proto";
const std::string kEmpty = "google/protobuf/empty.proto";
const std::string kTimestamp = "google/protobuf/timestamp.proto";
const std::string kStruct = "google/protobuf/struct.proto";
const std::string kStatus = "google/rpc/status.proto";
const std::string kAccessPolicy = "velmora/v1/access_policy.proto";
const std::string kApiKey = "velmora/v1/apikey.proto";
const std::string kBackgroundJob = "velmora/v1/background_job.proto";
const std::string kCommon = "velmora/v1/common.proto";
const std::string kCredentials = "velmora/v1/credentials.proto";

// clang-format off
const FileShape kFiles[] = {
    {"velmora/v1/access_policy.proto", {kFieldBehavior, kEmpty, kTimestamp}, 1, 9, 21, 0, 4},
    {"velmora/v1/admin.proto", {kFieldBehavior, kTimestamp, kBackgroundJob, kCommon}, 1, 8, 21, 6, 1},
    {"velmora/v1/apikey.proto",
     {kFieldBehavior, kTimestamp, kEmpty, kAccessPolicy, kCommon}, 1, 5, 10, 2, 4},
    {"velmora/v1/background_job.proto", {kTimestamp}, 0, 0, 3, 0, 2},
    {"velmora/v1/common.proto", {}, 0, 0, 8, 2, 8},
    {"velmora/v1/credentials.proto", {}, 0, 0, 4, 2, 1},
    {"velmora/v1/decision_model.proto",
     {kEmpty, kFieldBehavior, kStruct, kTimestamp, kCommon, kCredentials}, 1, 6, 30, 10, 9},
    {"velmora/v1/embedder.proto", {kEmpty, kTimestamp, kCommon, kCredentials}, 1, 5, 7, 3, 1},
    {"velmora/v1/extension.proto", {kEmpty, kTimestamp, kCommon}, 1, 5, 9, 0, 0},
    {"velmora/v1/llm.proto", {kEmpty, kTimestamp, kStruct, kCommon, kCredentials}, 1, 5, 10, 3, 1},
    {"velmora/v1/memory.proto",
     {kTimestamp, kEmpty, kStruct, kStatus, kCommon, kBackgroundJob}, 1, 12, 43, 1, 3},
    {"velmora/v1/ocr.proto", {kFieldBehavior, kStatus}, 1, 1, 10, 0, 2},
    {"velmora/v1/ping.proto", {kFieldBehavior, kTimestamp}, 1, 2, 10, 4, 3},
    {"velmora/v1/reranker.proto", {kEmpty, kTimestamp, kCommon, kCredentials}, 1, 5, 7, 3, 0},
    {"velmora/v1/service_identity.proto",
     {kCommon, kFieldBehavior, kEmpty, kTimestamp}, 1, 6, 10, 4, 0},
    {"velmora/v1/space.proto", {kFieldBehavior, kEmpty, kTimestamp, kCommon}, 1, 6, 12, 4, 0},
    {"velmora/v1/system.proto", {kFieldBehavior, kTimestamp}, 1, 1, 2, 1, 0},
    {"velmora/v1/user.proto",
     {kCommon, kApiKey, kFieldBehavior, kEmpty, kTimestamp}, 1, 11, 23, 4, 1},
};
// clang-format on

struct Counts {
  int services = 0;
  // Equals the sum of the four stream kinds below, as CountFile adds each method here and to
  // exactly one of them.
  int rpcs = 0;
  int unary = 0;
  int server_stream = 0;
  int client_stream = 0;
  int bidi_stream = 0;
  int messages = 0;
  int map_entries = 0;
  int enums = 0;
};

// Protobuf turns each map field into a hidden nested message marked as a map entry, which is
// counted apart from the messages someone wrote. A message with one map field and one nested
// message adds 2 to messages and 1 to map_entries.
void CountMessage(const Descriptor* d, Counts& c) {
  if (d->options().map_entry()) {
    ++c.map_entries;
  } else {
    ++c.messages;
  }
  // Counts only the enums declared directly in this message; the recursion below adds those of
  // deeper ones.
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountMessage(d->nested_type(i), c);
}

Counts CountFile(const FileDescriptor* f) {
  Counts c;
  c.services = f->service_count();
  // Assigned before the messages are walked, because CountMessage adds nested enums to the same
  // counter and a later assignment would wipe them out.
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) CountMessage(f->message_type(i), c);
  for (int i = 0; i < f->service_count(); ++i) {
    const auto* s = f->service(i);
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      ++c.rpcs;
      // Tested first, as a method streaming both ways would also satisfy either of the
      // single-direction tests.
      if (m->client_streaming() && m->server_streaming()) {
        ++c.bidi_stream;
      } else if (m->server_streaming()) {
        ++c.server_stream;
      } else if (m->client_streaming()) {
        ++c.client_stream;
      } else {
        ++c.unary;
      }
    }
  }
  return c;
}

TEST(SchemaTotals, EachFileHasItsImportsServicesAndTypes) {
  for (const FileShape& want : kFiles) {
    SCOPED_TRACE(want.name);
    const FileDescriptor* f = Pool()->FindFileByName(want.name);
    // Ends the whole test when a file is absent, since everything after it reads through the
    // pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "velmora.v1");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    const Counts got = CountFile(f);
    EXPECT_EQ(got.services, want.services);
    EXPECT_EQ(got.rpcs, want.rpcs);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.map_entries, want.map_entries);
    EXPECT_EQ(got.enums, want.enums);
  }
}

TEST(SchemaTotals, WholeSchemaAddsUp) {
  Counts all;
  // Full names of the streaming methods, gathered in the order of kFiles and then in declaration
  // order; the expected list below relies on both.
  std::vector<std::string> streams;
  for (const FileShape& file : kFiles) {
    const FileDescriptor* f = Pool()->FindFileByName(file.name);
    ASSERT_NE(f, nullptr) << file.name;
    const Counts c = CountFile(f);
    all.services += c.services;
    all.rpcs += c.rpcs;
    all.unary += c.unary;
    all.server_stream += c.server_stream;
    all.client_stream += c.client_stream;
    all.bidi_stream += c.bidi_stream;
    all.messages += c.messages;
    all.map_entries += c.map_entries;
    all.enums += c.enums;
    for (int i = 0; i < f->service_count(); ++i) {
      for (int j = 0; j < f->service(i)->method_count(); ++j) {
        const auto* m = f->service(i)->method(j);
        if (m->client_streaming() || m->server_streaming()) streams.push_back(m->full_name());
      }
    }
  }
  // The totals are written out rather than summed from kFiles, so a schema change needs an update
  // both in its row and here. They also agree with each other: 84 + 2 + 1 + 0 = 87 methods.
  EXPECT_EQ(all.services, 15);
  EXPECT_EQ(all.rpcs, 87);
  EXPECT_EQ(all.unary, 84);
  EXPECT_EQ(all.server_stream, 2);
  EXPECT_EQ(all.bidi_stream, 1);
  EXPECT_EQ(all.client_stream, 0);
  EXPECT_EQ(all.messages, 240);
  EXPECT_EQ(all.map_entries, 49);
  EXPECT_EQ(all.enums, 40);
  EXPECT_EQ(streams, (std::vector<std::string>{"velmora.v1.MemoryService.GetMemoryContent",
                                               "velmora.v1.MemoryService.RetrieveMemory",
                                               "velmora.v1.PingService.Ping"}));
}

// Unset, the identifier is not on the wire at all; set, even to no bytes, it is.
TEST(SchemaWire, ClientChosenIdentifierIsOptionalBytesAtItsNumber) {
  struct Case {
    const char* message;
    const char* field;
    std::string tag;
  };
  // A tag is the field number times 8 plus the wire type, here 100 * 8 + 2 = 802. As a varint the
  // low seven bits, 34, go first with the continuation bit set (A2), then 802 >> 7 = 6 (06).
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
    // Presence is what separates an unset identifier from one set to no bytes; a plain proto3
    // bytes field would drop the empty value when encoded.
    EXPECT_TRUE(f->has_presence());
    EXPECT_EQ(msg->SerializeAsString(), "");
    msg->GetReflection()->SetString(msg.get(), f, "");
    // The tag followed by a length of zero: the field is sent although it carries nothing.
    EXPECT_EQ(msg->SerializeAsString(), c.tag + Hex("00"));
    msg->GetReflection()->SetString(msg.get(), f, kUuid);
    // The second value replaces the first, and 10 is the length of 16 bytes in hex.
    EXPECT_EQ(msg->SerializeAsString(), c.tag + Hex("10") + kUuid);
  }

  velmora::v1::CreateMemoryRequest create;
  create.set_memory_id(kUuid);
  create.set_extract_page_images(false);
  // The flag comes first although it is set last, as fields are written in order of their numbers:
  // B0 04 is 560 = 70 * 8 + 0, field 70 as a varint, and A2 06 is field 100. The 00 shows that an
  // explicit false is sent, not dropped.
  EXPECT_EQ(create.SerializeAsString(), Hex("B0 04 00 A2 06 10") + kUuid);
}

// An empty replace_labels is a present member of the oneof: it clears the labels.
TEST(SchemaWire, EmptyReplaceLabelsIsSentAndExcludesMergeLabels) {
  struct Case {
    const char* message;
    std::string replace_tag;
    std::string merge_tag;
  };
  // Each tag is the field number times 8 plus 2, so 12 is field 2 and 22 is field 4. The merge
  // field of UpdateLLMRequest has number 16, giving 130, which no longer fits in seven bits and
  // takes the two bytes 82 01.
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
    // This accessor ignores the artificial oneofs that proto3 makes for optional fields, so a
    // non-null result means a oneof written in the schema.
    ASSERT_NE(replace->real_containing_oneof(), nullptr);
    EXPECT_EQ(replace->real_containing_oneof()->name(), "label_update_strategy");
    EXPECT_EQ(merge->real_containing_oneof(), replace->real_containing_oneof());
    EXPECT_EQ(msg->SerializeAsString(), "");
    // Asking for the mutable submessage is enough to make it present; nothing is put in it.
    msg->GetReflection()->MutableMessage(msg.get(), replace);
    EXPECT_EQ(msg->SerializeAsString(), c.replace_tag + Hex("00"));
    msg->GetReflection()->MutableMessage(msg.get(), merge);
    // Only the merge tag remains: choosing one member of a oneof clears the other, so the earlier
    // replace_labels is gone.
    EXPECT_EQ(msg->SerializeAsString(), c.merge_tag + Hex("00"));
  }

  velmora::v1::UpdateApiKeyRequest update;
  update.set_api_key_id(kUuid);
  update.mutable_replace_labels();
  update.set_status(velmora::v1::INACTIVE);
  // Reads as field 1 with the 16 bytes of the ID, field 2 present with length 0, and field 3 as
  // the varint 2 for INACTIVE.
  EXPECT_EQ(update.SerializeAsString(), Hex("0A 10") + kUuid + Hex("12 00 18 02"));
}

// The instance is named by a present, empty message; other targets by their ID.
TEST(SchemaWire, AuthorizationTargets) {
  velmora::v1::CheckAuthorizationsRequest check;
  auto* c = check.add_checks();
  c->set_operation(velmora::v1::ACCESS_POLICY_OPERATION_CREATE_SPACE);
  c->mutable_target()->mutable_instance();
  // The outer 0A 07 wraps one check of seven bytes. Of these, 08 AD 02 is the operation, 45 + 2 *
  // 128 = 301, and 12 02 opens a target of two bytes, whose 0A 00 is the empty instance message.
  // Without the mutable_instance call the target would be empty and name nothing.
  EXPECT_EQ(check.SerializeAsString(), Hex("0A 07 08 AD 02 12 02 0A 00"));

  velmora::v1::AccessPolicyTarget space;
  space.set_space_id(kUuid);
  // The ID is sent as its 16 raw bytes in field 4, with no text form or wrapper message.
  EXPECT_EQ(space.SerializeAsString(), Hex("22 10") + kUuid);

  velmora::v1::GrantAudience everyone;
  everyone.mutable_all_authenticated();
  // An empty message in field 2 carries the whole meaning by being present, so dropping it as
  // empty would lose the audience.
  EXPECT_EQ(everyone.SerializeAsString(), Hex("12 00"));
}

}  // namespace
}  // namespace velmora::api
