/*
 * Checks the text form of a raw API key from both sides: the generator has to produce it and the
 * checker has to accept that spelling alone.
 */
#include "commands/user/enrollment_recovery.h"

#include <gtest/gtest.h>

#include "env/env.h"

namespace velmora::commands::user {
namespace {

TEST(EnrollmentRecovery, RawKeyForm) {
  const std::string bytes(16, '\0');
  EXPECT_EQ("vx_" + encodeUnpaddedBase32(bytes), "vx_aaaaaaaaaaaaaaaaaaaaaaaaaa");
  env::Env env;
  // Fixed bytes make the key predictable: all ones fill 25 digits with 11111 and leave 111 for the
  // last.
  env.randomBytes = [](size_t n) -> Result<std::string> { return std::string(n, '\xff'); };
  env.newUUID = []() -> Result<std::string> {
    return std::string("2f1c7a9e-4b8d-4e6f-9a3c-5d7e8f901234");
  };
  auto key = generateEnrollmentAPIKey(env);
  ASSERT_TRUE(key);
  // 3 for the prefix plus 26 digits, as 128 bits at five per digit need 25.6.
  EXPECT_EQ(key->RawAPIKey.size(), 29u);
  EXPECT_TRUE(isCanonicalRawAPIKey(key->RawAPIKey)) << key->RawAPIKey;
  // 11100 is 28, and a to z take 0 to 25, so 28 is 4.
  EXPECT_EQ(key->RawAPIKey.back(), '4');  // three data bits, two zero bits

  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"vx_aaaaaaaaaaaaaaaaaaaaaaaaaa", true},   {"vx_aaaaaaaaaaaaaaaaaaaaaaaaae", true},
      {"vx_aaaaaaaaaaaaaaaaaaaaaaaaab", false},  // last character outside a e i m q u y 4
      {"vx_AAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // upper case
      {"vx_aaaaaaaaaaaaaaaaaaaaaaaaa", false},   // one short
      {"vx_aaaaaaaaaaaaaaaaaaaaaaaaaaa", false}, {"vk_aaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"vx_aaaaaaaaaaaaaaaaaaaaaaaa1a", false},  // not base32
  };
  for (const auto& c : cases) EXPECT_EQ(isCanonicalRawAPIKey(c.key), c.ok) << c.key;
}

}  // namespace
}  // namespace velmora::commands::user
