// The root command: entry, global flags, resolution of profile, server and API
// key, and the assembly of the command tree.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/session.h"
#include "cli/command.h"

namespace velmora::env {
class Env;
}

namespace velmora::app {

// The build stamps of the program, set once by Execute before any tree is
// built.
struct BuildStamps {
  std::string gitVersion;
  std::string gitCommit;
};
const BuildStamps& Stamps();

// The values of the root's global flags; each tree keeps its own.
struct RootFlags {
  std::string serverUrlArg;  // --server
  std::string apiKeyArg;     // --api-key
};

// The connection settings (base/session.h) from the flags, the environment
// variables env looks up and the profile store; never fails. A VELMORA_PROFILE
// that names no profile is warned about on warnings. The root's
// initialisation hook puts them in the tree's environment.
ResolvedSettings resolveConnectionSettings(const RootFlags& flags, const env::Env& env,
                                           std::ostream& warnings);

// The whole command tree for the argument list `args` (without the program
// name) it is going to run, with the resolver registered as its
// initialisation hook. Which flags some commands offer depends on `args`; an
// invalid --chunking value leaves those flags out (Run refuses it first).
// Building reads nothing of the process's own and ends nothing.
std::unique_ptr<cli::Command> NewRootCommand(const std::vector<std::string>& args);

// Whether cmd and every command under it name only services the schema has
// (api::IsService) among the calls they declare; the tree's assembly aborts
// on a family that names another, as on any other fault of its own.
Status CheckDeclaredCalls(cli::Command& cmd);

// Builds what the services cmd declares it calls use of the schema, as its
// start does on the main thread; nothing for a command that calls no server.
void BuildDeclaredCalls(cli::Command& cmd);

// Runs a tree built for `args` (without the program name) with the given
// streams (by default the process's own) and returns the exit status;
// failures are printed as "Error: <message>", a failed connection to the
// server by its own line. An invalid --chunking value anywhere in `args` ends
// the run with its two-line message and status 1 before any command runs.
int Run(const std::vector<std::string>& args, cli::Streams streams = cli::Streams::Standard());

// Process entry: stores the stamps, runs the tree on the process arguments and
// ends the process with the status Run returned.
void Execute(const char* commit, const char* version, int argc, char** argv);

}  // namespace velmora::app
