// `memory retrieve --post-processor-interactive`: the form in a real terminal
// (a pane of a private tmux server) against a stand-in seeded with models.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Must equal the first reranker_id in kSeed: the test that saves a choice picks the first row and
// looks for this id on the screen and in the request.
constexpr const char* kReranker = "2f1c6d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";

const char* kSeed = R"({"seed": {
  "rerankers": [{"reranker_id": "2f1c6d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "display_name": "Cohere Rerank",
                 "endpoint_url": "https://api.cohere.test", "model_identifier": "rerank-3"},
                {"reranker_id": "3f1c6d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "display_name": "Jina Rerank",
                 "endpoint_url": "https://api.jina.test", "model_identifier": "jina-m0"}],
  "llms": [{"llm_id": "4f1c6d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "display_name": "Small Chat",
            "endpoint_url": "https://llm.test", "model_identifier": "chat-s"}]}})";

class RetrieveInteractive : public ::testing::Test {
 protected:
  // The process id and a counter make up the socket name, so parallel test processes and
  // successive tests each get their own tmux server. In process 4321 the first test uses
  // velmora-pp-4321-1.
  void SetUp() override {
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server.ok()) << server.error();
    static int n = 0;
    socket = "velmora-pp-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  // Ends the session, whose shell would otherwise stay in its ten-minute sleep. The result is
  // dropped because there may be no server to kill, as after a skipped SetUp.
  void TearDown() override { (void)Tmux({"kill-server"}); }

