// The live screen of `memory create-batch` in a real terminal: tmux runs the
// command in a pane of a private tmux server, and the test reads the pane.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/memory_test_util.h"
#include "e2e/support/tmux.h"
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
  // Starts the command in a 120x40 pane; its exit status lands in a file.
  void Launch() {
    std::string cmd =
        "env VELMORA_HOME_DIR=" + Q(home.path()) + " VELMORA_SERVER_URL=" + Q(server.url("http")) +
        " VELMORA_API_KEY=test-key VELMORA_BATCH_POLL_INTERVAL_MS=200 TERM=xterm-256color " +
        Q(BuiltProgram("velmora")) + " memory create-batch --space-id " + kSpace + " --dir " +
        Q(files.path()) + "; echo $? > " + Q(work / "status") + "; sleep 600";
    auto r = tmux.Cmd({"new-session", "-d", "-s", "s", "-x", "120", "-y", "40", cmd});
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
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  pane = tmux.Capture();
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
