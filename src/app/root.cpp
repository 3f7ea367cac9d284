#include "app/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/registry.h"
#include "app/families.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/session.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "base/thread.h"
#include "cli/exit_status.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "env/env.h"
#include "net/context.h"
#include "state/files.h"
#include "state/profile.h"

namespace velmora::app {
namespace {

using cli::Command;

BuildStamps& mutableStamps() {
  static BuildStamps stamps;
  return stamps;
}

// Flushes standard output and reports a write that failed on the way, with
// the reason the failed write itself gave.
Status checkStandardOutput(Command& root, const cli::Streams& streams) {
  root.Out().flush();
  bool failed = !root.Out();
  int err = failed ? base::StreamErrno(root.Out()) : 0;
  // What went to C's stdout directly is flushed here too.
  if (streams.out == nullptr || streams.out == &std::cout) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      if (!failed) err = errno;
      failed = true;
    }
  }
  if (!failed) return {};
  return Fail(base::WriteError(err));
}

// The profile file's contents, read once.
Result<state::ProfileSet> readProfileSet(const state::Config& cfg) {
  state::ProfileSet out;
  VELMORA_TRY(cfg.View([&out](const state::ProfileSet& set) {
    out = set;
    return Ok();
  }));
  return out;
}

}  // namespace

Status CheckDeclaredCalls(Command& cmd) {
  for (std::string_view service : cmd.DeclaredCalls().services) {
    if (!api::IsService(service)) {
      return Fail(fmt::format("{} calls {}, which is no service of the schema", cmd.CommandPath(),
                              service));
    }
  }
  for (const auto& sub : cmd.Commands()) VELMORA_TRY(CheckDeclaredCalls(*sub));
  return Ok();
}

void BuildDeclaredCalls(Command& cmd) {
  const Command::Calls& calls = cmd.DeclaredCalls();
  if (!calls.services.empty()) api::BuildCalls(calls.services, calls.from_json);
}

namespace {

// Adds the families under `where` to parent, each built when it is entered;
// the `system` group gets its own families when it is built.
void addFamilies(Command& parent, Parent where, const TreeInput& in) {
  for (const Family& family : Families()) {
    if (family.parent != where) continue;
    parent.AddLazyCommand(
        {.use = std::string(family.name),
         .short_help = std::string(family.short_help),
         .aliases = {family.aliases.begin(), family.aliases.end()}},
        [&family, &in, where] {
          auto cmd = family.build(in);
          // A command that names a service the schema lacks is a fault of
          // the tree itself.
          if (auto st = CheckDeclaredCalls(*cmd); !st) {
            std::cerr << "failed to build the command tree: " << st.error().message() << "\n";
            std::abort();
          }
          if (where == Parent::kRoot && family.name == "system")
            addFamilies(*cmd, Parent::kSystem, in);
          return cmd;
        });
  }
}

}  // namespace

const BuildStamps& Stamps() { return mutableStamps(); }

