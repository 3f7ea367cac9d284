/*
 * Tests how the credential flags, the environment variable, standard input, a file and the hidden
 * prompt turn into one credential or an error. A Harness builds a small command tree with a fake
 * environment, and its create handler calls Build and stores the result. A test sets the terminal
 * state and the prompt answer first, then calls Run with the arguments and compares the secret,
 * the error text or the captured stderr. The fake environment value is a global that each new
 * Harness overwrites.
 */
#include "commands/shared/credential_flags.h"

#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "env/env.h"
#include "support/run.h"

namespace velmora::commands::shared {
namespace {

using cli::Command;

// Shared by all Harness objects, so the value in force is that of the Harness constructed last.
std::string fakeEnv;
// Ignores the variable name and returns the same text for every lookup.
std::string fakeGetenv(const char*) { return fakeEnv; }

// A command with the credential flags; Build runs as its handler, with the
// terminal seams replaced.
struct Harness {
  std::unique_ptr<Command> root = std::make_unique<Command>(Command::Spec{.use = "velmora"});
  CredentialFlagSet set;
  std::ostringstream out, err;
  std::istringstream in;
  // Read through the captured this when Build asks, so a test may set it after construction but
  // before Run.
  bool tty = false;
  std::optional<Result<std::string>> promptAnswer;
  int prompts = 0;
  // Starts as a success without a credential, which is what Run returns if parsing succeeds but
  // the handler was not reached.
  Result<std::optional<v1::EndpointAuthentication>> built =
      std::optional<v1::EndpointAuthentication>();

  // The lambdas below capture this, so a Harness has to stay where it was constructed.
  Harness(std::string env = "", std::string input = "") : in(std::move(input)) {
    fakeEnv = std::move(env);
    auto e = std::make_shared<env::Env>();
    e->lookupEnv = fakeGetenv;
    e->stdinIsTTY = [this] { return tty; };
    e->readHiddenLine = [this]() -> Result<std::string> {
      prompts++;
      // Without a promptAnswer the read fails with "no terminal"; the counter has gone up by then,
      // so tests can tell a failed read from one not attempted.
      return promptAnswer ? *promptAnswer : Result<std::string>(Fail("no terminal"));
    };
    e->warn = [this](std::string_view m) { err << "Warning: " << m << "\n"; };
    env::Attach(*root, e);
    root->SetStreams({&in, &out, &err});
    Command& create = root->Add({.use = "create", .run = [this](Command& c, const cli::Args&) {
                                   // The handler returns Ok even when Build failed. The error
                                   // travels in built, apart from the parse errors that Execute
                                   // reports.
                                   built = set.Build(c);
                                   return Ok();
                                 }});
    set.AddFlags(create);
  }
  // Puts the subcommand name in front, then merges both kinds of failure: a status from Execute
  // wins, otherwise Build's own result is returned.
  Result<std::optional<v1::EndpointAuthentication>> Run(std::vector<std::string> args) {
    args.insert(args.begin(), "create");
    auto st = root->Execute(args).status;
    if (!st) return std::unexpected(st.error());
    return built;
  }
};

std::string secretOf(const Result<std::optional<v1::EndpointAuthentication>>& r) {
  if (!r || !*r) return "<none>";
  EXPECT_EQ((*r)->kind(), v1::CREDENTIAL_KIND_API_KEY);
  return (*r)->api_key().inline_secret();
}

std::string errorOf(const Result<std::optional<v1::EndpointAuthentication>>& r) {
  return r ? "<ok>" : r.error().message();
}

// The table expects this text alone when two flags clash, and with a note appended when the
// environment variable is one of the sources.
constexpr const char* kOneSource =
    "provide only one credential source: --cred-api-key, --cred-api-key-file, "
    "--cred-api-key-prompt, or VELMORA_CRED_API_KEY environment variable";

TEST(CredentialFlags, SourcesAndTheOneSourceRule) {
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::string wantKey;  // "" when an error is expected
    std::string wantError;
  };
  // Blank environment text counts as unset, and flag and environment keys are trimmed. " - "
  // becomes the literal key "-", because only an exact "-" means standard input.
  // --cred-api-key-prompt=false is not a source, so it may stand beside --cred-api-key, whereas
  // --cred-gcp=false is an error of its own.
  const Case cases[] = {
      {"", {}, "<none>", ""},
      {"  \t", {}, "<none>", ""},
      {"", {"--cred-api-key", "  sk-1 "}, "sk-1", ""},
      {"", {"--cred-api-key", "  "}, "", "--cred-api-key requires a non-empty value"},
      {"", {"--cred-api-key", " - "}, "-", ""},
      {" env-key ", {}, "env-key", ""},
      {"k1",
       {"--cred-api-key", "k2"},
       "",
       std::string(kOneSource) + " (note: VELMORA_CRED_API_KEY is currently set)"},
      {"", {"--cred-api-key", "k", "--cred-api-key-prompt"}, "", kOneSource},
      {"", {"--cred-api-key-prompt=false", "--cred-api-key", "k"}, "k", ""},
      {"k1",
       {"--cred-gcp"},
       "",
       "provide only one credential source: VELMORA_CRED_API_KEY environment variable "
       "(currently set) or GCP ADC flags, not both"},
      {"",
       {"--cred-api-key", "k", "--cred-gcp-quota", "q"},
       "",
       "provide only one credential source: API key options or GCP ADC flags, not both"},
      {"",
       {"--cred-gcp=false"},
       "",
       "--cred-gcp is disabled; remove --cred-gcp=false or set --cred-gcp=true"},
      {"",
       {"--cred-gcp-scope", "s"},
       "",
       "set --cred-gcp before specifying ADC scopes or quota project"},
      {"",
       {"--cred-gcp", "--cred-gcp-scope", " "},
       "",
       "--cred-gcp-scope values must not be empty"},
      {"", {"--cred-gcp", "--cred-gcp-quota", " "}, "", "--cred-gcp-quota must not be empty"},
  };
  for (const auto& c : cases) {
    // A fresh Harness per case keeps flag values and the environment from leaking into the next
    // one.
    Harness h(c.env);
    auto r = h.Run(c.args);
    std::string where = ::testing::PrintToString(c.args) + " env=" + c.env;
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      EXPECT_EQ(secretOf(r), c.wantKey) << where;
      // The two cases without a source succeed with an empty optional, which must not be
      // dereferenced.
      if (*r) {
        EXPECT_TRUE((*r)->api_key().header_name().empty());
        EXPECT_TRUE((*r)->labels().empty());
      }
    } else {
      EXPECT_EQ(errorOf(r), c.wantError) << where;
    }
  }
}

