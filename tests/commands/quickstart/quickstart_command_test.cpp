#include "commands/quickstart/quickstart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/session.h"
#include "base/terminal.h"
#include "cli/command.h"
#include "env/env.h"
#include "quickstart/run.h"
#include "state/output_file.h"
#include "support/run.h"

namespace velmora::commands::quickstart {
namespace {

using cli::Command;

std::string fakeEnv;
std::string fakeGetenv(const char*) { return fakeEnv; }

constexpr const char* kNoKey =
    "provide a provider key with --cred-api-key-file, --cred-api-key -, or VELMORA_CRED_API_KEY; "
    "interactive key input requires a terminal";
constexpr const char* kCancelled = "quickstart cancelled before applying changes";
constexpr const char* kNeedsTerminal =
    "confirmation requires an interactive terminal; use --yes to apply the displayed changes";

// `velmora system quickstart` over fake collaborators and terminal seams.
struct Harness {
  std::unique_ptr<Command> root = std::make_unique<Command>(Command::Spec{.use = "velmora"});
  std::ostringstream out, err;
  std::istringstream in;
  bool tty = false;
  std::string typedKey;  // what the hidden prompt returns
  int prompts = 0, directories = 0, clients = 0;
  velmora::testing::TempDir tmp;

  explicit Harness(std::string env = "", std::string input = "") : in(std::move(input)) {
    fakeEnv = std::move(env);
    auto e = std::make_shared<env::Env>();
    e->lookupEnv = fakeGetenv;
    e->stdinIsTTY = [this] { return tty; };
    e->readHiddenLine = [this]() -> Result<std::string> {
      ++prompts;
      return typedKey;
    };
    env::Attach(*root, e);
    root->SetStreams({&in, &out, &err});
    quickstartCommandDeps deps;
    deps.server = [](const ResolvedSettings&) { return std::string("Localhost:9090/"); };
    deps.directory = [this](const base::EnvLookup&) -> Result<std::string> {
      ++directories;
      return tmp / "quickstart";
    };
    deps.client = [this](const std::string&, const std::string&,
                         const net::ConnectOptions&) -> Result<std::shared_ptr<qs::Client>> {
      ++clients;
      return Fail("no server in this test");
    };
    Command& system = root->Add({.use = "system"});
    system.AddCommand(newSystemQuickstartCommand(deps));
  }
  Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"system", "quickstart"});
    return root->Execute(args).status;
  }
  // The streams with the output on `stream`, described by `fd`.
  void SetOutput(std::ostream& stream, base::StreamFd fd) {
    root->SetStreams({.in = &in, .out = &stream, .err = &err, .outFd = fd});
  }
  std::string Error(std::vector<std::string> args) {
    auto st = Run(std::move(args));
    return st ? "<ok>" : st.error().message();
  }
};

TEST(QuickstartCommandTest, RefusalsBeforeAnyKeyIsRead) {
  const struct {
    std::string env;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"",
       {"--no-space", "--space-name", "My first space"},
       "--space-name and --no-space cannot be combined"},
      {"", {"--space-name", "   "}, "--space-name must not be empty"},
      {"", {"--output", "yaml"}, "--output must be table or json"},
      {"",
       {"--provider", "anthropic"},
       "unsupported provider; choose openai, openrouter, gemini, jina, cohere, voyage, or "
       "dashscope"},
      {"",
       {"--provider", "openai", "--dry-run", "--cred-gcp=false"},
       "quickstart supports provider API keys only; use the individual resource commands for "
       "Google Application Default Credentials"},
      {"", {"--dry-run"}, kNoKey},
      // A dry run with a named provider needs no key, but checks one given.
      {"",
       {"--provider", "openai", "--dry-run", "--cred-api-key", "  "},
       "--cred-api-key requires a non-empty value"},
      {"sk-env",
       {"--cred-api-key-file", "/nonexistent", "--dry-run"},
       "provide only one credential source: --cred-api-key, --cred-api-key-file, "
       "--cred-api-key-prompt, or VELMORA_CRED_API_KEY environment variable (note: "
       "VELMORA_CRED_API_KEY is currently set)"},
      {"sk-ant-api03-abc",
       {"--dry-run"},
       "quickstart cannot create an embedding setup from a Anthropic key"},
      {std::string(40, 'a'),
       {"--dry-run"},
       "provider key format is ambiguous; specify --provider (openai, open-router, gemini, jina, "
       "cohere, voyage, dashscope)"},
      {"", {"--cred-api-key-prompt=false", "--dry-run"}, "a provider API key is required"},
  };
  for (const auto& c : cases) {
    Harness h(c.env);
    EXPECT_EQ(h.Error(c.args), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.directories + h.clients, 0);
  }
}

