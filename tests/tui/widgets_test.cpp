/*
 * Feeds hand-made key messages to the text widgets, the viewport and the list, and checks their
 * state and drawn text without a terminal. Two small builders make the messages, which go straight
 * to a widget's Update; each step in a test starts from the state the step before it left, so
 * their order matters. The last test follows a background colour reply from its parser through the
 * key decoder, then runs a whole Program whose model asks for the colour.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tui/keys.h"
#include "tui/program.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace velmora::tui {
namespace {

Msg K(KeyType t, std::string runes = "", bool paste = false) {
  return KeyMsg{Key{t, std::move(runes), false, paste}};
}
// The whole text travels as one message, so a single call can type several characters, as the list
// filter does with "ta".
Msg R(const std::string& text) { return K(KeyType::kRunes, text); }

TEST(TextInputTest, EditsByCharacterAndHonoursTheLimit) {
  TextInput in;
  in.Focus();
  in.charLimit = 5;
  for (const char* s : {"h", "\xc3\xa9", "l"}) in.Update(R(s));
  EXPECT_EQ(in.Value(), "h\xc3\xa9l");
  in.Update(K(KeyType::kLeft));
  in.Update(K(KeyType::kBackspace));  // removes the é, not half of it
  EXPECT_EQ(in.Value(), "hl");
  // The cursor stands between h and l. Two of the five characters are taken, so three of the paste
  // fit and the l stays behind them.
  in.Update(K(KeyType::kRunes, "pasted text", true));
  EXPECT_EQ(in.Value(), "hpasl");  // cut to the five-character limit
  in.SetValue("abcdefgh");
  EXPECT_EQ(in.Value(), "abcde");
  // charLimit is still 5 here; this setter passes it by.
  in.SetValueUnlimited("abcdefgh");
  EXPECT_EQ(in.Value(), "abcdefgh");
  in.Update(K(KeyType::kCtrl, "u"));
  EXPECT_EQ(in.Value(), "");
  in.Blur();
  in.Update(R("x"));
  EXPECT_EQ(in.Value(), "");  // not focused: keys are ignored
  in.placeholder = "Enter to select";
  EXPECT_EQ(in.View(), "> Enter to select");
}

TEST(TextInputTest, ControlCharactersNeverReachTheText) {
  TextInput in;
  in.Focus();
  // Only the escape and newline characters are dropped. The rest of the colour sequence is
  // printable and stays as plain text.
  in.Update(K(KeyType::kRunes, "a\x1b[31mb\nc", true));
  EXPECT_EQ(in.Value(), "a[31mbc");
}

TEST(TextAreaTest, LinesBreakAndJoin) {
  TextArea ta;
  ta.width = 10;
  ta.height = 3;
  ta.Focus();
  ta.Update(R("a"));
  ta.Update(K(KeyType::kEnter));
  ta.Update(K(KeyType::kRunes, "b\nc", true));
  EXPECT_EQ(ta.Value(), "a\nb\nc");
  EXPECT_EQ(ta.Line(), 2);
  // Home goes to the start of the line holding c, where a backspace removes the line break and
  // leaves the cursor between b and c.
  ta.Update(K(KeyType::kHome));
  ta.Update(K(KeyType::kBackspace));
  EXPECT_EQ(ta.Value(), "a\nbc");
  ta.charLimit = 5;
  ta.Update(K(KeyType::kRunes, "xyz", true));
  EXPECT_EQ(ta.Value(), "a\nbxc");  // five characters, the line break counted
  EXPECT_EQ(SplitLines(ta.View()).size(), 3u);
  EXPECT_TRUE(ta.View().starts_with("  1 a\n  2 bx")) << ta.View();
}

TEST(ViewportTest, ScrollsWithinItsContent) {
  Viewport vp;
  vp.height = 3;
  vp.SetContent("1\n2\n3\n4\n5\n");
  EXPECT_EQ(vp.View(), "1\n2\n3");
  EXPECT_EQ(vp.ScrollPercent(), 0.0);
  // Five lines in a window of three give a largest offset of 2, so the page down stops there and
  // not at 3. The trailing newline adds no sixth line.
  vp.PageDown();
  EXPECT_EQ(vp.View(), "3\n4\n5");
  EXPECT_EQ(vp.ScrollPercent(), 1.0);
  vp.SetYOffset(-4);
  EXPECT_EQ(vp.YOffset(), 0);
}

TEST(ListTest, FiltersPagesAndQuits) {
  List l;
  l.title = "Select";
  l.height = 10;  // two items a page
  std::vector<ListItem> items;
  for (const char* n : {"alpha", "beta", "gamma", "delta", "epsilon"}) items.push_back({n, "d", n});
  l.SetItems(items);
  EXPECT_EQ(l.PageCount(), 3);
  l.Update(R("j"));
  EXPECT_EQ(l.SelectedIndex(), 1);
  l.Update(K(KeyType::kRight));
  EXPECT_EQ(l.Page(), 1);
  l.Update(R("/"));
  EXPECT_TRUE(l.Filtering());
  EXPECT_FALSE(l.Update(R("q")));  // typed into the filter, does not quit
  EXPECT_EQ(l.FilterText(), "q");
  l.Update(K(KeyType::kBackspace));
  l.Update(R("ta"));
  // Visible gives indexes into the full item list, not positions among the matches.
  EXPECT_EQ(l.Visible(), (std::vector<int>{1, 3}));  // beta, delta
  l.Update(K(KeyType::kEnter));
  EXPECT_FALSE(l.Filtering());
  EXPECT_EQ(l.SelectedIndex(), 1);
  EXPECT_NE(l.View().find("beta"), std::string::npos);
  EXPECT_EQ(l.View().find("gamma"), std::string::npos);
  // With the filter confirmed, q is a command again and no longer text.
  Cmd quit = l.Update(R("q"));
  ASSERT_TRUE(quit);
  EXPECT_TRUE(As<QuitMsg>(quit()));
  List empty;
  EXPECT_EQ(empty.SelectedIndex(), -1);
  EXPECT_NE(empty.View().find("No items."), std::string::npos);
}

TEST(BackgroundColorTest, RepliesAndFallback) {
  BackgroundColorMsg m;
  ASSERT_TRUE(ParseBackgroundColorReply("11;rgb:ffff/ffff/ffff", &m));
  EXPECT_FALSE(m.dark);
  // The red channel 1e1e is kept as one byte, 0x1e, which is 30.
  ASSERT_TRUE(ParseBackgroundColorReply("11;rgb:1e1e/1e1e/2020", &m));
  EXPECT_TRUE(m.dark);
  EXPECT_EQ(m.r, 30);
  EXPECT_FALSE(ParseBackgroundColorReply("10;rgb:0/0/0", &m));
  EXPECT_FALSE(ParseBackgroundColorReply("11;rgb:zz/00/00", &m));

  KeyDecoder d;
  auto keys = d.Feed("\x1b]11;rgb:0000/0000/0000\x1b\\x");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].type, KeyType::kTerminalReply);
  EXPECT_EQ(keys[0].runes, "11;rgb:0000/0000/0000");

  // A program that cannot ask (no terminal) answers with the dark fallback.
  class Asker : public Model {
   public:
    Cmd Init() override { return RequestBackgroundColor(); }
    // The answer is what ends the run: Run returns only because this model quits on it.
    Cmd Update(const Msg& msg) override {
      if (auto* b = As<BackgroundColorMsg>(msg)) {
        got = *b;
        return Quit();
      }
      return nullptr;
    }
    std::string View() override { return ""; }
    std::optional<BackgroundColorMsg> got;
  } asker;
  Program p(asker, {.output = nullptr, .catchSignals = false});
  ASSERT_TRUE(p.Run());
  ASSERT_TRUE(asker.got);
  EXPECT_FALSE(asker.got->known);
  EXPECT_TRUE(asker.got->dark);
}

}  // namespace
}  // namespace velmora::tui
