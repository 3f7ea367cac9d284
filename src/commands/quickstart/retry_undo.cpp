// `system quickstart retry <run-id>` and `system quickstart undo <run-id>`:
// one recorded run, on the server its receipt names, under the run's lock.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/error.h"
#include "base/terminal.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/quickstart/execute.h"
#include "commands/quickstart/quickstart.h"
#include "commands/shared/credential_flags.h"
#include "env/env.h"
#include "quickstart/display.h"
#include "quickstart/receipts.h"
#include "quickstart/run.h"

namespace velmora::commands::quickstart {
namespace {

using cli::Command;

constexpr const char* kRetryPrompt = "Retry this setup?";
constexpr const char* kUndoPrompt =
    "Apply these undo actions, including deletion of created spaces and their contents?";

// Loading, previewing, confirming and executing all happen under one hold of the run's lock, so
// the receipt that the user reviews is the one acted on. The lock therefore stays held while a
// prompt waits for an answer.
Status runResume(Command& cmd, const cli::Args& args, quickstartCommandOptions& o,
                 const quickstartCommandDeps& deps, bool undo) {
  auto format = validateQuickstartOutput(o.output);
  if (!format) return std::unexpected(format.error());
  auto dir = deps.directory(env::Of(cmd).lookupEnv);
  if (!dir) return std::unexpected(dir.error());
  const qs::Store store = qs::NewStore(*dir);
  // The index is valid because both commands are declared with exactly one argument.
  const std::string& id = args[0];
  return withQuickstartLock(store, id, [&]() -> Status {
    auto run = store.Load(id, deps.server(env::Of(cmd).settings));
    if (!run) return std::unexpected(run.error());
    std::string key;
    // Undo has no credential set, so o.credentials is null there and must not be dereferenced. Its
    // key stays empty all the way to the driver.
    if (!undo) {
      auto read = readQuickstartKey(cmd, *o.credentials, true);
      if (!read) return std::unexpected(read.error());
      key = std::move(*read);
    }
    // Both previews go to the error stream, whatever the output format, leaving standard output to
    // the result.
    if (undo) {
      VELMORA_TRY(renderQuickstartUndoPreview(
          cmd.Err(), cmd.ErrFd(), *run, env::Of(cmd).terminalColumns, env::Of(cmd).lookupEnv));
    } else {
      VELMORA_TRY(qs::renderQuickstartPreview(cmd.Err(), cmd.ErrFd(), *run, "table", false,
                                              env::Of(cmd).terminalColumns,
                                              env::Of(cmd).lookupEnv));
    }
    quickstartLineReader reader(cmd.In());
    VELMORA_TRY(confirmQuickstart(cmd, reader, o.yes, undo ? kUndoPrompt : kRetryPrompt));
    cmd.SilenceUsage();
    const quickstartRecoveryContext rc = quickstartRecoveryFor(cmd, o, *format);
    // The store is open and the lock already held, so control goes to the driver that accepts a
    // store instead of to ExecuteQuickstart.
    return executeQuickstart(cmd, deps, store, *run, key, rc, undo);
  });
}

// Builds either command from one switch, which also decides whether credential flags exist and
// which way runResume goes. These three uses must agree, because a retry reads the credential set.
std::unique_ptr<Command> newQuickstartResumeCommand(const quickstartCommandDeps& deps, bool undo) {
  Command::Spec spec;
  if (undo) {
    spec.use = "undo <run-id>";
    spec.short_help = "Remove resources created by a recorded setup";
    spec.long_help =
        "Remove the resources that a recorded quick start created.\n"
        "\n"
        "Only resources created by this run are previewed and deleted. Deleting a\n"
        "created space also deletes its current memories and chunks, including content\n"
        "added after the quick start. Reused resources are preserved. The current server\n"
        "must match the server recorded for the run.";
    spec.example = "  velmora system quickstart undo 0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a";
  } else {
    spec.use = "retry <run-id>";
    spec.short_help = "Resume a recorded setup using its original server and plan";
    spec.long_help =
        "Resume a recorded quick start on the same Velmora server with its saved plan.\n"
        "\n"
        "The provider API key must be supplied again: it is never saved in the receipt.\n"
        "Completed resources are verified before going on, and a recorded create ID is\n"
        "reconciled before any uncertain request is repeated.";
    spec.example =
        "  velmora system quickstart retry 0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a "
        "--cred-api-key-file provider-key.txt";
  }
  spec.args = cli::ExactArgs(1);
  spec.calls = {.services = {"AccessPolicyService", "EmbedderService", "LLMService", "PingService",
                             "RerankerService", "SpaceService"}};
  auto cmd = std::make_unique<Command>(std::move(spec));
  auto& o = cmd->Keep<quickstartCommandOptions>();
  if (!undo) o.credentials = &cmd->Keep<shared::CredentialFlagSet>();
  addQuickstartCommonFlags(*cmd, o, !undo);
  // The options belong to the command and are captured by reference; deps and undo are copied
  // because they end with this function.
  cmd->MutableSpec().run = [&o, deps, undo](Command& c, const cli::Args& args) {
    return runResume(c, args, o, deps, undo);
  };
  return cmd;
}

}  // namespace

// Only reads the recorded steps and prints what an undo would do with each; it contacts no server,
// so uncertain ownership is shown as such and not resolved here.
Status renderQuickstartUndoPreview(std::ostream& out, base::StreamFd outFd, const qs::Run& run,
                                   const qs::TerminalColumnsFunc& columns,
                                   const base::EnvLookup& lookupEnv) {
  qs::quickstartDisplay d = qs::newQuickstartDisplay(out, outFd, columns, lookupEnv);
  VELMORA_TRY(d.heading("Review undo"));
  VELMORA_TRY(d.line(fmt::format("Undo run {} on {}\n", base::EscapeControls(run.ID),
                                 base::EscapeControls(run.ServerURL))));
  std::vector<std::vector<std::string>> rows;
  std::vector<qs::Step> listed;  // each with the ID its row shows
  bool checkOwnership = false;
  for (const qs::Step& s : run.Steps) {
    // Skipping removed steps means that an undo repeated after a partial one lists only what is
    // left.
    if (s.Status == qs::kStatusRemoved) continue;
    // With neither ID recorded there is no resource to name.
    if (s.RequestedID.empty() && s.ResourceID.empty()) continue;
    std::string action = "keep";
    std::string shown = s.ResourceID;
    // Decides between the ID the run asked for and the ID it ended up with. Requested "a",
    // resource "b", not created by the run: keep, showing "b". Requested "a" with no resource ID,
    // or with "a" again, and not marked as created: check ownership of "a". Marked as created with
    // requested "a": delete "a". Without a requested ID the row stays at keep.
    if (!s.RequestedID.empty() &&
        (s.CreatedByRun || s.ResourceID.empty() || s.ResourceID == s.RequestedID)) {
      shown = s.RequestedID;
      action = s.CreatedByRun ? "delete" : "check ownership";
    }
    if (action == "check ownership") checkOwnership = true;
    std::string name = base::EscapeControls(s.Spec.Name);
    // The line break is added after escaping, so it survives while control characters inside the
    // name or ID do not.
    if (d.wide()) name += "\n" + base::EscapeControls(shown);
    rows.push_back({s.Kind, action, name});
    qs::Step copy = s;
    // The copy carries the ID chosen above, so the separate list for narrow displays cannot
    // disagree with the action in the table.
    copy.ResourceID = shown;
    listed.push_back(std::move(copy));
  }
  // Kept resources also produce rows, so this message appears only when every step was skipped.
  if (rows.empty()) {
    VELMORA_TRY(d.line("No created resources remain to remove.\n"));
  } else {
    VELMORA_TRY(d.table({"Resource", "Action", "Name / ID"}, rows, 1));
    // A narrow table has no IDs in its cells; they follow underneath instead.
    if (!d.wide()) VELMORA_TRY(d.resourceIDs(listed));
  }
  if (checkOwnership) {
    VELMORA_TRY(
        d.line("Resources marked 'check ownership' are deleted only if this run's ownership label "
               "matches.\n"));
  }
  // Printed in every case, even when no space is listed.
  return d.line(
      "Deleting a created space also deletes all its current memories and chunks, including "
      "content added after setup. Reused resources are preserved.\n");
}

// Each call copies deps into its own command, so the reference need not outlive this function.
void addQuickstartResumeCommands(cli::Command& quickstart, const quickstartCommandDeps& deps) {
  quickstart.AddCommand(newQuickstartResumeCommand(deps, false));
  quickstart.AddCommand(newQuickstartResumeCommand(deps, true));
}

}  // namespace velmora::commands::quickstart