ResolvedSettings resolveConnectionSettings(const RootFlags& flags, const env::Env& env,
                                           std::ostream& warnings) {
  ResolvedSettings out;
  std::optional<state::Profile> profile;
  // A profile file that cannot be read leaves the defaults, said once, so
  // that no command silently goes to another server. A read the signal broke
  // off (its lock wait) says nothing: the command ends as interrupted.
  auto warnUnreadable = [&out](const std::string& path, const Error& err) {
    if (base::Interrupted()) return;
    if (err.Is(state::ErrNotOwnedByUserOrRoot)) {
      out.profileRefusal = err.message();
      return;
    }
    out.profileWarning = fmt::format("Warning: ignoring profile file {}: {}\n", path,
                                     base::EscapeControls(err.message()));
  };
  auto cfg = state::GetConfig({.lookupEnv = env.lookupEnv});
  if (!cfg) {
    auto home = state::ResolveVelmoraHomeDir(env.lookupEnv);
    warnUnreadable(home ? *home + "/config.toml" : std::string("config.toml"), cfg.error());
  } else if (auto set = readProfileSet(**cfg); !set) {
    warnUnreadable((*cfg)->GetConfigLocation(), set.error());
    out.currentProfile = ResolvedSettings::CurrentProfile::kUnreadable;
    out.currentProfileProblem = set.error().message();
  } else {
    const auto* all = &set->Profiles;
    if (set->CurrentProfile.empty()) {
      out.currentProfile = ResolvedSettings::CurrentProfile::kNone;
    } else if (auto it = all->find(set->CurrentProfile); it == all->end()) {
      out.currentProfile = ResolvedSettings::CurrentProfile::kUnreadable;
      out.currentProfileProblem = fmt::format("current profile {} does not exist in config file {}",
                                              set->CurrentProfile, (*cfg)->GetConfigLocation());
    } else {
      out.currentProfile = it->second.APIKey.empty() ? ResolvedSettings::CurrentProfile::kWithoutKey
                                                     : ResolvedSettings::CurrentProfile::kWithKey;
      out.currentProfileName = it->second.Name;
    }
    const std::string wanted = env.lookupEnv("VELMORA_PROFILE");
    bool use_current = true;
    if (!wanted.empty()) {
      if (auto it = all->find(wanted); it != all->end()) {
        profile = it->second;
        use_current = false;
      } else {
        warnings << fmt::format(
            "Warning: profile {} (from VELMORA_PROFILE) not found, falling back to current "
            "profile\n",
            base::Quote(wanted));
      }
    }
    if (use_current) {
      auto it = all->find(set->CurrentProfile);
      if (!set->CurrentProfile.empty() && it != all->end()) profile = it->second;
    }
  }

  if (profile) out.profileName = profile->Name;

  if (!flags.serverUrlArg.empty()) {
    out.serverAddress = flags.serverUrlArg;
    out.serverAddressExplicit = true;
  } else if (std::string v = env.lookupEnv("VELMORA_SERVER_URL"); !v.empty()) {
    out.serverAddress = v;
    out.serverAddressExplicit = true;
  } else if (profile && !profile->ServerURL.empty()) {
    out.serverAddress = profile->ServerURL;
    out.serverAddressExplicit = true;
    out.serverAddressProfile = profile->Name;
  } else {
    out.serverAddress = kDefaultServerAddress;
  }

  if (!flags.apiKeyArg.empty()) {
    out.apiKey = flags.apiKeyArg;
  } else if (std::string v = env.lookupEnv("VELMORA_API_KEY"); !v.empty()) {
    out.apiKey = v;
  } else if (profile && !profile->APIKey.empty()) {
    out.apiKey = profile->APIKey;
  }
  return out;
}

std::unique_ptr<Command> NewRootCommand(const std::vector<std::string>& args) {
  auto root = std::make_unique<Command>(Command::Spec{
      .use = "velmora",
      .short_help = "Velmora CLI provides command-line access to memory APIs",
      .long_help = "Velmora CLI is a command-line interface for interacting with\n"
                   "the Velmora memory management APIs. It provides various commands\n"
                   "for manipulating and inspecting memory contents.\n"
                   "\n"
                   "Get started on your configured server with 'velmora system quickstart'\n"
                   "to set up and test models and create your first space.",
  });

  // Global flags and the resolver.
  RootFlags& flags = root->Keep<RootFlags>();
  root->PersistentFlags().StringVar(&flags.serverUrlArg, "server", "", "",
                                    "Velmora server URL (gRPC API; default ports: https=443, "
                                    "http=80)");
  root->PersistentFlags().StringVar(&flags.apiKeyArg, "api-key", "", "",
                                    "API key for authentication (can also be set via "
                                    "VELMORA_API_KEY environment variable)");
  root->OnInitialize([r = root.get(), &flags] {
    env::Of(*r).settings = resolveConnectionSettings(flags, env::Of(*r), r->Err());
  });

  // The families are built when something looks inside them; they read the
  // tree's own copy of the argument list then.
  const BuildStamps& stamps = Stamps();
  std::vector<std::string>& own_args = root->Keep<std::vector<std::string>>();
  own_args = args;
  auto& in = root->Keep<std::optional<TreeInput>>();
  in.emplace(TreeInput{
      .args = own_args, .git_version = &stamps.gitVersion, .git_commit = &stamps.gitCommit});
  addFamilies(*root, Parent::kRoot, *in);
  cli::AddDefaultCommands(*root);
  env::Attach(*root, env::NewDefault());
  return root;
}

