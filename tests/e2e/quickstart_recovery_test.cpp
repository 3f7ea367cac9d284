// The quick start run by the built binary against the stand-in: a whole run,
// retry, undo, a rejected key, a server that echoes the key, a run killed in
// the middle and resumed, and two retries of one run at the same time.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using nlohmann::json;

constexpr const char* kKey = "sk-or-v1-0123456789abcdef0123456789abcdef0123456789abcdef";

// The stand-in's caller may create everything.
const std::string kRoot = R"("seed": {"role_assignments": [{
    "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
    "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
    "assigned_resource": {"instance": {}}}]})";

// The argument is the inside of the methods object, without its braces. The seed is always
// included, because without it the caller would lack the role that lets it create resources.
std::string scenario(const std::string& methods = "") {
  return "{" + kRoot + (methods.empty() ? "" : ", \"methods\": {" + methods + "}") + "}";
}

// Only the server is given by the tests; the home directory is created with the object and shared
// by all its runs, which is how a retry finds the earlier receipt.
struct Quickstart {
  TempDir home;
  std::string server;

  // The server option goes before the subcommand. Background uses the same list, so both ways of
  // running differ only in timing.
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), {BuiltProgram("velmora"), "--server", server});
    return args;
  }
  // Two different keys: VELMORA_API_KEY is for the server, VELMORA_CRED_API_KEY is the provider
  // key that must stay hidden.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"VELMORA_HOME_DIR", home.path()},
            {"VELMORA_API_KEY", "server-key"},
            {"VELMORA_CRED_API_KEY", kKey},
            {"VELMORA_PROFILE", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  ProcessResult Run(std::vector<std::string> args) const {
    return RunProcess(argv(std::move(args)), {.env = env()});
  }
  std::string receiptDir() const { return home / "quickstart"; }
  std::vector<std::string> receipts() const {
    std::vector<std::string> out;
    // The iterator would throw on a missing directory, and a run that wrote no receipt should
    // count as none.
    if (!PathExists(receiptDir())) return out;
    for (auto& e : std::filesystem::directory_iterator(receiptDir())) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    return out;
  }
};

