/*
 * Pins the conversion between UUID text and its 16 raw bytes, down to the exact error messages.
 * Nearly all the cases turn on one sample value, held in both forms, so parsing and formatting are
 * checked against the same pair. Helpers that take a label are tested for how they treat an empty
 * value and for the prefix they put before the parser's own message. Random identifiers are
 * checked by their bits and by a round trip through text.
 */
#include "base/uuid.h"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

const std::string kCanonical = "123e4567-e89b-12d3-a456-426614174000";
// The explicit length keeps the final zero byte: built from the pointer alone, the string would
// stop there and hold 15 bytes.
const std::string kBytes("\x12\x3e\x45\x67\xe8\x9b\x12\xd3\xa4\x56\x42\x66\x14\x17\x40\x00", 16);

TEST(UUIDTest, AcceptedTextForms) {
  // The forms have four lengths: 36 with hyphens, 45 with the nine-character urn prefix, 38 with
  // one character at each end, and 32 with bare digits.
  const std::string forms[] = {
      kCanonical,
      "123E4567-E89B-12D3-A456-426614174000",
      "urn:uuid:" + kCanonical,
      "URN:Uuid:" + kCanonical,
      "{" + kCanonical + "}",
      " " + kCanonical + " ",  // the two end characters are not checked
      "123e4567e89b12d3a456426614174000",
  };
  for (const std::string& f : forms) {
    auto got = uuidStringToBytes(f);
    ASSERT_TRUE(got.has_value()) << f << ": " << got.error().message();
    EXPECT_EQ(*got, kBytes) << f;
  }
}

TEST(UUIDTest, RejectedTextForms) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A length outside 32, 36, 38 and 45 is reported as such; the other inputs have a good length
  // and fail on content. In the brace case the text is still 38 characters long, but the closing
  // brace sits where a digit belongs.
  const Case cases[] = {
      {"", "invalid UUID format: invalid UUID length: 0"},
      {" " + kCanonical, "invalid UUID format: invalid UUID length: 37"},
      {kCanonical.substr(0, 35), "invalid UUID format: invalid UUID length: 35"},
      {"urx:uuid:" + kCanonical, "invalid UUID format: invalid urn prefix: \"urx:uuid:\""},
      {"\xffrn:uuid:" + kCanonical, "invalid UUID format: invalid urn prefix: \"\\xffrn:uuid:\""},
      {"123e4567e-89b-12d3-a456-426614174000", "invalid UUID format: invalid UUID format"},
      {"123e4567-e89b-12d3-a456-42661417400g", "invalid UUID format: invalid UUID format"},
      {"{123e4567-e89b-12d3-a456-42661417400}0", "invalid UUID format: invalid UUID format"},
      {"urn:uuid:123e4567-e89b-12d3-a456_426614174000", "invalid UUID format: invalid UUID format"},
      {"123e4567e89b12d3a45642661417400z", "invalid UUID format: invalid UUID format"},
      {"+23e4567-e89b-12d3-a456-426614174000", "invalid UUID format: invalid UUID format"},
  };
  for (const Case& c : cases) {
    auto got = uuidStringToBytes(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(UUIDTest, BytesToText) {
  EXPECT_EQ(uuidBytesToString(kBytes).value(), kCanonical);
  EXPECT_EQ(formatUUID(kBytes), kCanonical);
  EXPECT_EQ(formatUUID(std::string(16, '\xff')), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  for (size_t n : {0, 15, 17}) {
    const std::string b(n, '\x01');
    EXPECT_EQ(formatUUID(b), "invalid-uuid");
    auto got = uuidBytesToString(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "invalid UUID bytes: expected 16 bytes, got " + std::to_string(n));
  }
}

TEST(UUIDTest, ParseOptionalID) {
  // Two layers: the outer result holds a parse error, the inner optional tells whether an
  // identifier was given.
  auto none = parseOptionalID("", "space");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto some = parseOptionalID(kCanonical, "space");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->value(), kBytes);

  auto bad = parseOptionalID(" ", "API key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid API key ID: invalid UUID format: invalid UUID length: 1");
}

// A required identifier refuses what the optional one lets pass (the empty
// value) in the same words, and parses the rest alike.
TEST(UUIDTest, ParseRequiredID) {
  auto some = ParseRequiredID(kCanonical, "user");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, kBytes);

  const struct {
    std::string_view value;
    std::string_view message;
  } refused[] = {
      {"", "invalid owner principal ID: invalid UUID format: invalid UUID length: 0"},
      {" ", "invalid owner principal ID: invalid UUID format: invalid UUID length: 1"},
  };
  for (const auto& c : refused) {
    auto got = ParseRequiredID(c.value, "owner principal");
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(UUIDTest, RandomIdentifiersAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = NewRandomUUIDBytes();
    ASSERT_TRUE(id.has_value());
    // Stops the test on a wrong size, because the next checks index bytes 6 and 8.
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>((*id)[6]) >> 4, 4);
    // The top two bits must be 10, so the byte lies in 0x80 to 0xbf and shifts down to 2. Without
    // the cast, a signed char would give -2.
    EXPECT_EQ(static_cast<unsigned char>((*id)[8]) >> 6, 2);
    EXPECT_EQ(uuidStringToBytes(formatUUID(*id)).value(), *id);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velmora::base
