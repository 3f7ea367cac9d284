/*
 * Checks the terminal questions at two levels. The first tests drive the models directly: bytes
 * are decoded into keys, passed to Update, and the outcome is read from Done, Err, Answer or
 * Chosen and from the text of View. The later ones go through a Prompter: on a pseudo-terminal,
 * one thread asks and blocks while the test types on the master side and waits on a shared, locked
 * stream for each frame before it types again. The last test gives the Prompter no terminal at all
 * and expects errors and no output.
 */
#include "tui/prompt.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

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
  // Flush adds the keys the decoder still held back at the end of the bytes, so input that ends in
  // the middle of a sequence is not lost.
  for (auto& k : dec.Flush()) keys.push_back(k);
  for (const auto& k : keys) {
    if (m.Done() || !m.Err().empty()) return;
    m.Update(KeyMsg{k});
  }
}

// The blank check comes first, so 14 spaces are refused as missing although they are long enough.
// The length counts bytes, and exactly 14 pass.
std::string minPassword(const std::string& a) {
  if (a.find_first_not_of(" \t") == std::string::npos) return "password is required";
  return a.size() < 14 ? "password must be at least 14 characters long" : "";
}

TEST(Prompt, InputAnswersAndRefusals) {
  // An empty answer means the question must still be open, so this table cannot express an
  // accepted empty answer. In the second masked case 13 characters are refused, and the d typed
  // next makes 14: a refusal keeps the text already typed. Blanks around an accepted password stay
  // part of it.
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
    // Only the masked cases get a validator; the text cases accept whatever was typed.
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
  // The two bytes \xc3\xa9 are one letter, so these 7 bytes must show as 6 stars. The 12
  // characters typed below bring the final line to 18.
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
  // Just y or Y alone means yes, and an empty answer takes the default. Other text is a no even
  // where the default is yes, as n with def true shows.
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

  // A hangup ends the question like an interrupt, whereas input that closes counts as end of
  // input.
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
  // Left at its default mode, this one must give a view free of codes even though the other model
  // is coloured.
  SelectModel plain("Choose", {"a", "b"}, 0);
  EXPECT_NE(coloured.View().find("\x1b[1mChoose:\x1b[0m"), std::string::npos);
  EXPECT_EQ(plain.View(), "Choose:  (\u2191/\u2193 to move, enter to choose)\n\u25b8 a\n  b");
  EXPECT_NE(coloured.View().find('\x1b'), std::string::npos);
}

// A stream another thread writes to while the test waits for its text.
class WatchedStream {
 public:
  // Waits until the text holds s after the end of the last text waited for.
  bool WaitFor(const std::string& s) {
    // The search starts at from_, so a frame that looks like an earlier one must be written anew
    // to count. In the select case the frame with b marked is awaited twice, and the second wait
    // cannot be met by the first copy. After a timeout from_ stays where it was.
    std::unique_lock<std::mutex> l(buf_.mu);
    bool found = buf_.cv.wait_for(l, std::chrono::seconds(10),
                                  [&] { return buf_.text.find(s, from_) != std::string::npos; });
    if (found) from_ = buf_.text.find(s, from_) + s.size();
    return found;
  }
  // Returns a copy taken under the lock, since the other thread may still be appending.
  std::string Text() {
    std::lock_guard<std::mutex> l(buf_.mu);
    return buf_.text;
  }
  std::ostream& out() { return out_; }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    // An end-of-file value carries no character, so it is reported as success without adding a
    // byte to the text.
    int overflow(int c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      {
        // The inner block releases the mutex before the notify, so the woken waiter can take it at
        // once.
        std::lock_guard<std::mutex> l(mu);
        text.append(p, static_cast<size_t>(n));
      }
      cv.notify_all();
      return n;
    }
  };
  // Must stay declared before out_, which holds a pointer to it: members are built in this order
  // and destroyed in reverse.
  Buf buf_;
  std::ostream out_{&buf_};
  size_t from_ = 0;
};

