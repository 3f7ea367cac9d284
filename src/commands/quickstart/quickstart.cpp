/*
 * Takes a quick start from its flags to a confirmed plan, and supplies the input steps that retry
 * and undo reuse. Plain option checks come first, then the provider key is read, and the provider
 * is taken from the flag or else worked out from the key or a menu. The resulting run is
 * previewed; a dry run ends there, while consent passes the run and the key to ExecuteQuickstart.
 * Flags write into an options record kept with the command, and the run function reads that same
 * record later, so the record must live as long as the command.
 */
#include "commands/quickstart/quickstart.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/quickstart/execute.h"
#include "commands/shared/credential_flags.h"
#include "env/env.h"
#include "quickstart/display.h"
#include "quickstart/keys.h"
#include "quickstart/recipes.h"

namespace velmora::commands::quickstart {

namespace {

using cli::Command;

// The same seven names are spelled out again in the help and the completion of --provider below,
// so a change here has to be made there too.
constexpr std::string_view kProviderList =
    "openai, open-router, gemini, jina, cohere, voyage, dashscope";

// Asks whether a flag was given, not what it holds, so the caller can refuse these credentials
// before reading or prompting for anything.
bool anyGCPFlag(Command& cmd) {
  return cmd.Changed("cred-gcp") || cmd.Changed("cred-gcp-scope") || cmd.Changed("cred-gcp-quota");
}

// A whole number from 1 to n, or 0.
size_t menuNumber(std::string_view answer, size_t n) {
  // Nine digits reach at most 999999999, which fits even a 32-bit size_t, so the loop cannot
  // overflow. With n = 7, "3" and "03" give 3, while "0", "8" and "3a" give 0.
  if (answer.empty() || answer.size() > 9) return 0;
  size_t v = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v >= 1 && v <= n ? v : 0;
}

// Each step returns on its first failure, and the order matters: bad options are reported before
// the user is asked for a key, and nothing is handed over for execution before the preview and the
// consent.
Status runSystemQuickstart(Command& cmd, quickstartCommandOptions& o,
                           const quickstartCommandDeps& deps) {
  auto format = validateQuickstartOutput(o.output);
  if (!format) return Fail(format.error());
  // The name flag has a default, so its value cannot show whether the user typed it; only Changed
  // can. With --no-space alone the default name still goes into the plan, next to a false space
  // switch.
  if (o.noSpace && cmd.Changed("space-name")) {
    return Fail("--space-name and --no-space cannot be combined");
  }
  const std::string spaceName(base::TrimSpace(o.spaceName));
  if (!o.noSpace && spaceName.empty()) return Fail("--space-name must not be empty");
  // The plan is kept as JSON, which holds only UTF-8 text.
  if (!base::ValidUTF8(spaceName)) return Fail("--space-name must be valid UTF-8");

  std::string provider;
  if (!o.provider.empty()) {
    auto parsed = qs::ParseProvider(o.provider);
    if (!parsed) return Fail(parsed.error());
    provider = *parsed;
  }
  // A dry run with a named provider needs no key, but checks one that is
  // given.
  const bool required = !(o.dryRun && !provider.empty());
  // An empty key can come back only when it was not required, which implies a named provider. The
  // detection below therefore never sees an empty key.
  auto key = readQuickstartKey(cmd, *o.credentials, required);
  if (!key) return Fail(key.error());

  // Created once and passed to both the menu and the confirmation. A second reader must not be
  // added between them, as both answers come from the same input.
  quickstartLineReader reader(cmd.In());
  if (provider.empty()) {
    auto chosen = selectQuickstartProvider(cmd, reader, *key);
    if (!chosen) return Fail(chosen.error());
    provider = *chosen;
  }

  auto run =
      qs::NewRun(deps.server(env::Of(cmd).settings), qs::Plan{provider, spaceName, !o.noSpace},
                 {.newID = env::Of(cmd).newUUID, .now = env::Of(cmd).now});
  if (!run) return Fail(run.error());

  // Leaves before the confirmation and ExecuteQuickstart. This is the one preview that goes to
  // standard output in the chosen format, because here the preview is the result.
  if (o.dryRun) {
    return qs::renderQuickstartPreview(cmd.Out(), cmd.OutFd(), *run, *format, true,
                                       env::Of(cmd).terminalColumns, env::Of(cmd).lookupEnv);
  }

  // Goes to the error stream and is a table even with --output json, so that a program parsing
  // standard output does not meet the review screen.
  VELMORA_TRY(qs::renderQuickstartPreview(cmd.Err(), cmd.ErrFd(), *run, "table", false,
                                          env::Of(cmd).terminalColumns, env::Of(cmd).lookupEnv));
  VELMORA_TRY(confirmQuickstart(cmd, reader, o.yes, "Apply this setup?"));
  // Past this point the arguments were accepted and the plan agreed to, so a failure is no longer
  // one that usage text would help with.
  cmd.SilenceUsage();
  return ExecuteQuickstart(cmd, deps, o, *format, *run, *key, false);
}

}  // namespace

Result<std::string> quickstartLineReader::ReadLine() {
  std::string line;
  auto got = base::ReadAnswerLine(in_, line, "failed to read input");
  if (!got) return std::unexpected(got.error());
  if (*got) return line;
  // A false result covers both the end of input and a broken stream. Without this test a read
  // error would pass for an empty answer, which the confirmation takes as a refusal.
  if (in_.bad()) return Fail("failed to read input: read error");
  // The end of input ends the line (possibly empty).
  return line;
}

// The flags keep pointers into the options record, so it must outlive the command's parsing. The
// credential set has to be assigned before this call: with a null pointer its flags are silently
// left out.
void addQuickstartCommonFlags(Command& cmd, quickstartCommandOptions& o, bool credentials) {
  cmd.Flags().BoolVar(&o.yes, "yes", "", false, "Confirm the displayed changes without prompting");
  cmd.Flags().StringVar(&o.output, "output", "o", "table", "Output format: table, json");
  if (auto* f = cmd.Flags().Lookup("output")) f->complete = cli::CompleteValues({"table", "json"});
  if (credentials && o.credentials != nullptr) o.credentials->AddFlags(cmd);
}

// Callers use the returned text, not the raw flag: " JSON " becomes "json", and an empty value is
// refused.
Result<std::string> validateQuickstartOutput(std::string_view value) {
  std::string format = base::ToLower(base::TrimSpace(value));
  if (format == "table" || format == "json") return format;
  return Fail("--output must be table or json");
}

Result<std::string> readQuickstartKey(Command& cmd, shared::CredentialFlagSet& creds,
                                      bool required) {
  if (anyGCPFlag(cmd)) {
    return Fail(
        "quickstart supports provider API keys only; use the individual resource commands for "
        "Google Application Default Credentials");
  }
  // A variable holding only blanks counts as not set, so it does not suppress the hidden prompt.
  const bool envKey = !base::TrimSpace(env::Of(cmd).lookupEnv(shared::kCredAPIKeyEnv)).empty();
  // A flag counts as a source once given, even with an empty value; Build then deals with that
  // value instead of a prompt covering it up.
  const bool present = envKey || cmd.Changed("cred-api-key") || cmd.Changed("cred-api-key-file") ||
                       cmd.Changed("cred-api-key-prompt");
  if (!present && required) {
    // Checked before the prompt is switched on, so a script without a key gets a message naming
    // its choices.
    if (!env::Of(cmd).stdinIsTTY()) {
      return Failf(
          "provide a provider key with --cred-api-key-file, --cred-api-key -, or {}; interactive "
          "key input requires a terminal",
          shared::kCredAPIKeyEnv);
    }
    creds.apiKeyPrompt = true;
  }
  auto auth = creds.Build(cmd);
  if (!auth) return Fail(auth.error());
  if (!*auth) {
    // Only a dry run with a named provider gets here without an error; its preview needs no key.
    if (!required) return std::string();
    return Fail("a provider API key is required");
  }
  const v1::EndpointAuthentication& a = **auth;
  if (a.kind() != v1::CREDENTIAL_KIND_API_KEY || !a.has_api_key() ||
      !a.api_key().has_inline_secret()) {
    return Fail("quickstart supports provider API keys only");
  }
  // Normalising can leave nothing of a non-empty secret, so the emptiness test has to follow it.
  std::string key = qs::NormalizeKeyInput(a.api_key().inline_secret());
  if (key.empty()) return Fail("provider API key must not be empty");
  return key;
}

// A recognised key settles the matter without a terminal, which lets scripts omit --provider. Only
// an undecided key leads to the menu.
Result<std::string> selectQuickstartProvider(Command& cmd, quickstartLineReader& reader,
                                             std::string_view key) {
  const qs::Detection d = qs::DetectProviderKey(key);
  if (d.Kind == "detected") return d.Provider;
  if (d.Kind == "unsupported") {
    return Failf("quickstart cannot create an embedding setup from a {} key",
                 qs::ProviderName(d.Unsupported));
  }
  if (!env::Of(cmd).stdinIsTTY()) {
    return Failf("provider key format is {}; specify --provider ({})", d.Kind, kProviderList);
  }
  // Likely providers come first and the rest follow without repeats, so numbering depends on the
  // key: two candidates take 1 and 2, and the other providers start at 3.
  std::vector<std::string> entries = d.Candidates;
  for (std::string_view p : qs::Providers) {
    if (std::find(entries.begin(), entries.end(), p) == entries.end()) entries.emplace_back(p);
  }
  std::ostream& err = cmd.Err();
  for (size_t i = 0; i < entries.size(); ++i) {
    err << fmt::format("  {}. {}\n", i + 1, qs::ProviderName(entries[i]));
  }
  err << "Select the provider (number or name): ";
  err.flush();
  auto line = reader.ReadLine();
  if (!line) return Fail(line.error());
  std::string_view answer = base::TrimSpace(*line);
  // A number outside the menu yields 0 and is then parsed as a name. There is no second question:
  // if that parse fails, its error ends the command.
  if (size_t n = menuNumber(answer, entries.size()); n > 0) return entries[n - 1];
  return qs::ParseProvider(answer);
}

Status confirmQuickstart(Command& cmd, quickstartLineReader& reader, bool yes,
                         std::string_view prompt) {
  // Must precede the terminal test, or --yes would be useless with piped input.
  if (yes) return Ok();
  if (!env::Of(cmd).stdinIsTTY()) {
    return Fail(
        "confirmation requires an interactive terminal; use --yes to apply the displayed changes");
  }
  cmd.Err() << prompt << " [y/N]: ";
  cmd.Err().flush();
  auto line = reader.ReadLine();
  if (!line) return Fail(line.error());
  const std::string answer = base::ToLower(base::TrimSpace(*line));
  // Anything else is a no, including a bare Enter and the end of input. The refusal is returned as
  // an error so that callers stop before making changes.
  if (answer == "y" || answer == "yes") return Ok();
  return Fail("quickstart cancelled before applying changes");
}

std::unique_ptr<Command> newSystemQuickstartCommand(quickstartCommandDeps deps) {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "quickstart",
      .short_help = commands::kSystemQuickstartShortHelp,
      .long_help =
          "Use one model-provider API key to create or reuse the console's recommended\n"
          "embedder, LLM and reranker (where the provider offers them), then create or\n"
          "reuse a first space bound to the embedder.\n"
          "\n"
          "The current Velmora server, profile and API key are used. On an interactive\n"
          "terminal the key is read with hidden input. You review the exact models and\n"
          "endpoints and confirm once; each available model is then tested through\n"
          "Velmora, and provider tests may incur usage charges.\n"
          "\n"
          "Resources created by a run are recorded locally, without the provider key.\n"
          "Use 'retry' with the run ID to resume an incomplete setup, and 'undo' to remove\n"
          "the resources that run created, including all current memories and chunks in a\n"
          "created space; reused resources are preserved.\n"
          "\n"
          "Google Application Default Credentials are not supported here; configure them\n"
          "with the individual embedder, LLM and reranker commands.",
      .example = "  # Interactive: hidden key prompt, provider detection, preview, confirmation\n"
                 "  velmora system quickstart\n"
                 "\n"
                 "  # Preview the plan for a provider without contacting servers\n"
                 "  velmora system quickstart --provider openai --dry-run\n"
                 "\n"
                 "  # Without interactive input\n"
                 "  velmora system quickstart --provider openai --cred-api-key-file "
                 "provider-key.txt \\\n"
                 "    --space-name \"Team notes\" --yes --output json\n"
                 "\n"
                 "  # Key piped on standard input\n"
                 "  printenv PROVIDER_KEY | velmora system quickstart --cred-api-key - --yes",
      .args = cli::NoArgs(),
      .calls = {.services = {"AccessPolicyService", "EmbedderService", "LLMService", "PingService",
                             "RerankerService", "SpaceService"}},
  });
  // Keep gives the command its own credential set and options, since the flags and the run
  // function go on referring to them after this function returns.
  auto& creds = cmd->Keep<shared::CredentialFlagSet>();
  auto& o = cmd->Keep<quickstartCommandOptions>();
  o.credentials = &creds;
  addQuickstartCommonFlags(*cmd, o, true);
  cmd->Flags().StringVar(&o.provider, "provider", "", "",
                         "Provider override: openai, open-router, gemini, jina, cohere, voyage, "
                         "dashscope");
  if (auto* f = cmd->Flags().Lookup("provider")) {
    f->complete = cli::CompleteValues(
        {"openai", "open-router", "gemini", "jina", "cohere", "voyage", "dashscope"});
  }
  cmd->Flags().StringVar(&o.spaceName, "space-name", "", std::string(qs::kDefaultSpaceName),
                         "Name of the first space");
  cmd->Flags().BoolVar(&o.noSpace, "no-space", "", false, "Set up models without a space");
  cmd->Flags().BoolVar(&o.dryRun, "dry-run", "", false,
                       "Preview the local recipe without contacting servers or saving a run");
  // The options are captured by reference to see the parsed values; deps is copied because the
  // parameter is gone by the time the command runs.
  cmd->MutableSpec().run = [&o, deps](Command& c, const cli::Args&) {
    return runSystemQuickstart(c, o, deps);
  };
  addQuickstartResumeCommands(*cmd, deps);
  return cmd;
}

}  // namespace velmora::commands::quickstart

namespace velmora::commands {

CommandPtr newSystemQuickstartCommand() {
  return quickstart::newSystemQuickstartCommand(quickstart::defaultQuickstartDeps());
}

}  // namespace velmora::commands
