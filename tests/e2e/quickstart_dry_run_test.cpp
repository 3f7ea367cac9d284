// `velmora system quickstart` up to its dry run, as a user runs it.
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/tmux.h"
#include "standin/launch.h"
#include "support/run.h"
#include "tui/style.h"

namespace velmora::testing {
namespace {

ProcessResult Velmora(const TempDir& home, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), BuiltProgram("velmora"));
  env["VELMORA_HOME_DIR"] = home.path();
  for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY",
                        "VELMORA_CRED_API_KEY", "NO_COLOR"}) {
    // Keeps an entry the caller passed: the first test hands in a provider key, which a plain
    // assignment would wipe out.
    env.try_emplace(v, std::nullopt);
  }
  return RunProcess(args, {.env = env});
}

TEST(QuickstartDryRun, PlansWithoutContactingAnything) {
  TempDir home;
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string key = "sk-proj-e2eSecretKey";
  auto r = Velmora(home,
                   {"--server", server.url("http"), "system", "quickstart", "--provider", "openai",
                    "--dry-run", "--output", "json"},
                   {{"VELMORA_CRED_API_KEY", key}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\"dryRun\":true,\"serverUrl\":\"" + server.url("http") +
                                "\",\"plan\":{\"provider\":\"OPENAI\",\"spaceName\":\"My first "
                                "space\",\"withSpace\":true},\"steps\":[{\"kind\":\"embedder\""))
      << r.out;
  // The plan is made with the key at hand but must not repeat it.
  EXPECT_EQ(r.out.find(key), std::string::npos);
  // The server was up and would have recorded a request, so an empty list means that none was
  // sent.
  EXPECT_TRUE(server.Records().empty());
  EXPECT_FALSE(PathExists(home / "quickstart"));

  // The table form, through a pipe: the wide layout and no colour codes.
  auto t = Velmora(home, {"--server", server.url("http"), "system", "quickstart", "--provider",
                          "cohere", "--dry-run"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("Quickstart plan\nServer: " + server.url("http") +
                                "\nProvider: Cohere\n\n  Resource   Configuration"))
      << t.out;
  // NO_COLOR is not set for this run, so the missing escape character is owed to the pipe.
  EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
  EXPECT_NE(t.out.find("Not offered by this provider"), std::string::npos);
  EXPECT_TRUE(server.Records().empty());
}

// On a terminal of 40 and of 20 columns the plan's table is too narrow for
// its columns: each row is shown as labels and values, the values beside
// their labels or below them, wrapped at blanks or after hyphens and slashes,
// never a letter a row.
TEST(QuickstartDryRun, ANarrowTerminalShowsThePlanAsLabelsAndValues) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  // At 40 columns values start after 17 columns, and text-embedding-3-small with its 22 characters
  // fits beside its label. At 20 columns values go below the label, indented by four:
  // text-embedding- fills 19 columns and 3-small moves to the next line.
  const struct {
    int cols;
    std::vector<std::string> shown;  // lines of the pane, in this order
  } cases[] = {
      {40,
       {"  Resource       embedder", "  Configuration  text-embedding-3-small",
        "                 Name: openai-text-", "                 embedding-3-small-",
        "                 1536-dense", "                 Endpoint: https://",
        "                 api.openai.com/v1", "  Status         planned"}},
      {20,
       {"  Resource", "    embedder", "  Configuration", "    text-embedding-", "    3-small",
        "  Status", "    planned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    TempDir home, work;
    // With -J tmux joins lines that it wrapped itself, so a row too wide for the pane comes back
    // as one long line and fails the width check below. It also keeps trailing blanks, which are
    // stripped before comparing.
    Tmux pane{{.name = "velmora-qs-plan", .capture = {"-J"}}};
    // The sleep keeps the pane's command alive after the program ends; otherwise the session would
    // close and its screen could no longer be read.
    const std::string cmd = "env -u NO_COLOR VELMORA_HOME_DIR=" + Q(home.path()) +
                            " VELMORA_CRED_API_KEY=sk-test TERM=xterm-256color " +
                            Q(BuiltProgram("velmora")) +
                            " --server https://localhost:9090 system quickstart --provider openai "
                            "--dry-run; echo $? > " +
                            Q(work / "status") + "; sleep 600";
    ASSERT_EQ(
        pane.Cmd({"new-session", "-d", "-s", "s", "-x", std::to_string(c.cols), "-y", "120", cmd})
            .status,
        0);
    const std::string screen = pane.WaitFor("Dry run: no server calls");
    ASSERT_NE(screen.find("Dry run: no server calls"), std::string::npos) << screen;
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
    }
    auto at = lines.begin();
    for (const std::string& want : c.shown) {
      // Each search starts at the previous match, so the lines must appear in the listed order,
      // though others may stand between them.
      at = std::find(at, lines.end(), want);
      ASSERT_NE(at, lines.end()) << want << "\n" << screen;
    }
    // Nothing of the table wider than the pane, and no row of one letter.
    auto row = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("  Resource"); });
    for (; row != lines.end() && !row->starts_with("Space chunking"); ++row) {
      EXPECT_LE(tui::DisplayWidth(*row), c.cols) << *row;
      if (!row->empty()) {
        // A line with a single character has it in the last place: for four blanks and a letter, 4
        // + 1 equals the size of 5.
        EXPECT_NE(row->find_first_not_of(' ') + 1, row->size()) << screen;
      }
    }
  }
}

TEST(QuickstartDryRun, RefusalsPrintUsageAndExitOne) {
  TempDir home;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--no-space", "--space-name", "x"},
       "Error: --space-name and --no-space cannot be combined\n"},
      {{"--output", "yaml"}, "Error: --output must be table or json\n"},
      {{"--dry-run"},
       "Error: provide a provider key with --cred-api-key-file, --cred-api-key -, or "
       "VELMORA_CRED_API_KEY; interactive key input requires a terminal\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"system", "quickstart"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // No provider key is passed and there is no terminal to ask on, which the last case depends
    // on.
    auto r = Velmora(home, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Usage:\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    // Nothing goes to stdout, so a caller that reads the result from there does not take the usage
    // text for a plan.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(PathExists(home / "quickstart"));
}

}  // namespace
}  // namespace velmora::testing
