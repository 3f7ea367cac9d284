// `system quickstart undo` in a real, narrow terminal: the review lists names
// and then the IDs, the confirmation waits for an answer while holding the
// run's lock, and the answer runs the undo.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/tmux.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kKey = "sk-proj-tmuxtmuxtmuxtmuxtmuxtmuxtmuxtmux0123";

TEST(QuickstartUndoTerminal, NarrowUndoReviewWaitsForItsAnswerUnderTheLock) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  standin::StandIn s({.scenario = R"({"seed": {"role_assignments": [{
      "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
      "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
      "assigned_resource": {"instance": {}}}]}})"});
  ASSERT_TRUE(s.ok()) << s.error();
  TempDir home, work;
  // The provider key goes only to processes started with this map; the pane's command below sets
  // its own variables and leaves the key out.
  std::map<std::string, std::optional<std::string>> env = {{"VELMORA_HOME_DIR", home.path()},
                                                           {"VELMORA_API_KEY", "server-key"},
                                                           {"VELMORA_CRED_API_KEY", kKey},
                                                           {"VELMORA_PROFILE", std::nullopt},
                                                           {"NO_COLOR", "1"}};
  const std::string velmora = BuiltProgram("velmora");
  auto made = RunProcess({velmora, "--server", s.url("http"), "system", "quickstart", "--provider",
                          "openai", "--yes", "--output", "json"},
                         {.env = env});
  ASSERT_EQ(made.status, 0) << made.err;
  auto result = nlohmann::json::parse(made.out);
  const std::string id = result["runId"];
  const std::string embedder = result["steps"][0]["resourceId"];

  // -J makes tmux join wrapped lines in a capture. The question is 89 characters long and the pane
  // has 70 columns, so without it the search for the whole sentence would fail.
  Tmux tmux{{.name = "velmora-qs-undo", .capture = {"-J"}}};
  // The echo turns the exit status into text the test can wait for, and the sleep keeps the pane
  // open after undo ends, so its last screen can still be read.
  std::string cmd = "env VELMORA_HOME_DIR=" + Q(home.path()) +
                    " VELMORA_API_KEY=server-key NO_COLOR=1 TERM=xterm " + Q(velmora) +
                    " --server " + Q(s.url("http")) + " system quickstart undo " + id +
                    "; echo \"exit=$?\"; sleep 600";
  auto started = tmux.Cmd({"new-session", "-d", "-s", "s", "-x", "70", "-y", "60", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  std::string pane = tmux.WaitFor("[y/N]:");
  ASSERT_NE(pane.find("Apply these undo actions, including deletion of created spaces and their "
                      "contents? [y/N]:"),
            std::string::npos)
      << pane;
  EXPECT_NE(pane.find("Review undo"), std::string::npos) << pane;
  // Narrow: the IDs are listed after the table.
  EXPECT_NE(pane.find("Resource IDs"), std::string::npos) << pane;
  EXPECT_NE(pane.find(embedder), std::string::npos) << pane;

  // While the prompt waits, the run is locked.
  auto second =
      RunProcess({velmora, "--server", s.url("http"), "system", "quickstart", "retry", id, "--yes"},
                 {.env = env});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("quick-start run " + id + " is already active in another process"),
            std::string::npos)
      << second.err;

  // The answer is sent only after the retry has been turned away; sent earlier, undo could finish
  // and release the run first.
  ASSERT_EQ(tmux.Cmd({"send-keys", "-t", "s", "y", "Enter"}).status, 0);
  pane = tmux.WaitFor("exit=");
  EXPECT_NE(pane.find("Quickstart undone"), std::string::npos) << pane;
  EXPECT_NE(pane.find("exit=0"), std::string::npos) << pane;
  // The provider key was never typed or shown anywhere in the terminal.
  EXPECT_EQ(pane.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
