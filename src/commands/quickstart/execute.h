// The road of a quick start after the user confirmed: receipt directory and
// store, the run's operation lock, the recovery commands, saving the run,
// connecting, the engine and the result. Also the collaborators used at
// registration and the `retry` and `undo` subcommands.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"
#include "commands/quickstart/quickstart.h"
#include "quickstart/display.h"

namespace velmora::base {
struct StreamFd;
}

namespace velmora::cli {
class Command;
}

namespace velmora::net {
class Context;
}

namespace velmora::quickstart {
class Client;
class Store;
struct Run;
}  // namespace velmora::quickstart

namespace velmora::commands::quickstart {

// Runs a confirmed run: key is the normalised provider key (empty for an
// undo), format the normalised output format.
Status ExecuteQuickstart(cli::Command& cmd, const quickstartCommandDeps& deps,
                         const quickstartCommandOptions& options, std::string_view format,
                         qs::Run& run, const std::string& key, bool undo);

// The collaborators of the registered command: the server client factory,
// the current server address and the receipt directory under the home
// directory.
quickstartCommandDeps defaultQuickstartDeps();

// How the printed retry command gets the provider key again.
struct quickstartRecoveryContext {
  std::string credentialArgs;  // begins with a blank when not empty
  std::string retryNote;
  bool yes = false;
  std::string output;  // "table" or "json"
};

quickstartRecoveryContext quickstartRecoveryFor(cli::Command& cmd,
                                                const quickstartCommandOptions& options,
                                                std::string_view format);
// A value for a printed command: single-quoted for a POSIX shell.
std::string quoteQuickstartShell(std::string_view value);
// The next-step, retry and undo commands offered after a run.
qs::quickstartNextCommands quickstartCommands(const qs::Run& run,
                                              const quickstartRecoveryContext& recovery);
// The result: one JSON line, or the result screen on a display over out and
// outFd (see qs::newQuickstartDisplay); runError may be nullptr.
Status renderQuickstartResult(std::ostream& out, base::StreamFd outFd, const qs::Run& run,
                              const Error* runError, const quickstartRecoveryContext& recovery,
                              const qs::TerminalColumnsFunc& columns,
                              const base::EnvLookup& lookupEnv);

// Runs op while holding the run's operation lock.
Status withQuickstartLock(const qs::Store& store, std::string_view id,
                          const std::function<Status()>& op);
// The driver: saves the run, connects to the run's server, runs the engine
// or the undo under a context that signals cancel, prints the result.
Status executeQuickstart(cli::Command& cmd, const quickstartCommandDeps& deps,
                         const qs::Store& store, qs::Run& run, const std::string& key,
                         const quickstartRecoveryContext& recovery, bool undo);
// The factory's client for the server and API key (connecting with
// connect), or the context's error once it ends first (the factory's thread
// is then abandoned, with its own copy of connect).
Result<std::shared_ptr<qs::Client>> connectQuickstart(
    const net::Context& ctx,
    const std::function<Result<std::shared_ptr<qs::Client>>(const std::string&, const std::string&,
                                                            const net::ConnectOptions&)>& factory,
    const std::string& server, const std::string& apiKey, const net::ConnectOptions& connect);

// The undo review screen on a display over out and outFd (see
// qs::newQuickstartDisplay).
Status renderQuickstartUndoPreview(std::ostream& out, base::StreamFd outFd, const qs::Run& run,
                                   const qs::TerminalColumnsFunc& columns,
                                   const base::EnvLookup& lookupEnv);

// Adds `retry` and `undo` under `quickstart`.
void addQuickstartResumeCommands(cli::Command& quickstart, const quickstartCommandDeps& deps);

}  // namespace velmora::commands::quickstart
