/*
 * Checks hidden password input, colour depth selection and warning output, using real
 * pseudo-terminals and pipes where a descriptor is needed. Tests built on Pty skip themselves when
 * none can be opened. The password test runs the blocking read in a second thread while the main
 * thread plays the user. Colour choice is tested once through descriptors and once as a table,
 * where a plain bool stands in for the terminal.
 */
#include "base/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/env_lookup.h"
#include "support/run.h"

namespace velmora::base {
namespace {

// A pseudo-terminal pair: the test types on the controller side, the code
// under test reads the other side.
class Pty {
 public:
  // A failed step returns early with device_ still -1, so ok() is false and the destructor closes
  // only what was opened. O_NOCTTY keeps the pair from becoming the test process's controlling
  // terminal.
  Pty() {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) return;
    const char* name = ptsname(controller_);
    if (name != nullptr) device_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (device_ >= 0) close(device_);
    if (controller_ >= 0) close(controller_);
  }
  bool ok() const { return controller_ >= 0 && device_ >= 0; }
  int device() const { return device_; }
  // A failed ASSERT here returns only from Type; the calling test runs on.
  void Type(std::string_view s) {
    ASSERT_EQ(write(controller_, s.data(), s.size()), ssize_t(s.size()));
  }
  // Whatever the terminal echoed back so far.
  std::string Echoed() {
    std::string out;
    // Non-blocking mode ends the loop below once nothing is left to read. With the device side
    // still open, a blocking read would wait forever.
    const int flags = fcntl(controller_, F_GETFL);
    fcntl(controller_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(controller_, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    fcntl(controller_, F_SETFL, flags);
    return out;
  }

 private:
  int controller_ = -1;
  int device_ = -1;
};

TEST(TerminalTest, ReadPasswordLineHidesInputAndRestoresTheTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  termios before{};
  ASSERT_EQ(tcgetattr(pty.device(), &before), 0);

  // Type only once echo is off: the terminal echoes input as it arrives.
  std::optional<Result<std::string>> line;
  // The thread writes line and the test reads it only after join(), so no lock is needed.
  std::thread reader([&] { line = ReadPasswordLine(pty.device()); });
  // EXPECT rather than ASSERT: returning here would destroy a joinable thread, which terminates
  // the process.
  EXPECT_TRUE(velmora::testing::WaitUntil([&] {
    termios now{};
    return tcgetattr(pty.device(), &now) == 0 && (now.c_lflag & ECHO) == 0;
  }));
  // The backspace removes the x, so "secx" becomes "sec" and "ret" completes "secret"; the
  // carriage return ends the line.
  pty.Type("secx\bret\r");
  reader.join();
  ASSERT_TRUE(line->has_value()) << line->error().message();
  EXPECT_EQ(**line, "secret");
  EXPECT_EQ(pty.Echoed().find("sec"), std::string::npos);

  termios after{};
  ASSERT_EQ(tcgetattr(pty.device(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TerminalTest, ReadPasswordLineFailsAtEndOfInputAndOffTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  // Typed before the call, so the byte must survive in the terminal's input queue until the read.
  pty.Type("\x04");  // end of input on an empty line
  auto eof = ReadPasswordLine(pty.device());
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(), "EOF");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end is still open and the pipe empty, so the call has to fail before it reads or it
  // would block.
  auto notTTY = ReadPasswordLine(fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(notTTY.has_value());
  EXPECT_EQ(notTTY.error().message(), "inappropriate ioctl for device");
}

TEST(TerminalTest, ColorEnabledOnlyOnAPlainTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto enabled = [](int fd, std::map<std::string, std::string> vars) {
    return OutputColorDepth(fd, ColorPolicy::kTerminal, testing::FixedEnv(std::move(vars))) !=
           ColorDepth::kNone;
  };
  EXPECT_TRUE(enabled(pty.device(), {{"TERM", "xterm"}}));
  // An open descriptor that is no terminal, then an invalid one: both give no colour.
  EXPECT_FALSE(enabled(fds[1], {{"TERM", "xterm"}}));
  EXPECT_FALSE(enabled(-1, {{"TERM", "xterm"}}));
  EXPECT_TRUE(enabled(pty.device(), {{"NO_COLOR", ""}, {"TERM", "xterm"}}));  // empty: unset
  EXPECT_FALSE(enabled(pty.device(), {{"NO_COLOR", "1"}, {"TERM", "xterm"}}));
  EXPECT_FALSE(enabled(pty.device(), {{"TERM", "dumb"}}));
  close(fds[0]);
  close(fds[1]);
}

// Every combination of the variables and the terminal, under both policies.
// With NO_COLOR set and not empty, or no terminal, there is never colour; in
// the other cases TERM and COLORTERM decide as the rows say. The cursor may
// move on any terminal whose TERM is not "dumb", whatever NO_COLOR says.
TEST(TerminalTest, ColourDecisionTable) {
  const struct {
    // nullopt leaves the variable out of the environment, which is distinct from setting it to "".
    std::optional<std::string> term, colorterm;
    // Expected depth under kTerminal and kNamedTerminal; the two differ only in rows where TERM is
    // empty or unset.
    ColorDepth terminal, namedTerminal;
  } rows[] = {
      {"dumb", "truecolor", ColorDepth::kNone, ColorDepth::kNone},
      {"dumb", "24bit", ColorDepth::kNone, ColorDepth::kNone},
      {"dumb", std::nullopt, ColorDepth::kNone, ColorDepth::kNone},
      {"xterm", "truecolor", ColorDepth::kTrueColor, ColorDepth::kTrueColor},
      {"xterm", "24bit", ColorDepth::kTrueColor, ColorDepth::kTrueColor},
      {"xterm", "TrueColor", ColorDepth::kTrueColor, ColorDepth::kTrueColor},
      {"xterm", std::nullopt, ColorDepth::k16, ColorDepth::k16},
      {"xterm-256color", "truecolor", ColorDepth::kTrueColor, ColorDepth::kTrueColor},
      {"xterm-256color", "24bit", ColorDepth::kTrueColor, ColorDepth::kTrueColor},
      {"xterm-256color", std::nullopt, ColorDepth::k256, ColorDepth::k256},
      {"", "truecolor", ColorDepth::kTrueColor, ColorDepth::kNone},
      {"", std::nullopt, ColorDepth::k16, ColorDepth::kNone},
      {std::nullopt, "truecolor", ColorDepth::kTrueColor, ColorDepth::kNone},
      {std::nullopt, "24bit", ColorDepth::kTrueColor, ColorDepth::kNone},
      {std::nullopt, std::nullopt, ColorDepth::k16, ColorDepth::kNone},
  };
  const std::optional<std::string> noColors[] = {std::nullopt, "", "1"};
  // 15 rows, 3 NO_COLOR states and 2 terminal states give 90 combinations.
  for (const auto& row : rows) {
    for (const auto& noColor : noColors) {
      for (bool tty : {true, false}) {
        std::map<std::string, std::string> vars;
        if (row.term) vars["TERM"] = *row.term;
        if (row.colorterm) vars["COLORTERM"] = *row.colorterm;
        if (noColor) vars["NO_COLOR"] = *noColor;
        SCOPED_TRACE(::testing::Message()
                     << "TERM=" << row.term.value_or("(unset)")
                     << " COLORTERM=" << row.colorterm.value_or("(unset)")
                     << " NO_COLOR=" << noColor.value_or("(unset)") << " tty=" << tty);
        const EnvLookup env = testing::FixedEnv(vars);
        // An unset optional never equals "1", so unset and empty NO_COLOR both leave colour to the
        // row.
        const bool off = !tty || noColor == "1";
        EXPECT_EQ(DetectColorDepth(ColorPolicy::kTerminal, tty, env),
                  off ? ColorDepth::kNone : row.terminal);
        EXPECT_EQ(DetectColorDepth(ColorPolicy::kNamedTerminal, tty, env),
                  off ? ColorDepth::kNone : row.namedTerminal);
        // An unset TERM also compares unequal to "dumb", so the cursor may move there.
        EXPECT_EQ(CursorMovesEnabled(tty, env), tty && row.term != "dumb");
      }
    }
  }
}

TEST(TerminalTest, WriteWarningWritesOneLineOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text buffered earlier must go to the real standard error, not into the pipe.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // "% f" would be taken as a conversion if the message were used as a printf format.
  WriteWarning("disk /data is 93% full");
  std::fflush(stderr);
  // Restoring standard error and closing fds[1] drops both write ends held here, so the read below
  // returns 0 instead of blocking if nothing was written.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  char buf[128];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "Warning: disk /data is 93% full\n");
}

}  // namespace
}  // namespace velmora::base
