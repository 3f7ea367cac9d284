// A private tmux server for a test that drives a program in a real terminal:
// the test starts a session "s", types into its pane and reads it back. The
// server goes away with the object, and so does everything its panes ran:
// the object is gone only once they have ended, so that no shell writes its
// history or variables into a test's directory after the test removed it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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
  ~Tmux() {
    const std::vector<pid_t> ran = paneProcesses();
    (void)Cmd({"kill-server"});
    // The panes' processes end on the hang-up; one that does not is killed.
    // Only those still running: the number of one that ended may be another
    // process's by now.
    if (!allEnded(ran, std::chrono::seconds(10))) {
      for (pid_t pid : ran) {
        if (isRunning(pid)) (void)::kill(pid, SIGKILL);
      }
      (void)allEnded(ran, std::chrono::seconds(5));
    }
  }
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
  // The processes of every pane and all their descendants.
  std::vector<pid_t> paneProcesses() const {
    std::vector<pid_t> found;
    std::istringstream panes(Cmd({"list-panes", "-a", "-F", "#{pane_pid}"}).out);
    for (std::string line; std::getline(panes, line);) {
      if (const long pid = std::atol(line.c_str()); pid > 0) found.push_back(pid_t(pid));
    }
    // Parents from /proc, then the descendants of what was found, level by
    // level.
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status(e.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) {
          children.emplace(pid_t(std::atol(line.c_str() + 5)), pid_t(std::atol(name.c_str())));
          break;
        }
      }
    }
    for (size_t i = 0; i < found.size(); ++i) {
      auto [from, to] = children.equal_range(found[i]);
      for (auto it = from; it != to; ++it) found.push_back(it->second);
    }
    return found;
  }
  // Whether every process of pids has ended (gone, or a zombie) within limit.
  static bool allEnded(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      bool running = false;
      for (pid_t pid : pids) running = running || isRunning(pid);
      if (!running) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }

  TmuxOptions options_;
  std::string socket_;
};

}  // namespace velmora::testing
