// An Env left with its own collaborators reads and writes through the streams
// of the tree it is attached to, never the process's descriptors.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/terminal.h"
#include "cli/command.h"
#include "env/env.h"
#include "net/connection.h"

namespace velmora::env {
namespace {

using std::chrono::seconds;

struct Tree {
  std::shared_ptr<Env> env = std::make_shared<Env>();
  cli::Command root{{.use = "velmora"}};
  std::istringstream in;
  std::ostringstream out, err;

  explicit Tree(std::string input, base::StreamFd inFd = {}) : in(std::move(input)) {
    Attach(root, env);
    root.SetStreams({.in = &in, .out = &out, .err = &err, .inFd = inFd});
  }
};

// Whatever fd 0 of the test process is, the input stream decides: one with
// no descriptor is no terminal and its hidden line is a line of the stream;
// one on a terminal is read there, with the echo off.
TEST(EnvStreams, HiddenLineAndTerminalCheckFollowTheInputStream) {
  Tree piped("s3cr\bet\r\nnext\n");
  EXPECT_FALSE(piped.env->stdinIsTTY());
  auto line = piped.env->readHiddenLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "s3cet");
  line = piped.env->readHiddenLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "next");
  line = piped.env->readHiddenLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "EOF");

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Tree typed("not this\n", base::StreamFd{slave, true});
  EXPECT_TRUE(typed.env->stdinIsTTY());
  std::thread typist([&] {
    // The line is typed once the echo is off, as a person would after the
    // prompt.
    for (int i = 0; i < 500; ++i) {
      termios t{};
      if (tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)!write(master, "typed\n", 6);
  });
  line = typed.env->readHiddenLine();
  typist.join();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "typed");
  close(master);
  close(slave);
}

// Warnings and the connection layer's notices go to the tree's error stream
// unless a stream of their own is given.
TEST(EnvStreams, WarningsAndNoticesGoToTheTreesErrorStream) {
  Tree tree("");
  tree.env->lookupEnv = [](const char* name) {
    return std::string(std::string_view(name) == "VELMORA_CLI_SKIP_CONNECT_PROBE" ? "true" : "");
  };
  tree.env->warn("credential file f has mode 0644");
  tree.env->settings.serverAddress = "http://example.invalid:2";
  tree.env->settings.profileWarning = "Warning: ignoring profile file p: unreadable\n";
  auto conn = tree.env->Connection(seconds(1));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(tree.err.str(),
            "Warning: credential file f has mode 0644\n"
            "Warning: ignoring profile file p: unreadable\n"
            "Warning: connection to http://example.invalid:2 uses mode plaintext: requests and "
            "the API key travel unencrypted\n");
  EXPECT_EQ(tree.out.str(), "");

  std::ostringstream own;
  tree.env->notices = &own;
  tree.env->warn("w");
  EXPECT_EQ(own.str(), "Warning: w\n");
}

}  // namespace
}  // namespace velmora::env
