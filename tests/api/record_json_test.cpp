// JSON rendering of server records: the worked examples, the edge cases of the
// rewrite, and the direct rendering checked against the tree rewrite.
#include "api/record_json.h"
#include "api/support/record_json_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "velmora/v1/extension.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::api {
namespace {

// Checks how server records become JSON, starting from two helpers, one turning snake_case keys
// into camelCase and one turning base64 text into a UUID, and going on to whole messages. Whole
// messages are rendered directly and through a tree, and the two texts must be equal; seeded
// random messages from Fill supply the input, so a failure can be repeated. The last test drives
// the writer that hands its output to a callback, joins the pieces and compares them with the
// direct rendering. It also checks that the callback can end the writing by returning false.
TEST(RecordJSON, KeyConversion) {
  const std::pair<const char*, const char*> cases[] = {
      {"extension_id", "extensionID"},
      {"created_by_id", "createdByID"},
      {"space_ids", "spaceIDs"},
      {"requestor_user_ids", "requestorUserIDs"},
      {"api_key_ids", "apiKeyIDs"},
      {"next_token", "nextToken"},
      {"id", "id"},
      {"ids", "ids"},
      {"user_id", "userID"},
      {"a__b", "aB"},
      {"display_name", "displayName"},
      {"api_key_label_selectors", "apiKeyLabelSelectors"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(snakeToCamelCase(in), want) << in;
}

TEST(RecordJSON, Base64Identifiers) {
  // Six groups of four characters, the last ending in two padding signs, decode to 6 * 3 - 2 = 16
  // bytes, the one size accepted.
  EXPECT_EQ(*convertBase64ToUUID("AAECAwQFBgcICQoLDA0ODw=="),
            "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Twenty characters are well-formed base64 for 15 bytes, so this input passes decoding and is
  // refused for its size.
  EXPECT_EQ(convertBase64ToUUID("AAECAwQFBgcICQoLDA0O").error().message(),
            "invalid UUID size: expected 16 bytes, got 15");
  EXPECT_TRUE(convertBase64ToUUID("not base64!")
                  .error()
                  .message()
                  .starts_with("failed to decode base64: "));
}

TEST(RecordJSON, EmptyRecordIsAnEmptyObject) {
  velmora::v1::Memory m;
  // Unset fields are left out, and an object without members has no line break between its braces.
  EXPECT_EQ(*formatProtoMessageAsJSON(m), "{}");
  EXPECT_EQ(*formatProtoMessageAsJSONViaTree(m), "{}");
}

TEST(RecordJSON, StructKeysAndNonIdentifierBytesStay) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["user_id"].set_string_value("<x>&");
  (*s.mutable_fields())["n"].set_number_value(1.5);
  auto text = formatProtoMessageAsJSON(s);
  EXPECT_EQ(*text, "{\n  \"n\": 1.5,\n  \"user_id\": \"\\u003cx\\u003e\\u0026\"\n}");
}

// Fills every field of a message with values from a seeded source, so that
// the two renderings meet every kind of field the schema has.
void Fill(google::protobuf::Message& m, std::mt19937& rng, int depth) {
  namespace pb = google::protobuf;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // About a quarter of the fields stay unset, to cover omission. Within a oneof, a later member
    // that is set replaces an earlier one.
    if (pick(4) == 0) continue;
    int count = f->is_repeated() ? pick(3) : 1;
    for (int k = 0; k < count; ++k) {
      bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, pick(1000) - 500) : r->SetInt32(&m, f, pick(1000) - 500);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, rng()) : r->SetUInt32(&m, f, rng());
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          // The cast comes before the shift, so the shift is done in 64 bits and yields values up
          // to almost 2^52, well beyond 32 bits.
          rep ? r->AddInt64(&m, f, static_cast<int64_t>(rng()) << 20)
              : r->SetInt64(&m, f, static_cast<int64_t>(rng()) << 20);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, rng()) : r->SetUInt64(&m, f, rng());
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(&m, f, rng() / 7.0) : r->SetDouble(&m, f, rng() / 7.0);
          break;
        case pb::FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(&m, f, rng() / 3.0f) : r->SetFloat(&m, f, rng() / 3.0f);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, pick(2)) : r->SetBool(&m, f, pick(2));
          break;
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          int n = f->enum_type()->value_count();
          // One time in five the number is 99 whatever the enum lists, so that numbers without a
          // name can be met too.
          int v = pick(5) == 0 ? 99 : f->enum_type()->value(pick(n))->number();
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v;
          // Bytes and text fields share one C++ type, so only the schema type tells them apart.
          if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
            // A third of the values are one byte short of a UUID; both renderings must still
            // succeed on them and agree.
            int len = pick(3) == 0 ? 15 : 16;
            for (int b = 0; b < len; ++b) v.push_back(static_cast<char>(rng()));
          } else {
            const char* samples[] = {"plain", "a<b>&c", "tab\there", "ünï", "line\u2028sep"};
            v = samples[pick(5)];
          }
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // Leaves the switch before the submessage is created, so the field stays unset. This
          // ends the recursion for message types that contain themselves.
          if (depth > 3) break;
          const std::string& t = f->message_type()->full_name();
          pb::Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          if (t == "google.protobuf.Timestamp") {
            auto* ts = static_cast<pb::Timestamp*>(sub);
            // Timestamps are set by hand because the general integer cases could give negative
            // nanos or seconds far past the year 9999, which JSON cannot express.
            ts->set_seconds(1700000000 + pick(100000));
            // Gives 0, 1000, 500000000 or 500001000 nanos, so fractions of different lengths are
            // rendered.
            ts->set_nanos(pick(2) * 500000000 + pick(2) * 1000);
          } else if (t == "google.protobuf.Struct" || t == "google.protobuf.Value") {
            pb::Value v;
            (*v.mutable_struct_value()->mutable_fields())["user_id"].set_number_value(pick(9));
            if (t == "google.protobuf.Struct")
              sub->CopyFrom(v.struct_value());
            else
              sub->CopyFrom(v);
          } else if (t != "google.protobuf.Any") {
            // An Any is created but left empty, since random text as its type URL would name no
            // message type.
            Fill(*sub, rng, depth + 1);
          }
          break;
        }
      }
    }
  }
}

