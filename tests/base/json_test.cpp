#include "base/json.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velmora::base {
namespace {

// Strings of the output: what a terminal would act on (C1 controls, the
// bidirectional format characters) is written as an escape, its neighbours
// stay as they are, and the escaped text reads back as the same value.
TEST(JSONStringTest, TerminalControlsAreEscapesOfTheSameValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"csi\xc2\x9b[2J", "\"csi\\u009b[2J\""},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\"\\u0080\\u0085\\u009f\""},
      {"rlo\xe2\x80\xaetxt.exe", "\"rlo\\u202etxt.exe\""},
      {"\xd8\x9c \xe2\x80\x8e \xe2\x80\x8f \xe2\x80\xaa \xe2\x81\xa6 \xe2\x81\xa9",
       "\"\\u061c \\u200e \\u200f \\u202a \\u2066 \\u2069\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"tab\t<&>", "\"tab\\t\\u003c\\u0026\\u003e\""},
      // Printable neighbours: no-break space, zero-width joiner, narrow
      // no-break space, U+2065 and U+206A, an accent and a wide character.
      {"\xc2\xa0 \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xc3\xa9 \xe4\xb8\xad",
       "\"\xc2\xa0 \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xc3\xa9 \xe4\xb8\xad\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(JSONString(in), want) << Quote(in);
    auto back = ParseJSON(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->get<std::string>(), in) << want;
  }
  // Keys and values of a whole document alike.
  EXPECT_EQ(WriteJSON(nlohmann::ordered_json{{"k\xe2\x80\xae", "v\xc2\x9b"}}),
            "{\n  \"k\\u202e\": \"v\\u009b\"\n}\n");
}

}  // namespace
}  // namespace velmora::base