TEST(CredentialFlags, GoogleADC) {
  Harness h;
  // Scopes are split at commas, trimmed and gathered over repeated flags: " a ,b" and then "c"
  // give a, b, c.
  auto r = h.Run({"--cred-gcp", "--cred-gcp-scope", " a ,b", "--cred-gcp-scope", "c",
                  "--cred-gcp-quota", " proj "});
  ASSERT_TRUE(r && *r) << errorOf(r);
  EXPECT_EQ((*r)->kind(), v1::CREDENTIAL_KIND_GCP_ADC);
  ASSERT_EQ((*r)->gcp_adc().scopes_size(), 3);
  EXPECT_EQ((*r)->gcp_adc().scopes(0), "a");
  EXPECT_EQ((*r)->gcp_adc().scopes(2), "c");
  EXPECT_EQ((*r)->gcp_adc().quota_project_id(), "proj");

  // An empty quota project is accepted and reads as not given, while the table above shows a quota
  // of one space being refused.
  Harness empty;
  auto e = empty.Run({"--cred-gcp", "--cred-gcp-quota", ""});
  ASSERT_TRUE(e && *e) << errorOf(e);
  EXPECT_EQ((*e)->gcp_adc().scopes_size(), 0);
  EXPECT_EQ((*e)->gcp_adc().quota_project_id(), "");
}

TEST(CredentialFlags, PipedStandardInput) {
  // One trailing line ending is removed, here both characters of "\r\n".
  Harness piped("", "sk-secret\r\n");
  EXPECT_EQ(secretOf(piped.Run({"--cred-api-key", "-"})), "sk-secret");

  // Just one line ending goes: " a b\n\n" keeps its first newline and its leading space, so piped
  // input is not trimmed the way a flag value is.
  Harness twoLines("", " a b\n\n");
  EXPECT_EQ(secretOf(twoLines.Run({"--cred-api-key", "-"})), " a b\n");

  Harness onTTY("", "ignored");
  onTTY.tty = true;
  EXPECT_EQ(errorOf(onTTY.Run({"--cred-api-key", "-"})),
            "--cred-api-key \"-\" requires piped input; use --cred-api-key-prompt for "
            "interactive entry");

  // A lone newline leaves nothing once the line ending is removed, which is an error and not an
  // absent credential.
  Harness nothing("", "\n");
  EXPECT_EQ(errorOf(nothing.Run({"--cred-api-key", "-"})), "credential is empty");
}

