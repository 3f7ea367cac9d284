#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_lookup.h"
#include "support/run.h"
#include "tui/components.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "tui/style.h"

namespace velmora::tui {
namespace {

using velmora::testing::WaitUntil;

std::vector<std::string> Names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

TEST(KeyDecoderTest, DecodesKeysAndSequences) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"q", {"q"}},
      {"Q", {"Q"}},
      {" ", {"space"}},
      {"\x03", {"ctrl+c"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA", {"up"}},
      {"\x1b[3~\x1b[5~\x1b[6~", {"delete", "pgup", "pgdown"}},
      {"\x7f", {"backspace"}},
      {"\x1bx", {"alt+x"}},
      {"h\xc3\xa9", {"h", "\xc3\xa9"}},
      {"\x1b[99;99q", {"unknown"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    auto keys = d.Feed(c.bytes);
    auto rest = d.Flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_EQ(Names(keys), c.names) << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoderTest, WaitsForSplitSequencesAndFlushesLoneEsc) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Feed("[").empty());
  EXPECT_EQ(Names(d.Feed("A")), std::vector<std::string>{"up"});
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  // A UTF-8 character cut across reads.
  EXPECT_TRUE(d.Feed("\xc3").empty());
  EXPECT_EQ(Names(d.Feed("\xa9")), std::vector<std::string>{"\xc3\xa9"});
}

TEST(KeyDecoderTest, BracketedPasteIsOneKeyEvenAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~hello q\x1b").empty());
  auto keys = d.Feed("[201~x");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_EQ(keys[0].runes, "hello q");
  EXPECT_EQ(keys[1].String(), "x");
  EXPECT_FALSE(keys[1].paste);
}

TEST(StyleTest, ModesAndWidths) {
  Style s = Style().Bold().Foreground(240);
  EXPECT_EQ(s.Render("hi", ColorMode::kNone), "hi");
  EXPECT_EQ(s.Render("hi", ColorMode::kAnsi256), "\x1b[1;38;5;240mhi\x1b[0m");
  EXPECT_EQ(Style().Foreground(*ParseHex("#5A56E0")).Render("x", ColorMode::kTrueColor),
            "\x1b[38;2;90;86;224mx\x1b[0m");
  EXPECT_EQ(DisplayWidth(s.Render("hi", ColorMode::kAnsi256)), 2);
  EXPECT_EQ(DisplayWidth("\u2588\u2591"), 2);
  EXPECT_EQ(DisplayWidth("\xe6\x97\xa5"), 2);  // 日
  EXPECT_EQ(TruncateToWidth("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
}

TEST(StyleTest, ModeForHonoursNoColorDumbAndNonTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  using velmora::testing::FixedEnv;
  EXPECT_EQ(ModeFor(slave, FixedEnv({{"TERM", "xterm-256color"}})), ColorMode::kAnsi256);
  EXPECT_EQ(ModeFor(slave, FixedEnv({{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}})),
            ColorMode::kNone);
  EXPECT_EQ(ModeFor(slave, FixedEnv({{"TERM", "dumb"}})), ColorMode::kNone);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  EXPECT_EQ(ModeFor(pipes[1], FixedEnv({{"TERM", "xterm"}})), ColorMode::kNone);
  // Screens draw 16-colour terminals with the palette too; COLORTERM asks for 24 bits.
  EXPECT_EQ(ModeFor(slave, FixedEnv({{"TERM", "xterm"}})), ColorMode::kAnsi256);
  EXPECT_EQ(ModeFor(slave, FixedEnv({{"TERM", "xterm"}, {"COLORTERM", "24bit"}})),
            ColorMode::kTrueColor);
  close(pipes[0]);
  close(pipes[1]);
  close(master);
  close(slave);
}

TEST(ProgressBarTest, WidthIncludesPercentage) {
  ProgressBar bar;
  bar.width = 15;
  EXPECT_EQ(bar.ViewAs(0.5), "\u2588\u2588\u2588\u2588\u2588\u2591\u2591\u2591\u2591\u2591  50%");
  EXPECT_EQ(DisplayWidth(bar.ViewAs(1.7)), 15);
  EXPECT_EQ(bar.ViewAs(1.0).substr(bar.ViewAs(1.0).size() - 5), " 100%");
  EXPECT_NE(bar.ViewAs(0.3, ColorMode::kAnsi256), bar.ViewAs(0.3));
  EXPECT_EQ(DisplayWidth(bar.ViewAs(0.3, ColorMode::kAnsi256)), 15);
}

TEST(StopwatchTest, CountsWholeTicksOnlyWhileRunning) {
  Stopwatch fast(std::chrono::milliseconds(1));
  EXPECT_EQ(fast.View(), "0s");
  Cmd next = fast.Update(fast.Start()());
  ASSERT_TRUE(next);
  for (int i = 0; i < 3; ++i) next = fast.Update(next());
  EXPECT_EQ(fast.Elapsed(), std::chrono::milliseconds(3));
  fast.Update(fast.Stop()());
  EXPECT_FALSE(fast.Update(next()));  // a tick after the stop is ignored
  EXPECT_EQ(fast.Elapsed(), std::chrono::milliseconds(3));
}

// A model that counts keys and quits on "q".
class CountingModel : public Model {
 public:
  // Run calls Init once the terminal is set up and signals are caught.
  Cmd Init() override {
    started = true;
    return nullptr;
  }
  Cmd Update(const Msg& msg) override {
    if (auto* k = As<KeyMsg>(msg)) {
      keys.push_back(k->key.String());
      if (k->key.String() == "q") return Quit();
    }
    if (auto* w = As<WindowSizeMsg>(msg)) width = w->width;
    if (auto* s = As<SignalMsg>(msg)) {
      signal = s->signal;
      return Quit();
    }
    if (As<std::string>(msg)) ++count;
    return nullptr;
  }
  std::string View() override {
    shown = count;
    return "count " + std::to_string(count) + "\nline two";
  }
  std::vector<std::string> keys;
  int count = 0;
  std::atomic<bool> started{false};
  std::atomic<int> shown{-1};  // the count of the last frame drawn
  int width = 0;
  int signal = 0;
};

// Runs the counting model, sending two messages, with frames going to a
// string and the terminal (for the size and the checks) on outputFd, TERM
// being term.
std::string CountTwice(int outputFd, const char* term) {
  CountingModel m;
  std::ostringstream out;
  Program p(m, {.output = &out,
                .outputFd = outputFd,
                .catchSignals = false,
                .frameInterval = std::chrono::milliseconds(0),
                .lookupEnv = velmora::testing::FixedEnv({{"TERM", term}})});
  std::thread t([&] {
    // Each message once the frame before it is drawn.
    EXPECT_TRUE(WaitUntil([&] { return m.started && m.shown == 0; }));
    p.Send(std::string("a"));
    EXPECT_TRUE(WaitUntil([&] { return m.shown == 1; }));
    p.Send(std::string("b"));
    EXPECT_TRUE(WaitUntil([&] { return m.shown == 2; }));
    p.Quit();
  });
  EXPECT_TRUE(p.Run());
  t.join();
  return out.str();
}

TEST(ProgramTest, RendersInlineAndOverwritesThePreviousFrame) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 100, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::string s = CountTwice(slave, "xterm-256color");
  close(master);
  close(slave);
  // The cursor stays shown and autowrap is left as it is: a program ended
  // by any signal leaves the terminal as it found it.
  EXPECT_TRUE(s.starts_with("\x1b[Kcount ")) << s;
  EXPECT_EQ(s.find("\x1b[?25"), std::string::npos) << s;
  EXPECT_EQ(s.find("\x1b[?7"), std::string::npos) << s;
  // Up from the row below the frame to its first line, each line on an
  // erased row, and down to the row below again; the last frame stays there.
  EXPECT_NE(s.find("\r\x1b[2A\x1b[Kcount 2\r\n\x1b[Kline two\r\n\x1b[J"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("count 2\r\n\x1b[Kline two\r\n\x1b[J")) << s;
  EXPECT_EQ(s.find("\x1b[?1049h"), std::string::npos);  // never the alternate screen
}

TEST(ProgramTest, OffATerminalOrOnADumbOneNothingMovesTheCursor) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 100, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  for (auto [fd, term] : {std::pair{-1, "xterm-256color"}, std::pair{slave, "dumb"}}) {
    SCOPED_TRACE(term);
    std::string s = CountTwice(fd, term);
    // The first frame, then the last one on lines of its own.
    EXPECT_TRUE(s.starts_with("count ")) << s;
    EXPECT_TRUE(s.ends_with("\ncount 2\nline two\n")) << s;
    EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
    EXPECT_EQ(s.find('\r'), std::string::npos) << s;
  }
  close(master);
  close(slave);
}

// Where the cursor cannot move, a question (everyFrame) writes every frame
// that changed on lines of its own; other screens, and output that is no
// terminal, keep the first and the last frame. A question takes a terminal
// that names no type for one without cursor control.
TEST(ProgramTest, AQuestionWithoutCursorControlWritesEveryFrame) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 100, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  const std::string every = "count 1\nline two\ncount 2\nline two\ncount 3\nline two\n";
  const std::string firstAndLast = "count 1\nline two\ncount 3\nline two\n";
  struct Case {
    int fd;
    const char* term;
    bool everyFrame;
    std::string want;  // empty: redrawn in place
  } cases[] = {
      {slave, "dumb", true, every},        {slave, "", true, every},
      {-1, "dumb", true, firstAndLast},    {slave, "dumb", false, firstAndLast},
      {slave, "xterm-256color", true, ""}, {slave, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term) + (c.fd < 0 ? " no terminal" : "") +
                 (c.everyFrame ? " question" : " screen"));
    CountingModel m;
    std::ostringstream out;
    Program p(m, {.output = &out,
                  .outputFd = c.fd,
                  .catchSignals = false,
                  .frameInterval = std::chrono::milliseconds(0),
                  .lookupEnv = velmora::testing::FixedEnv({{"TERM", c.term}}),
                  .everyFrame = c.everyFrame});
    // Queued before the run: each is handled and drawn in turn.
    for (const char* s : {"a", "b", "c"}) p.Send(std::string(s));
    p.Quit();
    ASSERT_TRUE(p.Run());
    if (c.want.empty()) {
      EXPECT_TRUE(out.str().starts_with("\x1b[Kcount 1")) << out.str();
    } else {
      EXPECT_EQ(out.str(), c.want);
    }
  }
  close(master);
  close(slave);
}

TEST(ProgramTest, HeadlessDrawsNothingButHandlesEverything) {
  CountingModel m;
  std::ostringstream out;
  Program p(m, {.output = &out, .renderer = false, .catchSignals = false});
  p.Send(std::string("a"));
  p.Send(std::string("b"));
  p.Quit();
  ASSERT_TRUE(p.Run());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(m.count, 2);
}

TEST(ProgramTest, ReadsKeysInRawModeAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 100, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  CountingModel m;
  std::ostringstream out;
  Program p(m, {.output = &out, .outputFd = slave, .inputFd = slave, .catchSignals = false});
  std::thread t([&] {
    EXPECT_TRUE(WaitUntil([&] { return m.started.load(); }));
    struct termios during;
    tcgetattr(slave, &during);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ISIG);
    const std::string keys = "x\x03\x1b[200~pasted\x1b[201~q";
    (void)!write(master, keys.data(), keys.size());
  });
  ASSERT_TRUE(p.Run());
  t.join();
  EXPECT_EQ(m.keys, (std::vector<std::string>{"x", "ctrl+c", "pasted", "q"}));
  EXPECT_EQ(m.width, 100);
  struct termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // Bracketed paste switched off again; the cursor and autowrap were never
  // touched.
  char buf[4096];
  ssize_t n = read(master, buf, sizeof buf);
  std::string written(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(written.find("\x1b[?25"), std::string::npos);
  EXPECT_EQ(written.find("\x1b[?7"), std::string::npos);
  EXPECT_NE(written.find("\x1b[?2004l"), std::string::npos);
  close(master);
  close(slave);
}

TEST(ProgramTest, SignalsBecomeMessages) {
  CountingModel m;
  Program p(m, {.output = nullptr});
  std::thread t([&] {
    // Only once it catches signals: before that SIGTERM ends the test.
    if (WaitUntil([&] { return m.started.load(); })) {
      kill(getpid(), SIGTERM);
    } else {
      ADD_FAILURE() << "the program never started";
      p.Quit();
    }
  });
  ASSERT_TRUE(p.Run());
  t.join();
  EXPECT_EQ(m.signal, SIGTERM);
}

}  // namespace
}  // namespace velmora::tui
