// The live screen of `memory create-batch` in a real terminal: tmux runs the
// command in a pane of a private tmux server, and the test reads the pane.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/memory_test_util.h"
#include "e2e/support/tmux.h"
#include "standin/launch.h"
#include "support/run.h"
#include "tui/style.h"

namespace velmora::testing {
namespace {

// A label and value as the screen aligns them.
std::string Count(const std::string& label, const std::string& value) {
  return fmt::format("  {:<18} {}", label, value);
}

class CreateBatchScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server.ok()) << server.error();
    for (int i = 0; i < 3; ++i)
      WriteFile(files / ("f" + std::to_string(i) + ".txt"), "x" + std::to_string(i));
  }
  // Starts the command in a pane of cols x rows, after the shell command
  // first; its exit status lands in a file. By default it uploads the three
  // files to the fixture's stand-in.
  void Launch(int cols = 120, int rows = 40, const std::string& first = "",
              const std::string& dir = "", const std::string& url = "",
              const std::string& flags = "", const std::string& after = "") {
    std::string cmd =
        first + "env VELMORA_HOME_DIR=" + Q(home.path()) +
        " VELMORA_SERVER_URL=" + Q(url.empty() ? server.url("http") : url) +
        " VELMORA_API_KEY=test-key VELMORA_BATCH_POLL_INTERVAL_MS=200 TERM=xterm-256color " +
        Q(BuiltProgram("velmora")) + " memory create-batch --space-id " + kSpace + " --dir " +
        Q(dir.empty() ? files.path() : dir) + flags + "; echo $? > " + Q(work / "status") + after +
        "; sleep 600";
    auto r = tmux.Cmd({"new-session", "-d", "-s", "s", "-x", std::to_string(cols), "-y",
                       std::to_string(rows), cmd});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Status(int seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (PathExists(work / "status")) {
        std::string s = ReadFile(work / "status");
        if (!s.empty()) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // The values the screen's clock shows in pane ("Elapsed: 3s" gives "3s"):
  // the clock moves on only in a new frame.
  static std::vector<std::string> Clocks(const std::string& pane) {
    std::vector<std::string> found;
    const std::string label = "Elapsed: ";
    for (size_t at = pane.find(label); at != std::string::npos; at = pane.find(label, at + 1)) {
      const size_t from = at + label.size();
      found.push_back(pane.substr(from, pane.find_first_of(" \n", from) - from));
    }
    return found;
  }
  // Waits until ticks more frames with a clock value pane does not show were
  // drawn; the pane then.
  std::string WaitForClockTicks(std::string pane, int ticks) {
    for (int i = 0; i < ticks; ++i) {
      const auto before = Clocks(pane);
      EXPECT_TRUE(WaitUntil([&] {
        pane = tmux.Capture();
        for (const auto& c : Clocks(pane)) {
          if (std::find(before.begin(), before.end(), c) == before.end()) return true;
        }
        return false;
      })) << pane;
    }
    return pane;
  }
  // The lines of the pane's scrollback.
  int History() const {
    auto r = tmux.Cmd({"display-message", "-p", "-t", "s", "#{history_size}"});
    return std::atoi(r.out.c_str());
  }
  static int Occurrences(const std::string& pane, const std::string& text) {
    int n = 0;
    for (size_t at = pane.find(text); at != std::string::npos; at = pane.find(text, at + 1)) ++n;
    return n;
  }
  static std::string LineWith(const std::string& pane, const std::string& text) {
    for (const auto& l : tui::SplitLines(pane)) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

  // Processing never finishes, so the screen stays up until the user quits.
  standin::StandIn server{{.extraArgs = {"--batch-processing", "stall=f"}}};
  TempDir home, files, work;
  Tmux tmux{{.name = "velmora-batch"}};
};

TEST_F(CreateBatchScreen, FullWidthBarsShrinkOnResizeAndQQuits) {
  Launch();
  std::string pane = tmux.WaitFor(Count("Processing:", "3/3"));
  ASSERT_NE(pane.find(Count("Files discovered:", "3")), std::string::npos) << pane;
  EXPECT_NE(pane.find(Count("Files queued:", "3")), std::string::npos) << pane;
  EXPECT_NE(pane.find("Server (Last poll: "), std::string::npos) << pane;
  EXPECT_EQ(pane.find("Server (Last poll: --)"), std::string::npos) << pane;
  std::string uploaded = LineWith(pane, "Files uploaded:");
  ASSERT_FALSE(uploaded.empty()) << pane;
  EXPECT_EQ(tui::DisplayWidth(uploaded), 118) << uploaded;
  EXPECT_TRUE(uploaded.ends_with(" 100%")) << uploaded;

  ASSERT_EQ(tmux.Cmd({"resize-window", "-t", "s", "-x", "40", "-y", "40"}).status, 0);
  // Two ticks of the clock: the second frame comes well after the resize.
  pane = WaitForClockTicks(pane, 2);
  uploaded = LineWith(pane, "Files uploaded:");
  ASSERT_FALSE(uploaded.empty()) << pane;
  EXPECT_LE(tui::DisplayWidth(uploaded), 40) << uploaded;
  // The bar is at its floor of 10 cells: 5 filled before the percentage.
  size_t blocks = 0;
  for (size_t at = uploaded.find("\u2588"); at != std::string::npos;
       at = uploaded.find("\u2588", at + 1))
    ++blocks;
  EXPECT_LE(blocks, 5u) << uploaded;

  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "q"}).status, 0);
  EXPECT_EQ(Status(), "1\n");
  pane = tmux.Capture();
  EXPECT_NE(pane.find("Error: operation cancelled by user"), std::string::npos) << pane;
}