  // Puts the program and its global options ahead of the subcommand. -L picks this test's own
  // server, and /dev/null as configuration keeps a user's tmux settings from changing keys or
  // layout.
  ProcessResult Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"});
    return RunProcess(args);
  }
  void Launch(bool withKey = true) { Launch(server, withKey); }
  void Launch(const standin::StandIn& to, bool withKey = true) {
    // The shell line has three steps: run the command, save $? to the status file, sleep. Without
    // the sleep the session would close with the command, and the final screen would be lost.
    // Values go through Q, so they must not contain a single quote.
    std::string cmd =
        "env VELMORA_HOME_DIR=" + Q(home.path()) + " VELMORA_SERVER_URL=" + Q(to.url("http")) +
        (withKey ? " VELMORA_API_KEY=test-key" : "") + " TERM=xterm-256color " +
        Q(BuiltProgram("velmora")) + " memory retrieve question --space-id " + kSpace +
        " --post-processor-interactive; echo $? > " + Q(work / "status") + "; sleep 600";
    // The size is fixed so that the form's long lines fit on one row; a line wrapped by a narrow
    // pane would not be found by a plain text search.
    auto r = Tmux({"new-session", "-d", "-s", "s", "-x", "120", "-y", "70", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Pane() const { return Tmux({"capture-pane", "-p", "-t", "s"}).out; }
  // The command's process: the one child of the pane's shell.
  pid_t CommandPid() const {
    // pane_pid is the shell, and the kernel's children file lists its child ids with spaces
    // between, of which atoi takes the first. env replaces itself with the program, so that id
    // belongs to velmora. The result is -1 without a pane and 0 when the shell has no child. Call
    // it while the command runs, as later the child is the sleep.
    const std::string shell = Tmux({"display-message", "-p", "-t", "s", "#{pane_pid}"}).out;
    const int pid = std::atoi(shell.c_str());
    if (pid <= 0) return -1;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    return std::atoi(ReadFile(task + "/children").c_str());
  }
  // Returns the last capture on a timeout too, so a caller that depends on the text has to check
  // for it.
  std::string WaitFor(const std::string& text) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string pane;
    while (std::chrono::steady_clock::now() < until) {
      pane = Pane();
      if (pane.find(text) != std::string::npos) return pane;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pane;
  }
  void Keys(const std::string& key) { ASSERT_EQ(Tmux({"send-keys", "-t", "s", key}).status, 0); }
  // The shell creates the file before echo writes to it, so an existing but empty file means "not
  // yet". The result keeps echo's newline, as in "0\n", and is empty if nothing came within 15
  // seconds.
  std::string Status() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (PathExists(work / "status") && !ReadFile(work / "status").empty()) {
        return ReadFile(work / "status");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  standin::StandIn server{{.scenario = kSeed}};
  TempDir home, work;
  std::string socket;
};

TEST_F(RetrieveInteractive, PickARerankerAndSave) {
  Launch();
  std::string pane = WaitFor("(Enter on list fields to select)");
  ASSERT_NE(pane.find("ChatPostProcessor Configuration"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Navigate: Tab/Shift+Tab, Enter to save, Esc to cancel"), std::string::npos);
  EXPECT_NE(pane.find("Max results requires a reranker to be selected first"), std::string::npos);
  EXPECT_NE(pane.find("[ Save & Continue ]"), std::string::npos) << pane;

  // Enter opens the reranker list straight away, so the form must start with that field focused.
  // Waiting for the second entry shows that the list is open before the next key goes out.
  Keys("Enter");
  pane = WaitFor("Jina Rerank");
  ASSERT_NE(pane.find("Select Reranker"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Cohere Rerank"), std::string::npos) << pane;
  EXPECT_NE(pane.find("https://api.cohere.test \u2022 rerank-3"), std::string::npos) << pane;
  Keys("Enter");  // the first one
  pane = WaitFor(kReranker);
  ASSERT_NE(pane.find("ChatPostProcessor Configuration"), std::string::npos) << pane;
  Keys("BTab");  // Reranker ID -> the button
  Keys("Enter");
  EXPECT_EQ(Status(), "0\n") << Pane();

  // Status has already seen the command exit, so the record is complete here. The test never typed
  // max_results or chronological_resort: 10 and false are the form's own values, and the LLM left
  // unpicked must be absent, not empty.
  auto calls = CallsOf(server, "RetrieveMemory");
  ASSERT_EQ(calls.size(), 1u);
  const auto& pp = calls[0]["request"]["post_processor"];
  EXPECT_EQ(pp["name"], "com.velmora.retrieval.postprocess.ChatPostProcessorFactory");
  EXPECT_EQ(pp["config"]["reranker_id"], kReranker);
  EXPECT_EQ(pp["config"]["max_results"], 10);
  EXPECT_EQ(pp["config"]["chronological_resort"], false);
  EXPECT_FALSE(pp["config"].contains("llm_id"));
}

TEST_F(RetrieveInteractive, EscCancelsWithoutARetrieval) {
  Launch();
  WaitFor("ChatPostProcessor Configuration");
  Keys("Escape");
  EXPECT_EQ(Status(), "1\n");
  EXPECT_NE(Pane().find("Error: configuration cancelled"), std::string::npos) << Pane();
  EXPECT_TRUE(CallsOf(server, "RetrieveMemory").empty());
  auto r = Tmux({"display-message", "-p", "-t", "s", "#{cursor_flag}"});
  EXPECT_EQ(r.out, "1\n");  // the cursor is shown again
}

TEST_F(RetrieveInteractive, WithoutAKeyTheFormOpensAndTheKeyErrorComesAfter) {
  // Without a key the option lists fail to load, yet the form must still open and accept a save.
  // The missing key is reported only after that.
  Launch(false);
  std::string pane = WaitFor("Options could not be loaded");
  ASSERT_NE(pane.find("ChatPostProcessor Configuration"), std::string::npos) << pane;
  Keys("BTab");
  Keys("Enter");
  EXPECT_EQ(Status(), "1\n");
  EXPECT_NE(Pane().find("has no API key"), std::string::npos) << Pane();
  EXPECT_TRUE(CallsOf(server, "RetrieveMemory").empty());
}

// A signal while the form is open ends the command as interrupted, status 1,
// and nothing the form would start runs: no search, no line of one. Taken
// while the lists still load (the stand-in holds them back) and on the
// loaded form.
TEST_F(RetrieveInteractive, ASignalOnTheFormEndsTheCommandAsInterrupted) {
  standin::StandIn slow{{.scenario = R"({"methods": {
      "velmora.v1.RerankerService/ListRerankers": {"delay_ms": 20000},
      "velmora.v1.LLMService/ListLLMs": {"delay_ms": 20000}}})"}};
  ASSERT_TRUE(slow.ok()) << slow.error();
  struct Case {
    const char* name;
    const standin::StandIn* to;
    const char* shown;  // what the pane shows when the signal is sent
    int sig;
  };
  const Case cases[] = {
      {"SIGTERM while the lists load", &slow, "(Loading options...)", SIGTERM},
      {"SIGINT on the loaded form", &server, "(Enter on list fields to select)", SIGINT},
      {"SIGHUP on the loaded form", &server, "(Enter on list fields to select)", SIGHUP},
  };
  // Each case adds its number to the original name, giving base-1, base-2 and base-3; adding to
  // socket itself would pile the suffixes up.
  const std::string base = socket;
  int n = 0;
  for (const auto& c : cases) {
    // A server of its own for each case.
    (void)Tmux({"kill-server"});
    socket = base + "-" + std::to_string(++n);
    // A status file left from the case before would make Status return at once with the old
    // result. The error code absorbs the first round, when there is no file yet.
    std::error_code ec;
    std::filesystem::remove(work / "status", ec);
    Launch(*c.to);
    std::string pane = WaitFor(c.shown);
    ASSERT_NE(pane.find(c.shown), std::string::npos) << c.name << ":\n" << pane;
    const pid_t pid = CommandPid();
    ASSERT_GT(pid, 0) << c.name;
    // The signal goes to the command alone, not through the terminal, so the shell survives to
    // write the status file.
    ASSERT_EQ(::kill(pid, c.sig), 0) << c.name;
    EXPECT_EQ(Status(), "1\n") << c.name << ":\n" << Pane();
    pane = Pane();
    EXPECT_NE(pane.find("Error: error running interactive configuration: interrupted"),
              std::string::npos)
        << c.name << ":\n"
        << pane;
    // "Search cancelled" is what an interrupted retrieval prints, so finding it would mean the
    // search had started.
    EXPECT_EQ(pane.find("Search cancelled"), std::string::npos) << c.name << ":\n" << pane;
    EXPECT_TRUE(CallsOf(*c.to, "RetrieveMemory").empty()) << c.name;
    auto r = Tmux({"display-message", "-p", "-t", "s", "#{cursor_flag}"});
    EXPECT_EQ(r.out, "1\n") << c.name;  // the cursor is shown again
  }
}

// Both runs lack a terminal. The flag conflict must be reported first, before the terminal check
// and before the server address is used; the second run drops the conflict to reach the terminal
// check.
TEST(RetrieveInteractiveChecks, ConflictAndNoTerminalFailBeforeTheForm) {
  MemoryRun run;
  run.server = "http://127.0.0.1:1";  // never reached
  auto r = run.Run({"memory", "retrieve", "q", "--space-id", kSpace, "--post-processor-interactive",
                    "--post-processor", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --post-processor-interactive cannot be used with --post-processor\n");

  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  run.server = server.url("http");
  auto piped =
      run.Run({"memory", "retrieve", "q", "--space-id", kSpace, "--post-processor-interactive"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err,
            "Error: error running interactive configuration: the interactive form needs a "
            "terminal on standard input and output\n");
  EXPECT_TRUE(CallsOf(server, "RetrieveMemory").empty());
}

}  // namespace
}  // namespace velmora::testing
