/*
 * Pins the JSON text that formatPlainRecordJSON writes for protobuf messages: which fields appear,
 * their order and layout, how texts and numbers are written, and which values make it fail. The
 * field rules are compared through Compact, which parses a text-form message, formats it and
 * strips the layout, while the layout and escaping tests look at the raw output. The last two
 * tests call the float and name helpers directly.
 */
#include "commands/memory/plain_record_json.h"

#include <cmath>
#include <limits>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "velmora/v1/common.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::commands::memory {
namespace {

// A text that does not parse is reported along with its content, but the test runs on with msg as
// it then stands.
template <typename T>
T Parse(const std::string& text) {
  T msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return msg;
}

// When formatting fails, the error message is recorded and the loop is skipped before json->size()
// is reached, so the caller gets an empty string to compare.
template <typename T>
std::string Compact(const std::string& text) {
  auto json = formatPlainRecordJSON(Parse<T>(text));
  EXPECT_TRUE(json) << json.error().message();
  // Drop the layout so cases read on one line.
  std::string out;
  // Spaces and line breaks between quotes belong to a value and must be kept, so the loop tracks
  // whether it is inside a string.
  bool inString = false;
  for (size_t i = 0; json && i < json->size(); ++i) {
    const char c = (*json)[i];
    // The check for i == 0 comes first, since i - 1 would wrap round to the largest size_t.
    if (c == '"' && (i == 0 || (*json)[i - 1] != '\\')) inString = !inString;
    if (!inString && (c == '\n' || c == ' ')) continue;
    out.push_back(c);
  }
  return out;
}

// Whether a zero is written depends on the field having presence, not on its type.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through one would show as
// a last digit of 2. The memory_id of one byte 1 is written in base64, AQ==.
TEST(PlainRecordJSON, FieldRules) {
  using Config = v1::ChunkingConfig;
  using Sentence = v1::ChunkingConfig::SentenceChunking;
  using Boundary = v1::RetrieveMemoryEvent::ResultSetBoundary;
  using Hnsw = v1::RetrieveMemoryRequest::HnswOptions;
  // Nothing chosen in a oneof: the group is null, never left out.
  EXPECT_EQ(Compact<Config>(""), R"({"Strategy":null})");
  // The chosen member is written even when it holds nothing.
  EXPECT_EQ(Compact<Config>("none {}"), R"({"Strategy":{"None":{}}})");
  // A present optional flag is written at false; zero scalars are left out.
  EXPECT_EQ(Compact<Sentence>("enable_language_detection: false"),
            R"({"enable_language_detection":false})");
  EXPECT_EQ(
      Compact<Sentence>("max_chunk_size: 0 length_measurement: LENGTH_MEASUREMENT_UNSPECIFIED"),
      "{}");
  // BEGIN is the zero value of its enum, so it does not show.
  EXPECT_EQ(Compact<Boundary>("kind: BEGIN stage_name: \"s\""), R"({"stage_name":"s"})");
  EXPECT_EQ(Compact<Boundary>("kind: END expected_items: 4"), R"({"kind":1,"expected_items":4})");
  // Present optional numbers at zero are written; enums as numbers.
  EXPECT_EQ(Compact<Hnsw>("ef_search: 0 iterative_scan: ITERATIVE_SCAN_UNSPECIFIED "
                          "scan_mem_multiplier: 1.5"),
            R"({"ef_search":0,"iterative_scan":0,"scan_mem_multiplier":1.5})");
  // 64-bit integers stay plain numbers.
  EXPECT_EQ(Compact<v1::Memory>("original_content_length: 9007199254740993"),
            R"({"original_content_length":9007199254740993})");
  // Declaration order, not field-number order: memory_id (100) comes first.
  EXPECT_EQ(Compact<v1::CreateMemoryRequest>(
                "content_type: \"t\" memory_id: \"\\001\" extract_page_images: true"),
            R"({"memory_id":"AQ==","content_type":"t","extract_page_images":true})");
  // hnsw (90) is declared before output_budget (50).
  EXPECT_EQ(Compact<v1::RetrieveMemoryRequest>(
                "output_budget { tokens: 5 } hnsw { ef_search: 1 } message: \"q\""),
            R"({"message":"q","hnsw":{"ef_search":1},"output_budget":{"tokens":5}})");
}

// Each level adds two spaces, and an array element gets a line of its own.
TEST(PlainRecordJSON, IndentationAndDepth) {
  const auto cfg = Parse<v1::ChunkingConfig>("recursive { chunk_size: 1 separators: \"a\" }");
  auto top = formatPlainRecordJSON(cfg);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top,
            "{\n"
            "  \"Strategy\": {\n"
            "    \"Recursive\": {\n"
            "      \"chunk_size\": 1,\n"
            "      \"separators\": [\n"
            "        \"a\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty record has no inner line to indent, so even with 3 passed it is a bare pair of
  // braces.
  auto nested = formatPlainRecordJSON(v1::ChunkingConfig::NoChunking(), 3);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "{}");
}

// Besides quotes and control characters, the characters <, > and & are escaped, and so is U+2028,
// given here as the bytes e2 80 a8. The lone byte ff is not valid UTF-8 and becomes the
// replacement character U+FFFD.
TEST(PlainRecordJSON, TextsAreEscaped) {
  v1::RetrieveMemoryEvent::AbstractReply reply;
  reply.set_text("<b>&\n\"q\"\t\x01\xe2\x80\xa8\xff");
  auto json = formatPlainRecordJSON(reply, 0);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\n  \"text\": \"\\u003cb\\u003e\\u0026\\n\\\"q\\\"\\t\\u0001\\u2028\\ufffd\"\n}");
}

// JSON has no infinity or NaN, so formatting fails with a message naming the value instead of
// giving text.
TEST(PlainRecordJSON, RealsWithoutAJSONForm) {
  v1::RetrieveMemoryEvent::AbstractReply reply;
  reply.set_relevance_score(-INFINITY);
  auto json = formatPlainRecordJSON(reply);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "json: unsupported value: -Inf");

  v1::MemoryChunk chunk;
  chunk.add_embedding_vector(1);
  // The valid 1 added before it shows that a single bad element of a repeated field fails the
  // whole record.
  chunk.add_embedding_vector(std::numeric_limits<float>::quiet_NaN());
  json = formatPlainRecordJSON(chunk);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "json: unsupported value: NaN");
}

// The digits are the fewest that still identify the float: floats near 123456792 lie 8 apart, so
// 123456790 is nearer to it than to 123456784 or 123456800. 1e-6 and 1e20 are still written out,
// while 1e-7 and 1e21 take an exponent.
TEST(PlainRecordJSON, Float32Shortest) {
  struct Case {
    float v;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1e-6f, "0.000001"},
      {123456792.0f, "123456790"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {16777216.0f, "16777216"},
      {-0.0f, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPlainFloat32(c.v), c.want) << c.want;
}

// An underscore before a lowercase letter goes and the letter is raised, but one before a digit
// stays (A_1). A leading underscore becomes X, so _x gives X and then the raised x.
TEST(PlainRecordJSON, CamelCaseNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"result", "Result"},
      {"null_value", "NullValue"},
      {"result_set_boundary", "ResultSetBoundary"},
      {"label_update_strategy", "LabelUpdateStrategy"},
      {"none", "None"},
      {"sha256_digest", "Sha256Digest"},
      {"a_1", "A_1"},
      {"_x", "XX"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainRecordCamelCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::commands::memory
