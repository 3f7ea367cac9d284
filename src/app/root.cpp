#include "app/root.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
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

// The name of cmd's family: the command under the root that holds it.
std::string_view familyOf(Command& cmd) {
  Command* top = &cmd;
  while (top->Parent() != nullptr && top->Parent()->Parent() != nullptr) top = top->Parent();
  return top->Name();
}

// Whether cmd calls no server: `version`, `profile`, `help`, `completion` (and
// the scripts' `__complete`) and `doctor`, or a group showing its help. None
// of them registers the schema.
bool isLocalCommand(Command& cmd) {
  if (!cmd.Runnable()) return true;
  static constexpr std::string_view kLocal[] = {"version",    "profile",    "help",
                                                "completion", "__complete", "doctor"};
  return std::find(std::begin(kLocal), std::end(kLocal), familyOf(cmd)) != std::end(kLocal);
}

// Whether a local command waits on the network: the doctor's requests to the
// providers end on the first signal as a server call does.
bool waitsOnTheNetwork(Command& cmd) { return cmd.Runnable() && familyOf(cmd) == "doctor"; }

// The services each command calls, by its path under the root: a command
// takes the row of the longest path that begins it, word for word. A command
// without a row (the lifecycle of a local installation, upgrades) calls no
// server. What a command calls is built before it runs (api::BuildCalls).
struct ServerCalls {
  std::string_view path;
  std::array<std::string_view, 6> services;
};
constexpr ServerCalls kServerCalls[] = {
    {"access-policy", {"AccessPolicyService"}},
    {"apikey", {"ApiKeyService"}},
    {"decision-model", {"DecisionModelService"}},
    {"decision-model access", {"AccessPolicyService"}},
    // Their requests are filled from JSON text.
    {"decision-model create", {"DecisionModelService", api::kMessagesFromJSON}},
    {"decision-model decide", {"DecisionModelService", api::kMessagesFromJSON}},
    {"decision-model ping", {"PingService"}},
    {"decision-model update", {"DecisionModelService", api::kMessagesFromJSON}},
    {"embedder", {"EmbedderService"}},
    {"embedder access", {"AccessPolicyService"}},
    {"embedder ping", {"PingService"}},
    {"extension", {"ExtensionService"}},
    {"init", {"UserService"}},
    {"llm", {"LLMService"}},
    {"llm access", {"AccessPolicyService"}},
    // The client configuration is JSON text.
    {"llm create", {"LLMService", api::kMessagesFromJSON}},
    {"llm ping", {"PingService"}},
    {"llm update", {"LLMService", api::kMessagesFromJSON}},
    {"memory", {"MemoryService"}},
    // The post-processor form lists the LLMs and rerankers to choose from.
    {"memory retrieve", {"MemoryService", "LLMService", "RerankerService"}},
    {"ocr", {"OcrService"}},
    {"ping", {"PingService"}},
    {"reranker", {"RerankerService"}},
    {"reranker access", {"AccessPolicyService"}},
    {"reranker ping", {"PingService"}},
    {"service-identity", {"ServiceIdentityService"}},
    {"service-identity onboard",
     {"ServiceIdentityService", "AccessPolicyService", "ApiKeyService"}},
    {"space", {"SpaceService"}},
    {"space access", {"AccessPolicyService"}},
    {"system drain", {"AdminService"}},
    {"system health", {"grpc.health.v1.Health"}},
    // Its initialisation step creates the first user.
    {"system install", {"UserService"}},
    {"system instance", {"AdminService"}},
    {"system purge-jobs", {"AdminService"}},
    {"system quickstart",
     {"AccessPolicyService", "EmbedderService", "LLMService", "PingService", "RerankerService",
      "SpaceService"}},
    {"system retrieve-log-policy", {"AdminService"}},
    {"system transfer-ownership", {"AdminService"}},
    {"system version", {"SystemService"}},
    {"user", {"UserService"}},
    {"user onboard", {"UserService", "AccessPolicyService"}},
};

// The path of cmd under the root ("space access grant list").
std::string pathOf(Command& cmd) {
  std::string path;
  for (Command* c = &cmd; c->Parent() != nullptr; c = c->Parent()) {
    path.insert(0, path.empty() ? c->Name() : c->Name() + " ");
  }
  return path;
}

}  // namespace

std::vector<std::string_view> CalledServices(Command& cmd) {
  const std::string path = pathOf(cmd);
  const ServerCalls* best = nullptr;
  for (const ServerCalls& row : kServerCalls) {
    const bool begins = path.starts_with(row.path) &&
                        (path.size() == row.path.size() || path[row.path.size()] == ' ');
    if (begins && (best == nullptr || row.path.size() > best->path.size())) best = &row;
  }
  std::vector<std::string_view> out;
  if (best != nullptr) {
    for (std::string_view s : best->services) {
      if (!s.empty()) out.push_back(s);
    }
  }
  return out;
}

namespace {

// Adds the families under `where` to parent, each built when it is entered;
// the `system` group gets its own families when it is built.
void addFamilies(Command& parent, Parent where, const TreeInput& in) {
  for (const Family& family : Families()) {
    if (family.parent != where) continue;
    parent.AddLazyCommand({.use = std::string(family.name),
                           .short_help = std::string(family.short_help),
                           .aliases = {family.aliases.begin(), family.aliases.end()}},
                          [&family, &in, where] {
                            auto cmd = family.build(in);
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
  if (isLocalCommand(cmd) && !waitsOnTheNetwork(cmd)) {
    base::InstallInterruptHandlers();
  } else {
    // What the command's calls use of the schema is built here, on the main
    // thread, before anything the command runs starts a thread; a command
    // that calls no server never registers it. Memory that runs out ends the
    // command at once.
    try {
      if (const auto services = CalledServices(cmd); !services.empty()) api::BuildCalls(services);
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
