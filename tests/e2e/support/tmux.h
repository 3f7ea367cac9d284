// A private tmux server for a test that drives a program in a real terminal:
// the test starts a session "s", types into its pane and reads it back. The
// server goes away with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"

namespace velmora::testing {

// Single quotes for a word the pane's shell reads (the word has none itself).
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

struct TmuxOptions {
  // The socket's name begins with this; the process id and a count follow.
  std::string name = "velmora-tmux";
  // Flags of capture-pane besides -p (e.g. -J to join wrapped lines).
  std::vector<std::string> capture;
  // Whether a WaitFor that runs out of time fails the test.
  bool failOnTimeout = false;
};

class Tmux {
 public:
  explicit Tmux(TmuxOptions options = {}) : options_(std::move(options)) {
    static int n = 0;
    socket_ = options_.name + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  ~Tmux() { (void)Cmd({"kill-server"}); }
  static bool Available() { return access("/usr/bin/tmux", X_OK) == 0; }

  ProcessResult Cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    return RunProcess(args);
  }
  // The pane's text; with escapes, its colours and attributes too.
  std::string Capture(bool escapes = false) const {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) args.insert(args.begin() + 1, "-e");
    args.insert(args.end(), options_.capture.begin(), options_.capture.end());
    args.insert(args.end(), {"-t", "s"});
    return Cmd(args).out;
  }
  // Waits until the pane shows text; returns the pane.
  std::string WaitFor(const std::string& text, int seconds = 20) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pane;
    while (std::chrono::steady_clock::now() < until) {
      pane = Capture();
      if (pane.find(text) != std::string::npos) return pane;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (options_.failOnTimeout) ADD_FAILURE() << "the pane never showed " << text << "\n" << pane;
    return pane;
  }
  // Sends keys by their tmux names (Enter, Down, ...).
  void Keys(std::vector<std::string> keys) const {
    keys.insert(keys.begin(), {"send-keys", "-t", "s"});
    ASSERT_EQ(Cmd(keys).status, 0);
  }
  // Types text as it is.
  void Type(const std::string& text) const {
    ASSERT_EQ(Cmd({"send-keys", "-t", "s", "-l", text}).status, 0);
  }
  // Types text as it is, then Enter.
  void TypeLine(const std::string& text) const {
    ASSERT_EQ(Cmd({"send-keys", "-t", "s", "-l", text}).status, 0);
    ASSERT_EQ(Cmd({"send-keys", "-t", "s", "Enter"}).status, 0);
  }

 private:
  TmuxOptions options_;
  std::string socket_;
};

}  // namespace velmora::testing
