// The command framework: a tree of commands (a subcommand may be built only
// when something first looks inside it) with texts, aliases, local and
// persistent flags (required and mutually exclusive ones among them),
// argument checks, the tree's initialisation hooks, the persistent pre-run of
// the nearest command that has one, help, usage, suggestions, shell
// completion, and an opaque context the tree's builder hangs on the root.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/terminal.h"
#include "cli/flags.h"

namespace velmora::cli {

// What the builder of a tree hangs on its root for every command to reach.
// The framework only carries it; the layer that derives from it offers the
// typed accessor.
class TreeContext {
 public:
  virtual ~TreeContext() = default;
};

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<Status(Command&, const Args&)>;
using ArgsFunc = std::function<Status(Command&, const Args&)>;

// Argument checks with the framework's texts.
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);
ArgsFunc MinimumNArgs(int n);
ArgsFunc MaximumNArgs(int n);

// The standard streams a command reads and writes through, each with the
// file descriptor under it and whether that is a terminal; tests swap them.
// A stream left unset is std::cin, std::cout or std::cerr on no descriptor,
// never a terminal.
struct Streams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  base::StreamFd inFd;
  base::StreamFd outFd;
  base::StreamFd errFd;

  // The process's std::cin, std::cout and std::cerr on descriptors 0, 1 and
  // 2, each a terminal or not as it is now.
  static Streams Standard();
};

class Command {
 public:
  // What a runnable command reaches beyond its own streams and files,
  // declared with it; the program readies that before the command runs. A
  // command that declares nothing is local: it calls no server, waits on
  // nothing but its streams and starts no thread.
  struct Calls {
    // The server's services it calls, as the API layer names them
    // ("SpaceService"): what their calls use is built before it runs.
    std::vector<std::string_view> services;
    // Whether it fills requests of those services from JSON text.
    bool from_json = false;
    // Whether it waits on children it runs or hosts it asks, which the
    // first signal cancels as it cancels calls.
    bool waits = false;
    bool Local() const { return services.empty() && !waits; }
  };

  struct Spec {
    std::string use;  // "get <memory-id>": the first word is the name
    std::string short_help;
    std::string long_help;
    std::string example;
    std::vector<std::string> aliases;
    bool hidden = false;
    ArgsFunc args;  // unset: groups reject arguments, runnable commands take any
    Calls calls;    // unset: a local command
    RunFunc run;    // unset: a group, which prints its help when run alone
    RunFunc persistent_pre_run;
  };