// The screen (13 lines) is taller than a 12-line pane: it keeps the pane's
// last 11 rows, and its redraws (the clock of the last poll and the elapsed
// time change every second) never push anything into the scrollback.
TEST_F(CreateBatchScreen, RedrawsOfAScreenAsTallAsThePaneLeaveTheScrollbackAlone) {
  Launch(80, 12);
  std::string pane = tmux.WaitFor(Count("Processing:", "3/3"));
  ASSERT_NE(pane.find("Elapsed: "), std::string::npos) << pane;
  const int before = History();
  pane = WaitForClockTicks(pane, 2);
  EXPECT_EQ(History(), before);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(Occurrences(pane, "Elapsed: "), 1) << pane;
  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "q"}).status, 0);
  EXPECT_EQ(Status(), "1\n");
}

// Narrowing the window re-wraps the frame on screen into more rows; the next
// frame replaces all of them, so one frame is left. The frame starts halfway
// down the pane, so the old frame's rows stay on screen.
TEST_F(CreateBatchScreen, NarrowingTheWindowLeavesOneFrame) {
  Launch(100, 40, "seq 20; ");
  std::string pane = tmux.WaitFor(Count("Processing:", "3/3"));
  ASSERT_EQ(Occurrences(pane, "Files queued:"), 1) << pane;
  ASSERT_EQ(tmux.Cmd({"resize-window", "-t", "s", "-x", "50", "-y", "40"}).status, 0);
  pane = WaitForClockTicks(pane, 2);
  for (const char* text : {"Client", "Files queued:", "Files uploaded:", "Server (Last poll: ",
                           "Pending:", "Failed:", "Elapsed: "}) {
    EXPECT_EQ(Occurrences(pane, text), 1) << text << "\n" << pane;
  }
  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "q"}).status, 0);
  EXPECT_EQ(Status(), "1\n");
}

