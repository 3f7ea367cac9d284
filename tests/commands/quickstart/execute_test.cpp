// The driver of a confirmed quick start, in process over an in-memory server:
// progress lines, the printed retry and undo commands, the key kept out of
// errors, and the undo review.
#include "commands/quickstart/execute.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/session.h"
#include "cli/command.h"
#include "commands/shared/credential_flags.h"
#include "env/env.h"
#include "net/context.h"
#include "quickstart/fake_client.h"
#include "quickstart/receipts.h"
#include "quickstart/run.h"
#include "support/env_lookup.h"
#include "support/run.h"

namespace velmora::commands::quickstart {
namespace {

using cli::Command;

constexpr const char* kKey = "sk-or-v1-aaaabbbbccccddddeeeeffff0000111122223333";

std::string fakeEnv;
std::string fakeGetenv(const char*) { return fakeEnv; }

qs::Run newRun(bool withSpace = true) {
  auto run =
      qs::NewRun("http://127.0.0.1:9090", qs::Plan{"OPEN_ROUTER", "My first space", withSpace});
  EXPECT_TRUE(run.has_value());
  return run ? *run : qs::Run{};
}

// One command whose flags are those of `retry`, run with args; the recovery
// context it would print commands with.
quickstartRecoveryContext recoveryOf(std::vector<std::string> args, bool credentials = true) {
  Command cmd({.use = "retry"});
  auto env = std::make_shared<env::Env>();
  env->lookupEnv = fakeGetenv;
  env::Attach(cmd, env);
  auto& creds = cmd.Keep<shared::CredentialFlagSet>();
  auto& o = cmd.Keep<quickstartCommandOptions>();
  if (credentials) o.credentials = &creds;
  addQuickstartCommonFlags(cmd, o, credentials);
  quickstartRecoveryContext rc;
  cmd.MutableSpec().run = [&](Command& c, const cli::Args&) {
    rc = quickstartRecoveryFor(c, o, "table");
    return Ok();
  };
  std::ostringstream sink;
  cmd.SetStreams({nullptr, &sink, &sink});
  auto outcome = cmd.Execute(args);
  EXPECT_TRUE(outcome.status.has_value()) << sink.str();
  return rc;
}

TEST(QuickstartRecoveryForTest, HowTheRetryGetsTheKeyAgain) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    bool credentials;
    std::string wantArgs;
    std::string wantNote;
  };
  const std::string prompt =
      "Retry prompts for the provider API key again (requires a terminal). For scripts, use "
      "--cred-api-key-file or VELMORA_CRED_API_KEY.";
  const std::string envNote =
      "Retry reads the provider API key from VELMORA_CRED_API_KEY; make sure it is set again.";
  const std::vector<Case> cases = {
      {{}, "", true, " --cred-api-key-prompt", prompt},
      {{"--cred-api-key-file", "key.txt"}, "", true, " --cred-api-key-file 'key.txt'", ""},
      {{"--cred-api-key-file", "O'Brien key"},
       "",
       true,
       " --cred-api-key-file 'O'\"'\"'Brien key'",
       ""},
      {{"--cred-api-key", "-"},
       "",
       true,
       " --cred-api-key -",
       "Pipe the provider API key into the retry command again."},
      {{"--cred-api-key", kKey}, "", true, " --cred-api-key-prompt", prompt},
      {{}, "sk-env", true, "", envNote},
      {{"--cred-api-key-prompt"}, "sk-env", true, " --cred-api-key-prompt", prompt},
      {{}, "  ", true, " --cred-api-key-prompt", prompt},
      {{}, "sk-env", false, "", envNote},
      {{}, "", false, " --cred-api-key-prompt", prompt},
  };
  for (const auto& tc : cases) {
    fakeEnv = tc.env;
    auto rc = recoveryOf(tc.args, tc.credentials);
    std::string what = tc.args.empty() ? "(none)" : tc.args[0];
    EXPECT_EQ(rc.credentialArgs, tc.wantArgs) << what << " env=" << tc.env;
    EXPECT_EQ(rc.retryNote, tc.wantNote) << what << " env=" << tc.env;
    EXPECT_EQ(rc.credentialArgs.find(kKey), std::string::npos);
  }
  fakeEnv.clear();
}