  explicit Command(Spec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& Add(Spec spec) { return AddCommand(std::make_unique<Command>(std::move(spec))); }
  // Adds a subcommand known by its name, short help, aliases and hidden mark
  // (from `spec`) until something must look inside it: `build` makes the
  // whole command then, once, when a lookup descends into it (FindChild,
  // Find, Execute, help, completion) or Commands() is asked for.
  using Builder = std::function<std::unique_ptr<Command>()>;
  void AddLazyCommand(Spec spec, Builder build);
  // Whether this command is whole: false only for a subcommand added with
  // AddLazyCommand that nothing has looked inside yet.
  bool Built() const { return !build_; }

  // ---- texts and position -------------------------------------------------------
  std::string Name() const;
  const std::string& Use() const { return spec_.use; }
  const std::string& Short() const { return spec_.short_help; }
  const std::string& Example() const { return spec_.example; }
  const std::vector<std::string>& Aliases() const { return spec_.aliases; }
  bool Hidden() const { return spec_.hidden; }
  bool Runnable() const { return static_cast<bool>(spec_.run); }
  const Calls& DeclaredCalls() const { return spec_.calls; }
  Spec& MutableSpec() { return spec_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  std::string CommandPath() const;  // "velmora memory get"
  // Every subcommand, each built.
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  // The subcommand of that name or alias, built.
  Command* FindChild(std::string_view name_or_alias) const;
  // Visible subcommands sorted by name. One added with AddLazyCommand may not
  // be built yet: it answers for its name, short help, aliases and hidden
  // mark only, which is what listings and suggestions read.
  std::vector<Command*> SortedCommands() const;
  bool HasAvailableSubCommands() const;

  // Makes a T that lives as long as the command (a handler's options bound to
  // its flags, say) and returns it.
  template <typename T>
  T& Keep() {
    auto p = std::make_shared<T>();
    T& ref = *p;
    owned_.push_back(std::move(p));
    return ref;
  }

  // ---- flags ------------------------------------------------------------------
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // Looks a flag up in this command's local and persistent flags, then in the
  // persistent flags of its ancestors.
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(std::string_view letter);
  bool Changed(std::string_view name);
  Status MarkFlagRequired(std::string_view name);
  // MarkFlagRequired for the assembly of the tree, where a flag that does not
  // exist is a programming error: it writes "failed to mark <name> as
  // required: <cause>" to standard error and aborts.
  void MustMarkFlagRequired(std::string_view name);
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // Sets the value completion of a flag of this command (see FlagCompletion
  // in flags.h); an unknown flag is an error.
  Status RegisterFlagCompletion(std::string_view name, FlagCompletionFunc fn);

  // ---- streams --------------------------------------------------------------
  void SetStreams(Streams s) { streams_ = s; }
  std::istream& In();
  std::ostream& Out();
  std::ostream& Err();
  // The descriptor under In(), Out() and Err() and whether it is a terminal,
  // as the Streams that gave the stream say.
  base::StreamFd InFd();
  base::StreamFd OutFd();
  base::StreamFd ErrFd();

  // Stops the framework from printing usage when this command fails; handlers
  // call it once their flags are validated.
  void SilenceUsage() { silence_usage_ = true; }
  bool UsageSilenced() const { return silence_usage_; }

  // ---- tree context ---------------------------------------------------------
  // The context of the whole tree, kept on the root; nullptr until whoever
  // builds the tree hands one in with SetTreeContext.
  TreeContext* GetTreeContext();
  void SetTreeContext(std::shared_ptr<TreeContext> c);

  // ---- help -------------------------------------------------------------------
  std::string UsageString();
  std::string HelpString();

  // ---- running ----------------------------------------------------------------
  // Runs the tree on the arguments (without the program name). Returns the
  // command that ran (or failed) with the result; usage has already been
  // printed on the error stream where the framework does.
  struct Outcome {
    Command* command = nullptr;
    Status status;
  };
  Outcome Execute(const Args& args);
  // The command the arguments select below this one: the one Execute would
  // run or print the help of.
  Command& Find(const Args& args);

  // Initialisation hooks of the whole tree (kept on the root): run once per
  // Execute, before the selected runnable command's argument check, pre-runs
  // and handler; never for help output.
  void OnInitialize(std::function<void()> hook);

 private:
  friend class Executor;
  // An unbuilt stand-in has no flags of its own: whatever reads a command's
  // flags builds the whole command first.
  struct Placeholder {};
  Command(Spec spec, Placeholder);
  void AddDefaultHelpFlag();
  // Replaces the unbuilt subcommand at index i by the command it builds.
  Command* BuildChild(size_t i) const;
  std::vector<Flag*> InheritedFlags();
  std::vector<Flag*> NonInheritedFlags();
  // The nearest Streams, from this command up, that sets the stream `member`.
  template <typename S>
  const Streams* streamsWith(S* Streams::*member);

  Spec spec_;
  Command* parent_ = nullptr;
  // Mutable: a lookup builds the lazy subcommand it finds in place.
  mutable std::vector<std::unique_ptr<Command>> children_;
  Builder build_;  // set while this is an unbuilt stand-in
  FlagSet local_;
  FlagSet persistent_;
  Streams streams_;
  bool silence_usage_ = false;
  bool help_flag_added_ = false;
  bool help_requested_ = false;
  std::vector<std::function<void()>> initializers_;
  std::vector<std::shared_ptr<void>> owned_;
  std::shared_ptr<TreeContext> context_;
  std::vector<std::vector<std::string>> exclusive_groups_;
};

// Adds the `help [command]` command and the `completion` command (bash, zsh,
// fish) plus the hidden `__complete` command the scripts call. Call on the
// root once every family is registered.
void AddDefaultCommands(Command& root);

// What `__complete` answers: the words that may follow `args` for the last
// word `to_complete`, and whether the shell must not fall back to file names.
// It prints the candidates one per line, then ":4" when file names are off.
struct Completion {
  std::vector<std::string> candidates;
  bool noFileNames = false;
};
Completion Complete(Command& root, const Args& args, std::string_view to_complete);

}  // namespace velmora::cli