// The window narrows while files are still going out, so that frames follow
// each other closely, and widens again: each time the pane shows one frame,
// from its first row, and nothing of an earlier one.
TEST_F(CreateBatchScreen, NarrowingDuringAnUploadLeavesOneFrame) {
  standin::StandIn slow{
      {.scenario = R"({"latency_ms": 100})", .extraArgs = {"--batch-processing", "stall=f"}}};
  ASSERT_TRUE(slow.ok()) << slow.error();
  TempDir many;
  for (int i = 0; i < 400; ++i) WriteFile(many / fmt::format("f{}.txt", i), fmt::format("x{}", i));
  Launch(80, 24, "", many.path(), slow.url("http"), " --parallel 1");
  // The number of files uploaded so far, or -1.
  auto uploaded = [](const std::string& pane) {
    const std::string line = LineWith(pane, "Files uploaded:");
    const size_t from = line.find_first_of("0123456789");
    return from == std::string::npos ? -1 : std::atoi(line.c_str() + from);
  };
  std::string pane;
  ASSERT_TRUE(WaitUntil([&] {
    pane = tmux.Capture();
    return uploaded(pane) >= 20;
  })) << pane;
  ASSERT_LT(uploaded(pane), 300) << pane;  // far from done
  const auto oneFrame = [&](const std::string& when) {
    pane = WaitForClockTicks(pane, 1);
    const auto rows = tui::SplitLines(pane);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "Client") << when << "\n" << pane;
    for (const char* text : {"Client", "Files queued:", "Files uploaded:", "Server (Last poll: ",
                             "Pending:", "Failed:", "Elapsed: "}) {
      EXPECT_EQ(Occurrences(pane, text), 1) << when << ": " << text << "\n" << pane;
    }
  };
  ASSERT_EQ(tmux.Cmd({"resize-window", "-t", "s", "-x", "50", "-y", "24"}).status, 0);
  oneFrame("narrowed");
  ASSERT_EQ(tmux.Cmd({"resize-window", "-t", "s", "-x", "80", "-y", "24"}).status, 0);
  oneFrame("widened");
  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "q"}).status, 0);
  EXPECT_EQ(Status(), "1\n");
}

// A screen killed with SIGKILL restores nothing, so it must never have
// changed what later output relies on: autowrap stays on, the cursor stays
// shown, and it waits on a clean row below the frame, so a long line printed
// afterwards starts there and wraps onto the next row.
TEST_F(CreateBatchScreen, KilledWithSigkillLeavesTheCursorShownBelowTheFrame) {
  Launch(60, 30, "", "", "", "", "; printf '%s\\n' " + std::string(90, 'L'));
  tmux.WaitFor(Count("Processing:", "3/3"));
  EXPECT_EQ(tmux.Cmd({"display-message", "-p", "-t", "s", "#{wrap_flag}"}).out, "1\n");
  // The command is the pane shell's child.
  const int shell =
      std::atoi(tmux.Cmd({"display-message", "-p", "-t", "s", "#{pane_pid}"}).out.c_str());
  const std::string children =
      ReadFile("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  const pid_t pid = std::atoi(children.c_str());
  ASSERT_GT(pid, 0) << children;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(Status(), "137\n");
  EXPECT_EQ(tmux.Cmd({"display-message", "-p", "-t", "s", "#{wrap_flag}"}).out, "1\n");
  EXPECT_EQ(tmux.Cmd({"display-message", "-p", "-t", "s", "#{cursor_flag}"}).out, "1\n");
  // The line goes on in the next row, and both rows hold nothing else: with
  // autowrap off it would stay in one row, its last cell overwritten; with
  // the cursor left inside the frame it would be written over the frame's
  // rows, their ends still showing.
  const std::string wrapped = std::string(60, 'L') + "\n" + std::string(30, 'L');
  const std::string pane = tmux.WaitFor(wrapped);
  const std::vector<std::string> rows = tui::SplitLines(pane);
  const auto first = std::find(rows.begin(), rows.end(), std::string(60, 'L'));
  ASSERT_NE(first, rows.end()) << pane;
  ASSERT_NE(first + 1, rows.end()) << pane;
  EXPECT_EQ(first[1], std::string(30, 'L')) << pane;
  // Above it (and above what the shell says of the kill), the whole frame,
  // from its first line to its last.
  EXPECT_EQ(rows.front(), "Client") << pane;
  const auto last = std::find_if(rows.begin(), first,
                                 [](const std::string& r) { return r.starts_with("Elapsed: "); });
  EXPECT_NE(last, first) << pane;
}

TEST_F(CreateBatchScreen, CtrlCCancelsAndTheTerminalIsRestored) {
  Launch();
  tmux.WaitFor(Count("Processing:", "3/3"));
  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "C-c"}).status, 0);
  EXPECT_EQ(Status(), "1\n");
  auto r = tmux.Cmd({"display-message", "-p", "-t", "s", "#{cursor_flag}"});
  EXPECT_EQ(r.out, "1\n");  // the cursor is shown again
}

}  // namespace
}  // namespace velmora::testing