TEST(QuickstartCommandsTest, RetryUndoAndSpaceCommands) {
  qs::Run run = newRun();
  run.Steps[3].Status = "succeeded";
  run.Steps[3].ResourceID = "5c1f0a3e-2b4d-4c6e-8f10-3a5b7c9d1e2f";
  quickstartRecoveryContext rc{
      .credentialArgs = "", .retryNote = "n", .yes = true, .output = "json"};
  auto c = quickstartCommands(run, rc);
  const std::string base = "velmora --server 'http://127.0.0.1:9090'";
  EXPECT_EQ(c.Retry, base + " system quickstart retry '" + run.ID + "' --yes --output json");
  EXPECT_EQ(c.Undo, base + " system quickstart undo '" + run.ID + "' --output json");
  EXPECT_EQ(c.Upload, base +
                          " memory create --space-id '5c1f0a3e-2b4d-4c6e-8f10-3a5b7c9d1e2f' "
                          "--file document.pdf");
  EXPECT_EQ(c.Search, base +
                          " memory retrieve --space-id '5c1f0a3e-2b4d-4c6e-8f10-3a5b7c9d1e2f' "
                          "'What is in my documents?'");
  EXPECT_EQ(c.RetryNote, "n");
  run.Steps[3].Status = "failed";
  c = quickstartCommands(run, rc);
  EXPECT_EQ(c.Upload, "");
  EXPECT_EQ(c.Search, "");
  EXPECT_EQ(c.SearchNote, "");
}

// The driver with an in-memory server behind the client factory.
struct Driver {
  velmora::testing::TempDir tmp;
  std::ostringstream out, err;
  Command cmd{{.use = "quickstart"}};
  qs::testing::FakeClient* server = nullptr;
  quickstartCommandDeps deps;
  std::shared_ptr<qs::testing::FakeClient> owned = std::make_shared<qs::testing::FakeClient>();

  Driver() {
    server = owned.get();
    cmd.SetStreams({nullptr, &out, &err});
    env::Attach(cmd, env::NewDefault());
    deps.server = [](const ResolvedSettings&) { return std::string("http://127.0.0.1:9090"); };
    deps.directory = [this](const base::EnvLookup&) -> Result<std::string> {
      return tmp / "quickstart";
    };
    deps.client = [this](const std::string&, const std::string&,
                         const net::ConnectOptions&) -> Result<std::shared_ptr<qs::Client>> {
      return std::shared_ptr<qs::Client>(owned);
    };
  }
  Status Run(qs::Run& run, bool undo = false, const std::string& format = "table") {
    quickstartCommandOptions o{.yes = true, .output = format};
    return ExecuteQuickstart(cmd, deps, o, format, run, undo ? "" : kKey, undo);
  }
};

TEST(ExecuteQuickstartTest, ProgressLinesOnlyForStepsThatChanged) {
  Driver d;
  qs::Run run = newRun();
  ASSERT_TRUE(d.Run(run));
  const std::string err = d.err.str();
  EXPECT_TRUE(
      err.starts_with("embedder: planned\nllm: planned\nreranker: planned\nspace: planned\n"
                      "embedder: creating\nembedder: testing\nembedder: succeeded\n"))
      << err;
  EXPECT_TRUE(err.ends_with("space: creating\nspace: testing\nspace: succeeded\n")) << err;
  EXPECT_NE(d.out.str().find("Quickstart complete"), std::string::npos) << d.out.str();
  // The receipt holds the run as the result shows it.
  auto loaded = qs::NewStore(d.tmp / "quickstart").Load(run.ID, "http://127.0.0.1:9090");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, run);
}