// Parses the whole text, so any stray line beside the JSON makes the check fail. Bad JSON gives a
// discarded value instead of an exception, and the output is shown with the failure.
json lastLine(const std::string& out) {
  auto j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

int calls(const standin::StandIn& s, const std::string& method) {
  int n = 0;
  // The slash makes the whole method name match: CreateLLM counts velmora.v1.LLMService/CreateLLM.
  // Requests answered with an error count as well.
  for (auto& r : s.Records()) n += r.value("method", "").ends_with("/" + method) ? 1 : 0;
  return n;
}

TEST(QuickstartRecoveryTest, RunRetryUndoAndRetryAfterUndo) {
  standin::StandIn s({.scenario = scenario()});
  ASSERT_TRUE(s.ok()) << s.error();
  Quickstart q{.server = s.url("http")};
  auto first =
      q.Run({"system", "quickstart", "--provider", "open-router", "--yes", "--output", "json"});
  ASSERT_EQ(first.status, 0) << first.err;
  json r = lastLine(first.out);
  EXPECT_EQ(r["phase"], "finished");
  for (auto& step : r["steps"]) EXPECT_EQ(step["status"], "succeeded") << step.dump();
  const std::string id = r["runId"];
  // Steps keep a fixed order that these tests index: 0 is the embedder, 1 the LLM and 3 the space.
  const std::string space = r["steps"][3]["resourceId"];
  EXPECT_EQ(r["commands"]["upload"], "velmora --server '" + q.server +
                                         "' memory create --space-id '" + space +
                                         "' --file document.pdf");
  EXPECT_FALSE(r.contains("error"));
  EXPECT_NE(first.err.find("embedder: succeeded\n"), std::string::npos) << first.err;

  auto files = q.receipts();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(files[0]).find(kKey), std::string::npos);
  EXPECT_EQ(first.out.find(kKey), std::string::npos);
  EXPECT_EQ(first.err.find(kKey), std::string::npos);

  auto retry = q.Run({"system", "quickstart", "retry", id, "--yes", "--output", "json"});
  ASSERT_EQ(retry.status, 0) << retry.err;
  for (auto& step : lastLine(retry.out)["steps"]) {
    EXPECT_EQ(step["status"], "reused") << step.dump();
  }
  // Still one call each after two runs, so the retry took over the existing resources rather than
  // creating and discarding new ones.
  EXPECT_EQ(calls(s, "CreateEmbedder"), 1);
  EXPECT_EQ(calls(s, "CreateSpace"), 1);

  auto undo = q.Run({"system", "quickstart", "undo", id, "--yes"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("Quickstart undone"), std::string::npos) << undo.out;
  // The review goes to stderr and the outcome to stdout, even when --yes answers the question.
  EXPECT_NE(undo.err.find("Review undo"), std::string::npos) << undo.err;
  EXPECT_EQ(calls(s, "DeleteSpace"), 1);
  EXPECT_EQ(calls(s, "DeleteEmbedder"), 1);

  // The receipt outlives the undo, which is how the run can be named as undone instead of unknown.
  auto again = q.Run({"system", "quickstart", "retry", id, "--yes"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: this run was undone; start a new quick start"),
            std::string::npos)
      << again.err;
}

TEST(QuickstartRecoveryTest, UnreachableServerKeepsThePlannedReceipt) {
  // Nothing is expected to listen on port 1 of the local machine, so the first call to the server
  // fails.
  Quickstart q{.server = "http://127.0.0.1:1"};
  auto r = q.Run({"system", "quickstart", "--provider", "openai", "--yes", "--output", "json"});
  EXPECT_EQ(r.status, 1);
  json j = lastLine(r.out);
  EXPECT_EQ(j["phase"], "planned");
  EXPECT_TRUE(j.contains("error"));
  EXPECT_TRUE(j["commands"].contains("retry"));
  EXPECT_TRUE(j["commands"].contains("undo"));
  // The receipt is already on disk when the first call fails, which lets the offered retry and
  // undo commands find the run.
  EXPECT_EQ(q.receipts().size(), 1u);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
}

TEST(QuickstartRecoveryTest, RejectedKeyRemovesTheEmbedderAndNeverShowsTheKey) {
  // The provider's message repeats the key, as the redaction needs something to remove.
  const std::string reply = R"({"ok": false, "http_status": 401,
      "error_message": "Incorrect API key provided: )" +
                            std::string(kKey) + R"("})";
  standin::StandIn s({.scenario = scenario(R"("velmora.v1.PingService/PingOnce": {"times": 1,
      "reply": )" + reply + "}")});
  ASSERT_TRUE(s.ok()) << s.error();
  Quickstart q{.server = s.url("http")};
  auto r =
      q.Run({"system", "quickstart", "--provider", "open-router", "--yes", "--output", "json"});
  EXPECT_EQ(r.status, 1);
  json j = lastLine(r.out);
  EXPECT_EQ(j["phase"], "key_rejected");
  // The embedder already exists when the ping reports the bad key, so it has to be deleted again,
  // and the run stops before the LLM is created.
  EXPECT_EQ(j["steps"][0]["status"], "removed");
  EXPECT_EQ(j["steps"][0]["failureKind"], "auth_error");
  EXPECT_EQ(j["steps"][0]["error"],
            "The provider rejected the API key. Check the key and retry. Incorrect API key "
            "provided: [REDACTED]");
  EXPECT_EQ(j["error"],
            "quick start is incomplete; see the resource outcomes and recovery commands");
  EXPECT_EQ(calls(s, "DeleteEmbedder"), 1);
  EXPECT_EQ(calls(s, "CreateLLM"), 0);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  EXPECT_EQ(ReadFile(q.receipts().at(0)).find(kKey), std::string::npos);
}

TEST(QuickstartRecoveryTest, ServerErrorsThatEchoTheKeyAreRedacted) {
  standin::StandIn s({.scenario = scenario(R"(
      "velmora.v1.LLMService/CreateLLM": {"code": 3, "message": "bad credentials {api_key}"},
      "velmora.v1.RerankerService/CreateReranker": {"code": 8, "message": "quota for {api_key}"})")});
  ASSERT_TRUE(s.ok()) << s.error();
  Quickstart q{.server = s.url("http")};
  auto r = q.Run({"system", "quickstart", "--provider", "open-router", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[REDACTED]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  EXPECT_EQ(ReadFile(q.receipts().at(0)).find(kKey), std::string::npos);
  // The stand-in did send the key back: the redaction is the client's.
  bool echoed = false;
  // The key has only letters, digits and hyphens, so JSON escaping leaves it as it is and a plain
  // search finds it.
  for (auto& rec : s.Records()) echoed |= rec.dump().find(kKey) != std::string::npos;
  EXPECT_TRUE(echoed);
}

// Runs the binary in the background; its process ID lands in a file first.
struct Background {
  std::thread worker;
  // Written by the worker thread, so it may be read only after the join.
  ProcessResult result;
  std::string pidFile;

  // The shell writes its own process ID and exec then replaces it with the program under the same
  // ID. A signal sent to that ID thus reaches velmora and not a shell around it. Arguments are put
  // in single quotes and so must not contain one. The thread keeps a pointer to this object, which
  // must stay in place until the join.
  Background(const Quickstart& q, std::vector<std::string> args, const std::string& pid)
      : pidFile(pid) {
    auto argv = q.argv(std::move(args));
    std::string cmd = "echo $$ > " + pidFile + "; exec";
    for (const auto& a : argv) cmd += " '" + a + "'";
    auto env = q.env();
    worker = std::thread([this, cmd, env] {
      result = RunProcess({"/bin/sh", "-c", cmd}, {.env = env});
    });
  }
  ~Background() {
    // If a failed ASSERT leaves the test early, the thread is still joined here; destroying it
    // unjoined would end the test program.
    if (worker.joinable()) worker.join();
  }
  // May be called once only, as joining a second time throws.
  ProcessResult Wait() {
    worker.join();
    return result;
  }
  pid_t pid() const {
    // Waits up to about five seconds (500 times 10 ms) for the file.
    for (int i = 0; i < 500 && !PathExists(pidFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<pid_t>(std::stoi(ReadFile(pidFile)));
  }
};

// Polls for at least ten seconds (1000 times 10 ms) before giving up, and returns false then so
// that the caller's ASSERT ends the test.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The LLM's create reaches the server, whose reply is held back; the process
// dies (or is interrupted) then. A retry finds the created LLM by its
// recorded ID instead of making a second one.
TEST(QuickstartRecoveryTest, KilledOrInterruptedRunIsResumedWithoutDuplicates) {
  for (int sig : {SIGKILL, SIGTERM}) {
    // The reply is held for 20 seconds, longer than waitFor polls, so the signal arrives while the
    // call is still open. Only one call is held, so the retry is not slowed down.
    standin::StandIn s({.scenario = scenario(R"(
        "velmora.v1.LLMService/CreateLLM": {"times": 1, "delay_ms": 20000})")});
    ASSERT_TRUE(s.ok()) << s.error();
    Quickstart q{.server = s.url("http")};
    TempDir scratch;
    Background run(
        q, {"system", "quickstart", "--provider", "open-router", "--yes", "--output", "json"},
        scratch / "pid");
    ASSERT_TRUE(waitFor([&] { return calls(s, "CreateLLM") == 1; })) << sig;
    kill(run.pid(), sig);
    ProcessResult first = run.Wait();
    EXPECT_NE(first.status, 0);
    // SIGKILL cannot be caught, so only the run ended by SIGTERM can still print a result.
    if (sig == SIGTERM) {
      json j = lastLine(first.out);
      // The call in flight ends with an unknown outcome; what had not started
      // is blocked as interrupted.
      EXPECT_EQ(j["steps"][1]["status"], "unknown");
      EXPECT_EQ(j["steps"][3]["status"], "blocked");
      EXPECT_EQ(j["steps"][3]["failureKind"], "interrupted");
      // The run was broken off, not finished with failures.
      EXPECT_EQ(j["phase"], "interrupted");
      EXPECT_EQ(j["error"], "interrupted");
    }
    ASSERT_EQ(q.receipts().size(), 1u);
    // The receipt is named after the run, and after SIGKILL its file name is the only place here
    // to learn the ID.
    const std::string id = std::filesystem::path(q.receipts()[0]).stem();

    auto retry = q.Run({"system", "quickstart", "retry", id, "--yes", "--output", "json"});
    ASSERT_EQ(retry.status, 0) << sig << ": " << retry.out << retry.err;
    json j = lastLine(retry.out);
    EXPECT_EQ(j["steps"][1]["status"], "reused");
    EXPECT_EQ(j["steps"][1]["reusedFrom"], "run");
    // The count covers both runs: the one call was made by the broken-off run, and the retry added
    // none.
    EXPECT_EQ(calls(s, "CreateLLM"), 1) << sig;
    EXPECT_EQ(calls(s, "CreateEmbedder"), 1) << sig;
  }
}

TEST(QuickstartRecoveryTest, SecondRetryOfARunningRunIsRefused) {
  // The first retry's permission check is held back while a second retry starts.
  standin::StandIn s({.scenario = scenario(R"(
      "velmora.v1.AccessPolicyService/CheckAuthorizations": [
        {"times": 1}, {"times": 1, "delay_ms": 5000}])")});
  ASSERT_TRUE(s.ok()) << s.error();
  Quickstart q{.server = s.url("http")};
  auto first = q.Run({"system", "quickstart", "--provider", "openai", "--yes", "--output", "json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = lastLine(first.out)["runId"];

  TempDir scratch;
  Background one(q, {"system", "quickstart", "retry", id, "--yes"}, scratch / "pid");
  // The second check shows that the first retry is under way; starting the other one earlier would
  // leave open which of them gets the run.
  ASSERT_TRUE(waitFor([&] { return calls(s, "CheckAuthorizations") == 2; }));
  auto two = q.Run({"system", "quickstart", "retry", id, "--yes"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("Error: quick-start run " + id + " is already active in another process"),
            std::string::npos)
      << two.err;
  EXPECT_EQ(two.out, "");
  // The refused retry must not disturb the one that holds the run.
  EXPECT_EQ(one.Wait().status, 0);
}

}  // namespace
}  // namespace velmora::testing