// On a terminal that cannot move the cursor (TERM dumb, as Emacs' shell sets
// it, or no TERM) every key that changes a question shows: the new frame is
// written below the last one, plain. Each step types bytes on the terminal and
// waits for the frame they lead to.
TEST(Prompt, WithoutCursorControlEveryKeyShowsItsEffect) {
  struct Step {
    std::string keys;
    std::string shows;
  };
  struct Case {
    const char* name;
    // Runs on the asking thread. A failure comes back as its message, so it shows up in the
    // comparison with answer.
    std::function<std::string(Prompter&)> ask;  // the answer, as text
    std::vector<Step> steps;                    // the first one types nothing
    std::string answer;
  };
  const std::string hint = "Choose:  (\u2191/\u2193 to move, enter to choose)";
  const std::vector<Case> cases = {
      {"select",
       [](Prompter& p) {
         auto r = p.Select("Choose", {"a", "b", "c"}, 0);
         return r ? std::to_string(*r) : r.error().message();
       },
       {{"", hint + "\n\u25b8 a\n  b\n  c"},
        {"\x1b[B", "\n" + hint + "\n  a\n\u25b8 b\n  c"},
        {"\x1b[B", "\n" + hint + "\n  a\n  b\n\u25b8 c"},
        {"\x1b[A", "\n" + hint + "\n  a\n\u25b8 b\n  c"},
        {"\r", "\n\u2713 b\n"}},
       "1"},
      {"text",
       [](Prompter& p) {
         auto r = p.Input("Name", "", [](const std::string& a) {
           return a.empty() ? std::string("value is required") : std::string();
         });
         return r ? *r : r.error().message();
       },
       {{"", "Name: "},
        {"\r", "\nName:  \n\u2717 value is required"},
        {"ab", "\nName: ab"},
        {"\x7f", "\nName: a"},
        {"c\r", "\n\u2713 Name: ac\n"}},
       "ac"},
      {"password",
       [](Prompter& p) {
         auto r = p.Masked("Database password", minPassword);
         return r ? *r : r.error().message();
       },
       {{"", "Database password: "},
        {"0123456789abc", "\nDatabase password: *************"},
        {"\r",
         "\nDatabase password: ************* \n"
         "\u2717 password must be at least 14 characters long"},
        {"d\r", "\n\u2713 Database password: **************\n"}},
       "0123456789abcd"},
      {"confirm",
       [](Prompter& p) {
         auto r = p.Confirm("Go?", false);
         return r ? std::string(*r ? "yes" : "no") : r.error().message();
       },
       {{"", "Go? [y/N]: "}, {"y", "\nGo? [y/N]: y"}, {"\r", "\n\u2713 Go? [y/N]: y\n"}},
       "yes"},
  };
  for (const char* term : {"dumb", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " TERM=" + term);
      int master = -1, slave = -1;
      struct winsize ws = {24, 80, 0, 0};
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
      WatchedStream out;
      auto p = NewTerminalPrompter(out.out(), velmora::testing::FixedEnv({{"TERM", term}}), slave,
                                   slave);
      std::string answer;
      // The thread uses answer, c and p by reference, so it must be joined before they go away.
      // Until then the loop uses only checks that do not return: an ASSERT would leave the test
      // with a joinable thread, and its destructor would end the whole program.
      std::thread asking([&] { answer = c.ask(*p); });
      for (const auto& step : c.steps) {
        // The first step has no keys, so nothing is typed until the question is on screen.
        if (!step.keys.empty()) {
          EXPECT_EQ(write(master, step.keys.data(), step.keys.size()),
                    static_cast<ssize_t>(step.keys.size()));
        }
        // After a missed frame the later steps make no sense. Ctrl-C makes the blocked question
        // return, without which the join below could wait forever.
        if (!out.WaitFor(step.shows)) {
          ADD_FAILURE() << "never showed\n" << step.shows << "\nin\n" << out.Text();
          (void)!write(master, "\x03", 1);  // ends the question
          break;
        }
      }
      // Joining first makes answer readable without a lock and keeps the terminal open while the
      // question may still use it.
      asking.join();
      close(master);
      close(slave);
      EXPECT_EQ(answer, c.answer);
      std::string all = out.Text();
      EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
      // These are the first characters typed in the password case; the frames may show only stars
      // for them.
      EXPECT_EQ(all.find("0123"), std::string::npos) << "the password was echoed";
    }
  }
}

TEST(Prompt, NoTerminalFailsClearly) {
  std::ostringstream out;
  auto p = NewTerminalPrompter(out, velmora::testing::FixedEnv({}), -1, -1);
  auto r = p->Masked("Database password", minPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot ask \"Database password\": standard input is not a terminal");
  // This tests that there is no result at all, not that the answer is no: an answered no would
  // still hold a value and fail here.
  EXPECT_FALSE(p->Confirm("Go?", false));
  EXPECT_FALSE(p->Select("Choose", {"a"}, 0));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velmora::tui