TEST(ExecuteQuickstartTest, ErrorsQuotingTheKeyAreRedactedButStillUnwrap) {
  Driver d;
  static constexpr Sentinel kRefused{"refused"};
  d.deps.client = [](const std::string&, const std::string&,
                     const net::ConnectOptions&) -> Result<std::shared_ptr<qs::Client>> {
    return std::unexpected(
        Error::Wrap(std::string("connect with key ") + kKey, Error::From(kRefused)));
  };
  qs::Run run = newRun();
  auto st = d.Run(run, false, "json");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "connect with key [REDACTED]: refused");
  EXPECT_TRUE(st.error().Is(kRefused));
  auto j = nlohmann::json::parse(d.out.str());
  EXPECT_EQ(j["phase"], "planned");
  EXPECT_EQ(j["error"], "connect with key [REDACTED]: refused");
  EXPECT_EQ(d.out.str().find(kKey), std::string::npos);
}

TEST(ExecuteQuickstartTest, LockHeldElsewhereStopsBeforeAnything) {
  Driver d;
  qs::Run run = newRun();
  auto held = qs::NewStore(d.tmp / "quickstart").Lock(run.ID);
  ASSERT_TRUE(held.has_value());
  auto st = d.Run(run);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "quick-start run " + run.ID + " is already active in another process");
  EXPECT_EQ(d.out.str(), "");
  EXPECT_TRUE(d.server->Calls().empty());
  EXPECT_TRUE((*held)());
}

TEST(ConnectQuickstartTest, AnEndedContextAbandonsASlowFactory) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slow = [release](const std::string&, const std::string&,
                        const net::ConnectOptions&) -> Result<std::shared_ptr<qs::Client>> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Fail("late");
  };
  auto [ctx, cancel] = net::Context().WithCancel();
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  }).detach();
  auto c =
      connectQuickstart(ctx, slow, "http://127.0.0.1:9090", "key", {.lookupEnv = base::ProcessEnv});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "context canceled");
  release->store(true);  // the abandoned factory ends on its own

  int calls = 0;
  auto counted = [&calls](const std::string&, const std::string&,
                          const net::ConnectOptions&) -> Result<std::shared_ptr<qs::Client>> {
    ++calls;
    return Fail("no");
  };
  auto done = connectQuickstart(ctx, counted, "http://127.0.0.1:9090", "key",
                                {.lookupEnv = base::ProcessEnv});
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(calls, 0);
}

TEST(UndoPreviewTest, ListsWhatWouldBeDeletedCheckedOrKept) {
  qs::Run run = newRun();
  std::ostringstream none;
  ASSERT_TRUE(renderQuickstartUndoPreview(none, {}, run, env::TerminalColumns,
                                          velmora::testing::FixedEnv({})));
  EXPECT_NE(none.str().find("No created resources remain to remove."), std::string::npos);
  EXPECT_EQ(none.str().find("Resource   "), std::string::npos);

  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "aaaaaaaa-0000-4000-8000-000000000002";
  const std::string c = "aaaaaaaa-0000-4000-8000-000000000003";
  run.Steps[0].RequestedID = run.Steps[0].ResourceID = a;  // created
  run.Steps[0].CreatedByRun = true;
  run.Steps[1].RequestedID = b;  // outcome unknown
  run.Steps[2].ResourceID = c;   // adopted
  run.Steps[3].RequestedID = "aaaaaaaa-0000-4000-8000-000000000004";
  run.Steps[3].Status = "removed";
  std::ostringstream out;
  ASSERT_TRUE(renderQuickstartUndoPreview(out, {}, run, env::TerminalColumns,
                                          velmora::testing::FixedEnv({})));
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Review undo\nUndo run " + run.ID + " on http://127.0.0.1:9090\n"))
      << text;
  for (const auto& want :
       {std::string("delete"), std::string("check ownership"), std::string("keep"), a, b, c}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("aaaaaaaa-0000-4000-8000-000000000004"), std::string::npos);
  EXPECT_NE(text.find("Resources marked 'check ownership' are deleted only if this run's "
                      "ownership label matches."),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("Deleting a created space also deletes all its current memories and "
                     "chunks, including content added after setup. Reused resources are "
                     "preserved.\n"));
}

}  // namespace
}  // namespace velmora::commands::quickstart
