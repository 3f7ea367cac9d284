#include "tui/prompt.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/env_lookup.h"
#include "tui/keys.h"
#include "tui/style.h"

namespace velmora::tui {
namespace {

// Feeds the bytes a terminal would send; stops once the model quit.
template <typename M>
void Type(M& m, std::string_view bytes) {
  KeyDecoder dec;
  auto keys = dec.Feed(bytes);
  for (auto& k : dec.Flush()) keys.push_back(k);
  for (const auto& k : keys) {
    if (m.Done() || !m.Err().empty()) return;
    m.Update(KeyMsg{k});
  }
}

std::string minPassword(const std::string& a) {
  if (a.find_first_not_of(" \t") == std::string::npos) return "password is required";
  return a.size() < 14 ? "password must be at least 14 characters long" : "";
}

TEST(Prompt, InputAnswersAndRefusals) {
  struct Case {
    InputModel::Kind kind;
    std::string def;
    std::string typed;
    std::string answer;   // when accepted
    std::string message;  // shown while the question stays open
    std::string err;
  } cases[] = {
      {InputModel::Kind::kMasked, "", "0123456789abc\r", "",
       "password must be at least 14 characters long", ""},
      {InputModel::Kind::kMasked, "", "0123456789abc\rd\r", "0123456789abcd", "", ""},
      {InputModel::Kind::kMasked, "", std::string(14, ' ') + "\r", "", "password is required", ""},
      {InputModel::Kind::kMasked, "", "  0123456789ab  \r", "  0123456789ab  ", "", ""},
      {InputModel::Kind::kText, "dflt", "\r", "dflt", "", ""},
      {InputModel::Kind::kText, "",
       "ab\x7f"
       "c\r",
       "ac", "", ""},
      {InputModel::Kind::kText, "", "abc\x03", "", "", kPromptInterrupted},
      {InputModel::Kind::kText, "", "\x04", "", "", kPromptEOF},
  };
  for (const auto& c : cases) {
    InputModel m("Q", c.def, c.kind == InputModel::Kind::kMasked ? Validator(minPassword) : nullptr,
                 c.kind);
    Type(m, c.typed);
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(m.Err(), c.err);
    if (!c.answer.empty()) {
      ASSERT_TRUE(m.Done());
      EXPECT_EQ(m.Answer(), c.answer);
    } else {
      EXPECT_FALSE(m.Done());
    }
    if (!c.message.empty()) {
      EXPECT_NE(m.View().find("✗ " + c.message), std::string::npos);
    }
  }
}

TEST(Prompt, MaskedEchoesStarsOnly) {
  InputModel m("Database password", "", minPassword, InputModel::Kind::kMasked);
  Type(m, "s3cr\xc3\xa9t");
  std::string view = StripANSI(m.View());
  EXPECT_EQ(view.find("s3cr"), std::string::npos) << view;
  EXPECT_TRUE(view.starts_with("Database password: ******")) << view;
  Type(m, "-long-enough\r");
  ASSERT_TRUE(m.Done());
  EXPECT_EQ(m.Answer(), "s3cr\xc3\xa9t-long-enough");
  EXPECT_EQ(StripANSI(m.View()), "✓ Database password: ******************");
}

TEST(Prompt, ConfirmReadsOnlyASingleY) {
  struct Case {
    std::string answer;
    bool def, want;
  } cases[] = {{"y", false, true}, {"Y", false, true}, {"yes", false, false}, {"", false, false},
               {"", true, true},   {"n", true, false}, {" y", false, false}};
  for (const auto& c : cases) EXPECT_EQ(ConfirmAnswer(c.answer, c.def), c.want) << c.answer;
  InputModel m("Go?", "n", nullptr, InputModel::Kind::kConfirm);
  EXPECT_NE(StripANSI(m.View()).find("Go? [y/N]:"), std::string::npos);
}

TEST(Prompt, SelectMovesChoosesAndShowsTheChoice) {
  SelectModel m("Choose database mode", {"Local", "Remote"}, 0);
  std::string view = m.View();
  EXPECT_NE(view.find("Choose database mode:"), std::string::npos);
  EXPECT_NE(view.find("\n▸ Local\n  Remote"), std::string::npos) << view;
  Type(m, "\x1b[B\x1b[B");  // down twice: stays on the last item
  EXPECT_NE(m.View().find("\n  Local\n▸ Remote"), std::string::npos);
  Type(m, "\r");
  ASSERT_TRUE(m.Done());
  EXPECT_EQ(m.Chosen(), 1);
  EXPECT_EQ(m.View(), "✓ Remote");

  SelectModel hup("Choose", {"a"}, 0);
  hup.Update(SignalMsg{SIGHUP});
  EXPECT_EQ(hup.Err(), kPromptInterrupted);
  SelectModel gone("Choose", {"a"}, 0);
  gone.Update(InputClosedMsg{});
  EXPECT_EQ(gone.Err(), kPromptEOF);
}

TEST(Prompt, EachScreenDrawsInItsOwnColourMode) {
  SelectModel coloured("Choose", {"a", "b"}, 0);
  coloured.color = ColorMode::kAnsi256;
  SelectModel plain("Choose", {"a", "b"}, 0);
  EXPECT_NE(coloured.View().find("\x1b[1mChoose:\x1b[0m"), std::string::npos);
  EXPECT_EQ(plain.View(), "Choose:  (\u2191/\u2193 to move, enter to choose)\n\u25b8 a\n  b");
  EXPECT_NE(coloured.View().find('\x1b'), std::string::npos);
}

TEST(Prompt, NoTerminalFailsClearly) {
  std::ostringstream out;
  auto p = NewTerminalPrompter(out, velmora::testing::FixedEnv({}), -1, -1);
  auto r = p->Masked("Database password", minPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot ask \"Database password\": standard input is not a terminal");
  EXPECT_FALSE(p->Confirm("Go?", false));
  EXPECT_FALSE(p->Select("Choose", {"a"}, 0));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velmora::tui
