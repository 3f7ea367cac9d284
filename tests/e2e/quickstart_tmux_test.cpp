// `system quickstart` on a real terminal: tmux runs it in a pane of a private
// tmux server, the test types into the pane and reads it back.

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support/tmux.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

TEST(QuickstartTerminal, HiddenKeyMenuAndNarrowPlan) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  TempDir home, work;
  Tmux pane{{.name = "velmora-qs"}};
  const std::string cmd =
      "env -u NO_COLOR -u VELMORA_CRED_API_KEY VELMORA_HOME_DIR=" + Q(home.path()) +
      " TERM=xterm-256color " + Q(BuiltProgram("velmora")) +
      " --server https://localhost:9090 system quickstart --dry-run; echo $? > " +
      Q(work / "status") + "; sleep 600";
  ASSERT_EQ(pane.Cmd({"new-session", "-d", "-s", "s", "-x", "70", "-y", "50", cmd}).status, 0);

  std::string screen = pane.WaitFor("Enter API key:");
  ASSERT_NE(screen.find("Enter API key:"), std::string::npos) << screen;
  const std::string key(40, '4');  // a form several providers use: the menu decides
  pane.TypeLine(key);
  screen = pane.WaitFor("Select the provider (number or name):");
  EXPECT_EQ(screen.find(key), std::string::npos) << screen;  // typed without echo
  EXPECT_NE(screen.find("  1. Cohere\n  2. OpenAI\n"), std::string::npos) << screen;
  pane.TypeLine("jina");

  screen = pane.WaitFor("Dry run: no server calls");
  EXPECT_NE(screen.find("Provider: Jina AI"), std::string::npos) << screen;
  // 70 columns: the configuration cell wraps inside the table.
  EXPECT_NE(screen.find("Name:"), std::string::npos);
  EXPECT_EQ(screen.find("Name: jina-jina-embeddings-v5-text-small-1024-dense"), std::string::npos)
      << screen;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(" \xE2\x94\x81")) {
      EXPECT_LE(line.size() / 3, 69u) << line;  // the rule: three bytes a cell
    }
  }
  const std::string coloured = pane.Capture(true);
  EXPECT_NE(coloured.find("38;5;245"), std::string::npos) << coloured;  // the header rule
  EXPECT_EQ(coloured.find(key), std::string::npos);

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!PathExists(work / "status") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(work / "status"), "0\n");
  EXPECT_FALSE(PathExists(home / "quickstart"));
}

}  // namespace
}  // namespace velmora::testing
