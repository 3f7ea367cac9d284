// The root command: entry, global flags, resolution of profile, server and API
// key, and the assembly of the command tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace velmora::app {

// Build stamps and the global flag values of the running process.
struct RootState {
  std::string gitVersion;
  std::string gitCommit;
  std::string serverUrlArg;  // --server
  std::string apiKeyArg;     // --api-key
};
RootState& State();

// Fills the process's resolved settings (base/session.h) from the flags, the
// environment and the profile store; never fails.
void resolveConnectionSettings();

// The whole command tree, with the resolver registered as its initialisation
// hook.
std::unique_ptr<cli::Command> NewRootCommand();

// Runs the tree on `args` (without the program name) with the given streams and
// returns the exit status; failures are printed as "Error: <message>".
int Run(const std::vector<std::string>& args, cli::Streams streams = {});

// Process entry: stores the stamps, runs the tree on the process arguments and
// ends the process with status 1 on failure.
void Execute(const char* commit, const char* version, int argc, char** argv);

}  // namespace velmora::app