TEST(CredentialFlags, FilesCapAndModeWarning) {
  testing::TempDir dir;
  const std::string exact = dir / "exact", over = dir / "over", open = dir / "open",
                    lf = dir / "lf";
  // Both sides of the limit: 65536 bytes pass, 65537 fail.
  testing::WriteFile(exact, std::string(maxCredentialSize, 'k'));
  testing::WriteFile(over, std::string(maxCredentialSize + 1, 'k'));
  testing::WriteFile(open, "sk-open\n");
  testing::WriteFile(lf, "\n");
  // Modes are set explicitly so the umask has no say and the mode warning can be expected for the
  // open file alone.
  for (const auto& p : {exact, over, lf}) ::chmod(p.c_str(), 0600);
  ::chmod(open.c_str(), 0644);

  Harness h1;
  EXPECT_EQ(secretOf(h1.Run({"--cred-api-key-file", exact})).size(), maxCredentialSize);
  EXPECT_EQ(h1.err.str(), "");
  Harness h2;
  EXPECT_EQ(errorOf(h2.Run({"--cred-api-key-file", over})),
            "credential exceeds maximum size of 65536 bytes");
  Harness h3;
  EXPECT_EQ(errorOf(h3.Run({"--cred-api-key-file", lf})), "credential is empty");
  Harness h4;
  EXPECT_EQ(secretOf(h4.Run({"--cred-api-key-file", open})), "sk-open");
  // The mode is a warning and not an error: the key was still returned above.
  EXPECT_EQ(h4.err.str(), "Warning: credential file \"" + open +
                              "\" has mode 0644; consider restricting to 0600\n");
  Harness h5;
  EXPECT_EQ(
      errorOf(h5.Run({"--cred-api-key-file", dir / "missing"})),
      "failed to stat credential file: stat " + (dir / "missing") + ": no such file or directory");
  // A file that opens but cannot be read gives the system's reason.
  ::chmod(dir.path().c_str(), 0700);
  // The directory itself plays that file: the error comes from the read step, not from stat as for
  // the missing path.
  Harness h6;
  EXPECT_EQ(errorOf(h6.Run({"--cred-api-key-file", dir.path()})),
            "failed to read credential: is a directory");
}

TEST(CredentialFlags, HiddenPrompt) {
  Harness noTTY;
  EXPECT_EQ(errorOf(noTTY.Run({"--cred-api-key-prompt"})),
            "--cred-api-key-prompt requires an interactive terminal (TTY)");
  // The terminal check comes first, so neither the prompt text nor a read attempt may appear.
  EXPECT_EQ(noTTY.err.str(), "");
  EXPECT_EQ(noTTY.prompts, 0);

  Harness typed;
  typed.tty = true;
  typed.promptAnswer = std::string("sk-typed");
  EXPECT_EQ(secretOf(typed.Run({"--cred-api-key-prompt"})), "sk-typed");
  // The newline after the prompt is written by the program, since a hidden read does not echo the
  // Enter key.
  EXPECT_EQ(typed.err.str(), "Enter API key: \n");

  Harness failed;
  failed.tty = true;
  failed.promptAnswer = Result<std::string>(Fail("EOF"));
  EXPECT_EQ(errorOf(failed.Run({"--cred-api-key-prompt"})), "failed to read credential: EOF");
  // The line is ended on failure too, so the error message starts on a line of its own.
  EXPECT_EQ(failed.err.str(), "Enter API key: \n");
  EXPECT_EQ(failed.prompts, 1);
}

TEST(CredentialFlags, AddingSkipsExistingFlags) {
  Command cmd({.use = "x"});
  std::string mine;
  // Registered before the set adds its flags; a second declaration of the name must leave this one
  // in place.
  cmd.Flags().StringVar(&mine, "cred-api-key", "", "", "mine");
  CredentialFlagSet set;
  set.AddAPIKeyFlags(cmd);
  EXPECT_EQ(cmd.Flags().Lookup("cred-api-key")->usage, "mine");
  EXPECT_NE(cmd.Flags().Lookup("cred-api-key-file"), nullptr);
  // AddAPIKeyFlags declares the key flags without the GCP ones.
  EXPECT_EQ(cmd.Flags().Lookup("cred-gcp"), nullptr);
  CredentialFlagSet persistent;
  persistent.AddPersistentFlags(cmd);
  EXPECT_NE(cmd.PersistentFlags().Lookup("cred-gcp-scope"), nullptr);
}

}  // namespace
}  // namespace velmora::commands::shared
