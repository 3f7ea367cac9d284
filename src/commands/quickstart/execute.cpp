/*
 * Runs or undoes a quick-start run under a lock on its ID and reports the outcome with commands
 * for what to do next. ExecuteQuickstart opens the store and takes the lock; executeQuickstart
 * then saves the run, connects, drives the engine and renders the result as JSON or a screen.
 * Progress goes to standard error and the result to standard output. Errors from the run, the
 * rendering and the unlock are joined, so a later one does not hide an earlier one.
 */
#include "commands/quickstart/execute.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/session.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/thread.h"
#include "cli/command.h"
#include "commands/shared/call_context.h"
#include "commands/shared/credential_flags.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "quickstart/client.h"
#include "quickstart/engine.h"
#include "quickstart/receipts.h"
#include "quickstart/run.h"
#include "state/files.h"

namespace velmora::commands::quickstart {
namespace {

// Starts with a space because quickstartCommands appends it directly to the quoted run ID.
constexpr const char* kPromptArgs = " --cred-api-key-prompt";
constexpr const char* kPromptNote =
    "Retry prompts for the provider API key again (requires a terminal). For scripts, use "
    "--cred-api-key-file or VELMORA_CRED_API_KEY.";
constexpr const char* kPipeNote = "Pipe the provider API key into the retry command again.";
constexpr const char* kEnvNote =
    "Retry reads the provider API key from VELMORA_CRED_API_KEY; make sure it is set again.";

// Two outcomes as one: none, either one, or both texts on two lines.
Status joined(Status first, const Status& second) {
  // The first error keeps its place in front, so callers pass the outcome of the main work first
  // and that of the cleanup second.
  if (!first) {
    if (!second) return std::unexpected(qs::JoinErrors(first.error(), second.error()));
    return first;
  }
  return second;
}

Status wrote(std::ostream& out) {
  if (!out) return Fail("write quick-start output: the stream refused the text");
  return Ok();
}

// Prints "<kind>: <status>" for each step whose status, resource ID or error
// changed since the last call.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::ostream& out) : out_(out) {}
  Status operator()(const qs::Run& run) {
    // A kind without an entry in last_ has not been printed yet, so the first call shows the
    // starting state of the run.
    for (const qs::Step& s : run.Steps) {
      std::string state = s.Status + s.ResourceID + s.Error;
      auto it = last_.find(s.Kind);
      if (it != last_.end() && it->second == state) continue;
      last_[s.Kind] = std::move(state);
      out_ << s.Kind << ": " << s.Status << "\n";
      out_.flush();
      VELMORA_TRY(wrote(out_));
    }
    return Ok();
  }