namespace {

// Run, with the tree left in `root` for the caller to keep or free.
int runTree(const std::vector<std::string>& args, cli::Streams streams,
            std::unique_ptr<Command>& root) {
  // An invalid chunking strategy stops every command, not only those that
  // have the flag, before the tree exists.
  if (auto st = commands::CheckTreeArgs(args); !st) {
    std::ostream& err = streams.err != nullptr ? *streams.err : std::cerr;
    err << "Error: " << st.error().message() << "\n";
    err.flush();
    return 1;
  }
  root = NewRootCommand(args);
  root->SetStreams(streams);
  // The interrupt, termination and hang-up signals cancel what the command
  // waits for (calls, rate-limit waits, prompts, blocked reads and writes);
  // the command then ends at once with its own message. A second signal ends
  // the process. A local command that waits on nothing but its streams has
  // nothing to cancel: its handlers only record the signal and break off a
  // blocked read or write, and it starts no thread.
  Command& cmd = root->Find(args);
  if (cmd.DeclaredCalls().Local()) {
    base::InstallInterruptHandlers();
  } else {
    // What the command's calls use of the schema is built here, on the main
    // thread, before anything the command runs starts a thread; a command
    // that calls no server never registers it. Memory that runs out ends the
    // command at once.
    try {
      BuildDeclaredCalls(cmd);
    } catch (...) {
      root->Err() << "Error: " << base::ExceptionError(std::current_exception()).message() << "\n";
      root->Err().flush();
      return 1;
    }
    // Without its signal watcher nothing would end the command's calls on
    // the first signal: it does not start.
    if (auto watching = net::InstallSignalCancellation(); !watching) {
      root->Err() << "Error: " << watching.error().message() << "\n";
      root->Err().flush();
      return 1;
    }
    // A command with calls and threads may run out of memory midway.
    base::LoadUnwinderNow();
  }
  // Memory or a thread that cannot be had ends the command with a message,
  // never an abort.
  Command::Outcome outcome;
  try {
    outcome = root->Execute(args);
  } catch (...) {
    outcome.status = std::unexpected(base::ExceptionError(std::current_exception()));
  }
  if (!outcome.status) {
    // A command that sets its own exit status has printed what it had to say
    // but its closing line. Output that never arrived is said after it, and
    // ends the command as a failure whatever status it asked for.
    if (const auto* exit = outcome.status.error().As<cli::ExitStatus>(); exit != nullptr) {
      auto wrote = checkStandardOutput(*root, streams);
      root->Err() << exit->line;
      if (!wrote) root->Err() << "Error: " << wrote.error().message() << "\n";
      root->Err().flush();
      return wrote ? exit->code : 1;
    }
    (void)checkStandardOutput(*root, streams);
    if (const auto* own = outcome.status.error().As<StandaloneLine>(); own != nullptr) {
      root->Err() << own->line;
      root->Err().flush();
      return 1;
    }
    root->Err() << "Error: " << base::EscapeControls(outcome.status.error().message(), true)
                << "\n";
    root->Err().flush();
    return 1;
  }
  // Output that never arrived is a failure, not a success.
  if (auto st = checkStandardOutput(*root, streams); !st) {
    root->Err() << "Error: " << st.error().message() << "\n";
    root->Err().flush();
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, cli::Streams streams) {
  std::unique_ptr<Command> root;
  return runTree(args, streams, root);
}

void Execute(const char* commit, const char* version, int argc, char** argv) {
  mutableStamps().gitCommit = commit;
  mutableStamps().gitVersion = version;
  // Closed standard descriptors were opened on /dev/null when the process
  // started (src/main.cpp), before any library took their numbers.
  // The standard streams read and write their descriptors themselves, so a
  // read or write that would block ends on the first signal, and a failed
  // write keeps its reason. They live until the process ends below.
  base::FdReadBuf in(STDIN_FILENO);
  base::FdWriteBuf out(STDOUT_FILENO);
  base::FdWriteBuf err(STDERR_FILENO);
  std::cin.rdbuf(&in);
  std::cout.rdbuf(&out);
  std::cerr.rdbuf(&err);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<Command> root;
  int code = runTree(args, cli::Streams::Standard(), root);
  // Everything the command wrote is flushed and its files are closed by now.
  // Ending here frees nothing: not the tree (the process's end returns its
  // memory at once) nor the static state, whose destructors include the RPC
  // runtime's shutdown, which waits for its worker threads to wind down.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  base::YieldToASecondSignal();
  std::_Exit(code);
}

}  // namespace velmora::app