TEST(RecordJSON, DirectRenderingMatchesTheTreeRewrite) {
  // One generator runs through both message types, so changing the loop count or Fill also changes
  // the messages that follow.
  std::mt19937 rng(42);
  const google::protobuf::Message* prototypes[] = {
      &velmora::v1::Memory::default_instance(),
      &velmora::v1::Extension::default_instance(),
  };
  for (const auto* proto : prototypes) {
    for (int i = 0; i < 200; ++i) {
      std::unique_ptr<google::protobuf::Message> m(proto->New());
      Fill(*m, rng, 0);
      auto direct = formatProtoMessageAsJSON(*m);
      auto tree = formatProtoMessageAsJSONViaTree(*m);
      ASSERT_TRUE(direct && tree) << (tree ? "" : tree.error().message());
      ASSERT_EQ(*direct, *tree) << m->DebugString();
    }
  }
}

// A page handed over piece by piece is the page rendered whole: with many
// records (in many pieces), with the fields beside the list sorted in, and
// for messages without a list at the top or of a well-known type.
TEST(RecordJSON, PiecesOfAPageAreTheWholeRendering) {
  std::mt19937 rng(7);
  velmora::v1::ListMemoriesResponse big;
  // Starts at depth 1, as each record already sits one level below the page.
  for (int i = 0; i < 400; ++i) Fill(*big.add_memories(), rng, 1);
  big.set_next_token("n<1>");
  velmora::v1::ListMemoriesResponse tokenOnly;
  tokenOnly.set_next_token("t");
  google::protobuf::ListValue values;
  values.add_values()->set_string_value("a");
  values.add_values()->mutable_struct_value();
  velmora::v1::Memory record;
  Fill(record, rng, 0);
  const google::protobuf::Message* messages[] = {
      &big, &tokenOnly, &values, &record, &velmora::v1::ListMemoriesResponse::default_instance()};
  for (const auto* m : messages) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    std::vector<std::string> pieces;
    // Each piece is copied out of its view, so the comparison does not depend on how long the view
    // lives.
    EXPECT_TRUE(WriteProtoMessageAsJSON(*m, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    }));
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, *formatProtoMessageAsJSON(*m));
    if (m == &big) {
      EXPECT_GT(pieces.size(), 2u);
    }
  }
  // A sink that takes no more ends the rendering there.
  int calls = 0;
  // The callback refuses the first piece but would accept a second, so a writer that ignored the
  // refusal would push the count past 1.
  EXPECT_FALSE(WriteProtoMessageAsJSON(big, [&](std::string_view) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora::api