 private:
  std::ostream& out_;
  std::map<std::string, std::string> last_;
};

std::string replaceAll(std::string text, const std::string& what, std::string_view with) {
  // An empty search text would match at every position without moving forward, and the loop would
  // not end.
  if (what.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    // The search goes on in the source text behind the match, so inserted text is not searched
    // again. Replacing "ab" with "abab" in "x ab" gives "x abab" and stops.
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

// Asks for single quotes, inside which a POSIX shell expands nothing.
std::string quoteQuickstartShell(std::string_view value) {
  return base::ShellHintValue(value, base::HintQuote::kSingle);
}

// Works out how a retry gets the provider key, without putting a key typed on the command line
// into the printed text. The key file comes first, then the key flag, then the environment
// variable; the prompt set up here as the default covers the rest.
quickstartRecoveryContext quickstartRecoveryFor(cli::Command& cmd,
                                                const quickstartCommandOptions& options,
                                                std::string_view format) {
  quickstartRecoveryContext rc{.credentialArgs = kPromptArgs,
                               .retryNote = kPromptNote,
                               .yes = options.yes,
                               .output = std::string(format)};
  const shared::CredentialFlagSet* creds = options.credentials;
  // Commands that do not register the credential flags must not be asked whether those flags
  // changed, so both conditions are tested first.
  const bool hasFlags = creds != nullptr && cmd.LookupFlag("cred-api-key") != nullptr;
  if (hasFlags && cmd.Changed("cred-api-key-file")) {
    rc.credentialArgs = " --cred-api-key-file " + quoteQuickstartShell(creds->apiKeyFile);
    rc.retryNote.clear();
  } else if (hasFlags && cmd.Changed("cred-api-key")) {
    // Only "-" can be repeated as it stands. Any other value is the key itself, so the prompt
    // defaults stay in place and the key is not echoed in the retry command.
    if (creds->apiKey == "-") {
      rc.credentialArgs = " --cred-api-key -";
      rc.retryNote = kPipeNote;
    }
  } else if ((creds == nullptr || !creds->apiKeyPrompt) &&
             !base::TrimSpace(env::Of(cmd).lookupEnv(shared::kCredAPIKeyEnv)).empty()) {
    // The retry reads the variable by itself and needs no argument. A variable holding only blanks
    // counts as unset, and an explicit prompt flag takes precedence over it.
    rc.credentialArgs.clear();
    rc.retryNote = kEnvNote;
  }
  return rc;
}

// Builds the follow-up commands from the recorded run. Retry and undo are filled in for each run;
// upload and search stay empty until there is a space to use.
qs::quickstartNextCommands quickstartCommands(const qs::Run& run,
                                              const quickstartRecoveryContext& rc) {
  qs::quickstartNextCommands c;
  const std::string base = "velmora --server " + quoteQuickstartShell(run.ServerURL);
  c.Retry = base + " system quickstart retry " + quoteQuickstartShell(run.ID) + rc.credentialArgs +
            (rc.yes ? " --yes" : "") + " --output " + rc.output;
  c.Undo =
      base + " system quickstart undo " + quoteQuickstartShell(run.ID) + " --output " + rc.output;
  c.RetryNote = rc.retryNote;
  // The space must have an ID and a status of succeeded or reused, otherwise the printed commands
  // would point at something that cannot be used.
  if (const qs::Step* space = run.FindStep(qs::kKindSpace);
      space != nullptr && !space->ResourceID.empty() &&
      (space->Status == qs::kStatusSucceeded || space->Status == qs::kStatusReused)) {
    const std::string id = quoteQuickstartShell(space->ResourceID);
    c.Upload = base + " memory create --space-id " + id + " --file document.pdf";
    c.Search = base + " memory retrieve --space-id " + id + " 'What is in my documents?'";
    c.SearchNote = "After uploading, wait for memory processing to complete before searching.";
  }
  return c;
}

// Writes the result in one of two forms. In JSON the error becomes a field of the document, so the
// output stays one parseable value on failure too; any format other than "json" gets the screen.
Status renderQuickstartResult(std::ostream& out, base::StreamFd outFd, const qs::Run& run,
                              const Error* runError, const quickstartRecoveryContext& rc,
                              const qs::TerminalColumnsFunc& columns,
                              const base::EnvLookup& lookupEnv) {
  const qs::quickstartNextCommands c = quickstartCommands(run, rc);
  if (rc.output == "json") {
    nlohmann::ordered_json doc = qs::RunToJSON(run);
    nlohmann::ordered_json cmds = nlohmann::ordered_json::object();
    if (!c.Upload.empty()) cmds["upload"] = c.Upload;
    if (!c.Search.empty()) cmds["search"] = c.Search;
    if (!c.SearchNote.empty()) cmds["searchNote"] = c.SearchNote;
    cmds["retry"] = c.Retry;
    if (!c.RetryNote.empty()) cmds["retryNote"] = c.RetryNote;
    cmds["undo"] = c.Undo;
    doc["commands"] = std::move(cmds);
    if (runError != nullptr) doc["error"] = runError->message();
    out << base::WriteJSON(doc, base::JSONStyle{-1, true});
    // Flushing before the check lets a write error that was still held back by the buffer show up
    // in the stream state.
    out.flush();
    return wrote(out);
  }
  qs::quickstartDisplay d = qs::newQuickstartDisplay(out, outFd, columns, lookupEnv);
  VELMORA_TRY(qs::renderQuickstartResultScreen(d, run, runError, c));
  out.flush();
  return wrote(out);
}

// Holds the lock for the whole of op and releases it whether op succeeds or fails. If the lock
// cannot be taken, op does not run.
Status withQuickstartLock(const qs::Store& store, std::string_view id,
                          const std::function<Status()>& op) {
  auto unlock = store.Lock(id);
  if (!unlock) return std::unexpected(unlock.error());
  Status result = op();
  return joined(std::move(result), (*unlock)());
}

// Calls the factory on its own thread, so a cancelled context ends the wait at once even if the
// factory is still blocked. Whichever comes first, result or cancellation, wakes the waiting
// caller.
Result<std::shared_ptr<qs::Client>> connectQuickstart(
    const net::Context& ctx,
    const std::function<Result<std::shared_ptr<qs::Client>>(const std::string&, const std::string&,
                                                            const net::ConnectOptions&)>& factory,
    const std::string& server, const std::string& apiKey, const net::ConnectOptions& connect) {
  // The context's end as the user reads it: "interrupted" after a signal.
  auto ended = [&ctx]() -> Error {
    auto st = ctx.Err();
    // A context that reports no error here is treated as cancelled, so the caller has an error to
    // return in each case.
    Error e = st ? Error::From(net::ErrCanceled) : st.error();
    if (net::IsInterruption(e)) return Error(base::kInterruptedText, ErrorKind::kCanceled);
    return e;
  };
  if (ctx.Done()) return std::unexpected(ended());
  // The channel with room for one result: an abandoned factory still leaves
  // its late result here and ends.
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::shared_ptr<qs::Client>>> result;
    bool cancelled = false;
  };
  // Shared ownership keeps the channel alive for whichever side finishes last, the caller or an
  // abandoned thread.
  auto ch = std::make_shared<Channel>();
  // Captures by value because the thread may outlive this call; references to the parameters could
  // dangle.
  auto started = base::StartThread([ch, factory, server, apiKey, connect] {
    Result<std::shared_ptr<qs::Client>> r = std::unexpected(Error("no client"));
    // An exception that leaves a thread function terminates the process, so it is turned into an
    // ordinary error result here.
    if (auto made = base::RunCatching([&]() -> Status {
          r = factory(server, apiKey, connect);
          return Ok();
        });
        !made) {
      r = std::unexpected(made.error());
    }
    std::lock_guard lock(ch->mu);
    ch->result.emplace(std::move(r));
    ch->cv.notify_all();
  });
  if (!started) return std::unexpected(started.error());
  // Detached because joining would wait for the factory and defeat the early return on
  // cancellation.
  started->detach();
  // Registered before the lock below is taken, so a callback that runs at once can still get the
  // mutex. As reg is also declared before the lock, it is destroyed after the lock is released,
  // and a callback still waiting for the mutex can finish.
  auto reg = ctx.OnCancel([ch] {
    std::lock_guard lock(ch->mu);
    ch->cancelled = true;
    ch->cv.notify_all();
  });
  std::unique_lock lock(ch->mu);
  // The predicate is checked before sleeping, so a result or cancellation that arrived earlier is
  // not missed, and spurious wakeups do no harm.
  ch->cv.wait(lock, [&] { return ch->result.has_value() || ch->cancelled; });
  // When both have happened, the finished client is preferred over the cancellation.
  if (ch->result) return std::move(*ch->result);
  return std::unexpected(ended());
}

Status executeQuickstart(cli::Command& cmd, const quickstartCommandDeps& deps,
                         const qs::Store& store, qs::Run& run, const std::string& key,
                         const quickstartRecoveryContext& rc, bool undo) {
  // The run's context: the process's signal watch cancels it at the first
  // signal (the engine records the interruption) and ends the process at the
  // second; it ends with this call either way.
  auto [runCtx, cancelRun] = env::Of(cmd).ctx.WithCancel();
  struct CancelOnReturn {
    std::function<void()> fn;
    ~CancelOnReturn() { fn(); }
  } cancelOnReturn{cancelRun};
  const net::Context& ctx = runCtx;

  // The run is saved before the server is contacted, because retry and undo refer to it by ID. If
  // that fails, no step is started and the save error is both shown and returned.
  if (auto saved = store.Save(run); !saved) {
    Status rendered = renderQuickstartResult(cmd.Out(), cmd.OutFd(), run, &saved.error(), rc,
                                             env::Of(cmd).terminalColumns, env::Of(cmd).lookupEnv);
    return joined(std::move(saved), rendered);
  }

  Status result;
  // The run's server is the settings' one (a recorded run is used only
  // there), so a failure names the profile it came from as every command
  // does. The client may be made after this command has given up on it:
  // its notices go to standard error and it keeps nothing of the command's.
  net::ConnectOptions connect = env::Of(cmd).ConnectOptions();
  connect.notices = nullptr;
  connect.memo = nullptr;
  auto client =
      connectQuickstart(ctx, deps.client, run.ServerURL, env::Of(cmd).settings.apiKey, connect);
  if (!client) {
    // The missing key in the words of the profile the settings came from.
    result = std::unexpected(client.error().Is(qs::ErrNoServerKey)
                                 ? shared::MissingAPIKeyError(env::Of(cmd).settings)
                                 : client.error());
  } else {
    ProgressPrinter progress(cmd.Err());
    // The engine borrows the client pointer and the callbacks refer to local objects, so it must
    // not outlive this block.
    qs::Engine engine{.client = client->get(),
                      .Save = [&store](const qs::Run& r) { return store.Save(r); },
                      .OnChange = [&progress](const qs::Run& r) { return progress(r); }};
    result = undo ? engine.Undo(ctx, run) : engine.Execute(ctx, run, key);
  }

  // The key is cut out of the error text before it is shown or returned: "rejected key abc"
  // becomes "rejected key " and the marker. The empty key is excluded first, since find would
  // report a match for it at position 0.
  if (!result && !key.empty() && result.error().message().find(key) != std::string::npos) {
    Error cause = result.error();
    result = std::unexpected(
        Error::WithCause(replaceAll(cause.message(), key, qs::kRedactionMarker), cause));
  }
  // Rendered on success and failure alike, because a failed run is when the retry and undo
  // commands are needed.
  Status rendered =
      renderQuickstartResult(cmd.Out(), cmd.OutFd(), run, result ? nullptr : &result.error(), rc,
                             env::Of(cmd).terminalColumns, env::Of(cmd).lookupEnv);
  return joined(std::move(result), rendered);
}

// The lock covers everything from the first save to the rendered result, so another call that
// locks the same run ID cannot change the record in between.
Status ExecuteQuickstart(cli::Command& cmd, const quickstartCommandDeps& deps,
                         const quickstartCommandOptions& options, std::string_view format,
                         qs::Run& run, const std::string& key, bool undo) {
  auto dir = deps.directory(env::Of(cmd).lookupEnv);
  if (!dir) return std::unexpected(dir.error());
  const qs::Store store = qs::NewStore(*dir);
  return withQuickstartLock(store, run.ID, [&]() -> Status {
    const quickstartRecoveryContext rc = quickstartRecoveryFor(cmd, options, format);
    return executeQuickstart(cmd, deps, store, run, key, rc, undo);
  });
}

// Supplies the real client, server and directory lookups as replaceable functions, so a caller can
// swap one without touching the execution code.
quickstartCommandDeps defaultQuickstartDeps() {
  quickstartCommandDeps deps;
  deps.client = [](const std::string& server, const std::string& apiKey,
                   const net::ConnectOptions& connect) -> Result<std::shared_ptr<qs::Client>> {
    auto c = qs::newQuickstartRPCClient(server, apiKey, connect);
    if (!c) return std::unexpected(c.error());
    // Converted to a shared pointer, the type in which connectQuickstart passes the client from
    // its worker thread to the caller.
    return std::shared_ptr<qs::Client>(std::move(*c));
  };
  deps.server = [](const ResolvedSettings& settings) { return settings.serverAddress; };
  deps.directory = [](const base::EnvLookup& env) -> Result<std::string> {
    auto home = state::ResolveVelmoraHomeDir(env);
    if (!home) return Fail(home.error());
    // The runs get a directory of their own under the home: /srv/velmora gives
    // /srv/velmora/quickstart.
    return *home + "/quickstart";
  };
  return deps;
}

}  // namespace velmora::commands::quickstart