TEST(QuickstartCommandTest, DryRunTouchesNothing) {
  Harness h;
  ASSERT_TRUE(h.Run({"--provider", "OpenAI", "--dry-run"}));
  const std::string plan = h.out.str();
  EXPECT_TRUE(
      plan.starts_with("Quickstart plan\nServer: https://localhost:9090\nProvider: OpenAI\n"))
      << plan;
  EXPECT_NE(plan.find("Dry run: no server calls"), std::string::npos);
  EXPECT_EQ(h.err.str(), "");
  EXPECT_EQ(h.directories + h.clients + h.prompts, 0);
  EXPECT_FALSE(velmora::testing::PathExists(h.tmp / "quickstart"));

  Harness j("sk-proj-secretvalue");
  ASSERT_TRUE(j.Run({"--dry-run", "-o", " JSON ", "--no-space"}));
  const std::string json = j.out.str();
  EXPECT_TRUE(json.starts_with(
      R"({"dryRun":true,"serverUrl":"https://localhost:9090","plan":{"provider":"OPENAI","spaceName":"My first space","withSpace":false},"steps":[)"))
      << json;
  EXPECT_NE(
      json.find(R"("kind":"space","spec":{"kind":"space","name":"My first space","chunkSize":512)"),
      std::string::npos);
  EXPECT_NE(json.find(R"("status":"skipped")"), std::string::npos);
  EXPECT_EQ(json.find("secretvalue"), std::string::npos);  // the key is never shown
}

TEST(QuickstartCommandTest, KeyFilesAreNormalised) {
  const struct {
    std::string content;
    std::string want;  // provider in the plan, or the error
  } cases[] = {
      {"Bearer sk-or-v1-abc123\n", "OPEN_ROUTER"},
      {"\xEF\xBB\xBF  jina_key \r\n", "JINA"},
      {"Bearer   \n",
       "provider key format is unknown; specify --provider (openai, open-router, "
       "gemini, jina, cohere, voyage, dashscope)"},
      {"   \n", "provider API key must not be empty"},
      {"   ", "provider API key must not be empty"},
      {"\n", "credential is empty"},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string path = h.tmp / "key.txt";
    velmora::testing::WriteFile(path, c.content);
    ::chmod(path.c_str(), 0600);
    auto st = h.Run({"--cred-api-key-file", path, "--dry-run", "--output", "json"});
    if (st) {
      EXPECT_NE(h.out.str().find("\"provider\":\"" + c.want + "\""), std::string::npos)
          << c.content << h.out.str();
    } else {
      EXPECT_EQ(st.error().message(), c.want) << c.content;
    }
  }
  // Blanks given to --cred-api-key already fail in the flag set.
  Harness h;
  EXPECT_EQ(h.Error({"--cred-api-key", "  ", "--dry-run"}),
            "--cred-api-key requires a non-empty value");
  // A named provider takes the key as it is, whatever its form.
  Harness g("sk-or-v1-abc");
  ASSERT_TRUE(g.Run({"--provider", "gemini", "--dry-run", "-o", "json"}));
  EXPECT_NE(g.out.str().find("\"provider\":\"GEMINI\""), std::string::npos);
}

TEST(QuickstartCommandTest, ProviderMenuOnATerminal) {
  const struct {
    std::string answer;
    std::string want;
  } cases[] = {
      {"2\n", "OPENAI"},
      {" voyage \n", "VOYAGE"},
      {"1", "COHERE"},  // the end of input ends the line
      {"9\n",
       "unsupported provider; choose openai, openrouter, gemini, jina, cohere, voyage, or "
       "dashscope"},
      {"\n",
       "unsupported provider; choose openai, openrouter, gemini, jina, cohere, voyage, or "
       "dashscope"},
  };
  for (const auto& c : cases) {
    Harness h(std::string(40, 'k'), c.answer);
    h.tty = true;
    auto st = h.Run({"--dry-run", "-o", "json"});
    if (st) {
      EXPECT_NE(h.out.str().find("\"provider\":\"" + c.want + "\""), std::string::npos) << c.answer;
    } else {
      EXPECT_EQ(st.error().message(), c.want) << c.answer;
    }
    // (a failure adds the usage text after it)
    EXPECT_TRUE(h.err.str().starts_with(
        "  1. Cohere\n  2. OpenAI\n  3. OpenRouter\n  4. Google Gemini\n  5. Jina AI\n"
        "  6. Voyage AI\n  7. Alibaba DashScope\nSelect the provider (number or name): "))
        << h.err.str();
  }
}

TEST(QuickstartCommandTest, HiddenPromptWithoutASource) {
  Harness h;
  h.tty = true;
  h.typedKey = "  sk-or-v1-typed ";
  ASSERT_TRUE(h.Run({"--dry-run", "-o", "json"}));
  EXPECT_EQ(h.prompts, 1);
  EXPECT_EQ(h.err.str(), "Enter API key: \n");
  EXPECT_NE(h.out.str().find("\"provider\":\"OPEN_ROUTER\""), std::string::npos);
}

TEST(QuickstartCommandTest, ConfirmationBeforeAnythingIsApplied) {
  // Piped key, no --yes: the preview is on standard error, then the refusal.
  Harness piped("", "sk-or-v1-piped\n");
  EXPECT_EQ(piped.Error({"--cred-api-key", "-", "--output", "json"}), kNeedsTerminal);
  EXPECT_TRUE(piped.err.str().starts_with("Quickstart plan\n")) << piped.err.str();
  EXPECT_NE(piped.err.str().find("Model tests contact the provider"), std::string::npos);
  EXPECT_EQ(piped.out.str(), "");
  EXPECT_EQ(piped.directories + piped.clients, 0);

  const struct {
    std::string answer;
    bool confirms;
  } answers[] = {{"Y \n", true}, {"YES\n", true}, {"y", true},
                 {"n\n", false}, {"\n", false},   {"", false}};
  for (const auto& a : answers) {
    Harness h("sk-or-v1-env", a.answer);
    h.tty = true;
    auto st = h.Run({});
    ASSERT_FALSE(st);  // nothing to apply against in this test
    EXPECT_NE(h.err.str().find("Apply this setup? [y/N]: "), std::string::npos);
    if (a.confirms) {
      EXPECT_NE(st.error().message(), kCancelled) << a.answer;
      EXPECT_NE(st.error().message(), kNeedsTerminal) << a.answer;
    } else {
      EXPECT_EQ(st.error().message(), kCancelled) << a.answer;
      EXPECT_EQ(h.directories + h.clients, 0);
    }
  }
  // --yes asks nothing.
  Harness y("sk-or-v1-env");
  auto st = y.Run({"--yes"});
  EXPECT_EQ(y.err.str().find("[y/N]"), std::string::npos);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message(), kNeedsTerminal);
}

// A pipe on a descriptor of its own (not 1) is drawn on as a string stream
// is: measured as no terminal, no colour.
TEST(QuickstartCommandTest, PlanOnAPipeAsOnAStringStream) {
  const std::vector<std::string> args = {"--provider", "openai", "--dry-run"};
  Harness plain;
  ASSERT_TRUE(plain.Run(args));
  EXPECT_TRUE(plain.out.str().starts_with("Quickstart plan\n")) << plain.out.str();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_NE(fds[1], STDOUT_FILENO);
  Harness piped;
  {
    state::FdOutBuf buf(fds[1], "pipe");
    std::ostream pipeOut(&buf);
    piped.SetOutput(pipeOut, {.fd = fds[1], .terminal = false});
    ASSERT_TRUE(piped.Run(args));
  }
  ::close(fds[1]);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, size_t(n));
  ::close(fds[0]);
  EXPECT_EQ(got, plain.out.str());
}

// Streams that say the output is a terminal get the coloured screen, whatever
// descriptor 1 is.
TEST(QuickstartCommandTest, PlanInColourWhenTheStreamsSayTerminal) {
  Harness h;
  std::ostringstream screen;
  h.SetOutput(screen, {.fd = -1, .terminal = true});
  ASSERT_TRUE(h.Run({"--provider", "openai", "--dry-run"}));
  EXPECT_TRUE(screen.str().starts_with("\x1b[1;36mQuickstart plan\x1b[0m\n")) << screen.str();
}

}  // namespace
}  // namespace velmora::commands::quickstart
