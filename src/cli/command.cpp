/*
 * Runs a command line against a tree of commands. Execute first lets FindCommand walk the words
 * down to a command, then ParseFlags sets that command's flags and leaves the positional
 * arguments, and then come the hooks, the argument check, the pre-run, the flag rules and the
 * command's run function. Lazy children stand in the tree as stubs until a lookup needs them.
 * Flags and streams are searched from a command up through its parents, while the tree context and
 * the initializers are kept at the root.
 */
#include "cli/command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/exit_status.h"

namespace velmora::cli {
namespace {

Error UsageError(std::string message) { return Error(std::move(message), ErrorKind::kUsage); }

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// Edit distance computed with two rows instead of a full table. Turning "lst" into "list" takes
// one insertion, so the result is 1.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The row just filled becomes prev, which is why the answer is read from prev after the loop,
    // also when a is empty.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Suggestions(const Command& cmd, std::string_view typed) {
  std::vector<std::string> out;
  for (Command* c : cmd.SortedCommands()) {
    std::string name = c->Name();
    // Close means at most two edits, or a typed beginning of the name: "proj" is four edits from
    // "projects" but matches as a prefix. An empty word is kept out of the prefix test because it
    // begins every name.
    bool close = Levenshtein(Lower(typed), Lower(name)) <= 2 ||
                 (!typed.empty() && Lower(name).starts_with(Lower(typed)));
    if (close) out.push_back(name);
  }
  return out;
}

// The result of walking the command line to the selected command.
struct Found {
  Command* command;
  Args rest;  // everything but the command names, flags included
};

// Walks the words from root, descending a level for each one that names a child, and collects the
// others in rest in their original order. Flags are neither set nor checked here; ParseFlags does
// that later with the selected command.
Found FindCommand(Command& root, const Args& args) {
  Command* cur = &root;
  Args rest;
  bool descending = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" itself is kept, so that ParseFlags also stops reading flags there.
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    // A lone "-" is not a flag and is treated as an ordinary word, here and in ParseFlags.
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      // A value flag given as "--name value" or "-n value" owns the next word.
      Flag* f = nullptr;
      // "--name=value" carries its value, so only the form without '=' can claim the next word.
      // The lookup uses the command reached so far.
      if (a.starts_with("--") && a.find('=') == std::string::npos)
        f = cur->LookupFlag(std::string_view(a).substr(2));
      else if (a.size() == 2)
        f = cur->LookupShorthand(std::string_view(a).substr(1));
      // Without this, the value in "--name list" could be taken for a command called list. The
      // next word is taken whatever it looks like, even with a leading '-', just as ParseFlags
      // takes it.
      if (f != nullptr && !f->value->IsBool() && i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = cur->FindChild(a)) {
        cur = child;
        continue;
      }
      // The first word that names no child ends the descent, so a later word that equals a command
      // name remains an argument.
      descending = false;
    }
    rest.push_back(a);
  }
  return {cur, std::move(rest)};
}

// Every flag value from the command line is stored through here. A rejected value becomes a usage
// error and leaves changed as it was; the required and exclusive rules depend on changed, not on
// the value.
Status SetFlag(Command& cmd, Flag& f, std::string_view value) {
  auto st = f.value->Set(value);
  if (!st) {
    std::string label = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
    return std::unexpected(
        UsageError(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                               base::Quote(label), st.error().message())));
  }
  f.changed = true;
  if (!f.deprecated.empty())
    cmd.Err() << fmt::format("Flag --{} has been deprecated, {}\n", f.name, f.deprecated);
  return {};
}

// Parses the flags among `rest`; returns the positional arguments.
Result<Args> ParseFlags(Command& cmd, const Args& rest, bool* help) {
  Args positional;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--") {
      // The "--" is dropped and all words after it are positional, even those that begin with '-'.
      positional.insert(positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
      break;
    }
    if (a.starts_with("--") && a.size() > 2) {
      std::string_view body = std::string_view(a).substr(2);
      auto eq = body.find('=');
      // Without '=', eq is npos and substr yields the whole body as the name.
      std::string name(body.substr(0, eq));
      Flag* f = cmd.LookupFlag(name);
      if (f == nullptr) return std::unexpected(UsageError("unknown flag: --" + name));
      // An explicit value is accepted for boolean flags too, as in "--name=false"; "--name="
      // passes an empty value.
      if (eq != std::string_view::npos) {
        VELMORA_TRY(SetFlag(cmd, *f, body.substr(eq + 1)));
      } else if (f->value->IsBool()) {
        VELMORA_TRY(SetFlag(cmd, *f, "true"));
      } else if (i + 1 < rest.size()) {
        VELMORA_TRY(SetFlag(cmd, *f, rest[++i]));
      } else {
        return std::unexpected(UsageError("flag needs an argument: --" + name));
      }
      // The stored value is consulted, so "--help=false" does not ask for help.
      if (name == "help" && f->value->String() == "true") *help = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      std::string_view letters = std::string_view(a).substr(1);
      // Reads a cluster letter by letter. With v boolean and n taking a value, "-vn5" sets v to
      // "true" and then n to "5"; "-n=5" gives n the same "5", without the '='.
      for (size_t j = 0; j < letters.size(); ++j) {
        std::string letter(1, letters[j]);
        Flag* f = cmd.LookupShorthand(letter);
        if (f == nullptr)
          return std::unexpected(
              UsageError(fmt::format("unknown shorthand flag: '{}' in {}", letter, a)));
        std::string_view after = letters.substr(j + 1);
        if (!after.empty() && after[0] == '=') {
          VELMORA_TRY(SetFlag(cmd, *f, after.substr(1)));
        } else if (f->value->IsBool()) {
          VELMORA_TRY(SetFlag(cmd, *f, "true"));
          if (f->name == "help") *help = true;
          // A boolean consumes only its own letter, so the next one is read as another flag.
          continue;
        } else if (!after.empty()) {
          VELMORA_TRY(SetFlag(cmd, *f, after));
        } else if (i + 1 < rest.size()) {
          VELMORA_TRY(SetFlag(cmd, *f, rest[++i]));
        } else {
          return std::unexpected(
              UsageError(fmt::format("flag needs an argument: '{}' in {}", letter, a)));
        }
        if (f->name == "help" && f->value->String() == "true") *help = true;
        // The rest of the cluster or the next word was used as the value, so no letters are left
        // to read.
        break;
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

std::string JoinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

// ---- argument checks ---------------------------------------------------------------

ArgsFunc NoArgs() {
  return [](Command& cmd, const Args& args) -> Status {
    if (!args.empty())
      return std::unexpected(UsageError(fmt::format(
          "unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath()))));
    return {};
  };
}
ArgsFunc ArbitraryArgs() {
  return [](Command&, const Args&) -> Status { return {}; };
}
ArgsFunc ExactArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n)
      return std::unexpected(
          UsageError(fmt::format("accepts {} arg(s), received {}", n, args.size())));
    return {};
  };
}
ArgsFunc MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) < n)
      return std::unexpected(
          UsageError(fmt::format("requires at least {} arg(s), only received {}", n, args.size())));
    return {};
  };
}
ArgsFunc MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return std::unexpected(
          UsageError(fmt::format("accepts at most {} arg(s), received {}", n, args.size())));
    return {};
  };
}

// ---- the command tree -----------------------------------------------------------

Command::Command(Spec spec) : spec_(std::move(spec)) { AddDefaultHelpFlag(); }

// The guard keeps the flag from being defined twice in local_. Name() reads spec_, which must
// therefore be set before this is called.
void Command::AddDefaultHelpFlag() {
  if (help_flag_added_) return;
  help_flag_added_ = true;
  local_.BoolVar(&help_requested_, "help", "h", false, "help for " + Name());
}

// Takes ownership of child. The returned reference stays valid as children_ grows, because the
// vector moves pointers and not the commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The constructor for stubs: it adds no help flag, as a stub is replaced before FindChild hands it
// out.
Command::Command(Spec spec, Placeholder) : spec_(std::move(spec)) {}

// The stub's spec answers for name, aliases and listing until the builder runs. Lookup matches
// against that spec, so the name and aliases given here are the ones that reach the command.
void Command::AddLazyCommand(Spec spec, Builder build) {
  Command& stub = AddCommand(std::unique_ptr<Command>(new Command(std::move(spec), Placeholder{})));
  stub.build_ = std::move(build);
}

// Replaces the stub in slot i with the command its builder returns; a slot without a builder is
// returned as it is. The stub is destroyed by the replacement, so a pointer to it must not be kept
// across this call. The builder must not return null, since the result is dereferenced at once.
Command* Command::BuildChild(size_t i) const {
  std::unique_ptr<Command>& slot = children_[i];
  if (slot->build_) {
    // The builder may own what it captured: keep it alive while it runs.
    Builder build = std::move(slot->build_);
    std::unique_ptr<Command> built = build();
    // The builder runs before the parent is set, so code inside it sees the new command as its own
    // root.
    built->parent_ = const_cast<Command*>(this);
    slot = std::move(built);
  }
  return slot.get();
}

const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  // Builds every lazy child, unlike FindChild, which builds only the one that matches.
  for (size_t i = 0; i < children_.size(); ++i) BuildChild(i);
  return children_;
}

// The first word of the use line: "get <id>" gives "get".
std::string Command::Name() const {
  auto sp = spec_.use.find(' ');
  return sp == std::string::npos ? spec_.use : spec_.use.substr(0, sp);
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Children are tried in the order they were added, each by name and then by aliases, so an earlier
// child's alias wins over a later child's name.
Command* Command::FindChild(std::string_view name) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    const Command& c = *children_[i];
    if (c.Name() == name) return BuildChild(i);
    for (const auto& alias : c.spec_.aliases)
      if (alias == name) return BuildChild(i);
  }
  return nullptr;
}

// Lists stubs without building them, which keeps help and suggestions from running builders. The
// pointers may be to stubs, so use them before anything builds the children.
std::vector<Command*> Command::SortedCommands() const {
  std::vector<Command*> out;
  for (const auto& c : children_)
    if (!c->Hidden()) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return !c->Hidden(); });
}

// The command's own local flags come first, then persistent flags from this command up to the
// root, so the nearest definition hides those above it. A parent's local flags are not seen.
Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = local_.Lookup(name)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view letter) {
  if (Flag* f = local_.LookupShorthand(letter)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.LookupShorthand(letter)) return f;
  return nullptr;
}

// An unknown name counts as not changed rather than as an error.
bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f != nullptr && f->changed;
}

Status Command::MarkFlagRequired(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (f == nullptr) return Failf("no such flag -{}", name);
  f->required = true;
  return {};
}

void Command::MustMarkFlagRequired(std::string_view name) {
  auto st = MarkFlagRequired(name);
  if (st) return;
  // A mark on a flag the command does not have is a mistake in the tree's
  // assembly, not something a user can cause or mend.
  std::fprintf(stderr, "failed to mark %s as required: %s\n", std::string(name).c_str(),
               st.error().message().c_str());
  std::abort();
}

// The names are not checked here; one that matches no flag simply never counts as set in
// ValidateFlagRules.
void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

Streams Streams::Standard() {
  return {.in = &std::cin,
          .out = &std::cout,
          .err = &std::cerr,
          .inFd = base::StreamFd::Of(STDIN_FILENO),
          .outFd = base::StreamFd::Of(STDOUT_FILENO),
          .errFd = base::StreamFd::Of(STDERR_FILENO)};
}

// Finds the nearest command whose given stream is set and returns its whole Streams, so that a
// stream and its descriptor come from the same set.
template <typename S>
const Streams* Command::streamsWith(S* Streams::*member) {
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (c->streams_.*member != nullptr) return &c->streams_;
  return nullptr;
}

std::istream& Command::In() {
  const Streams* s = streamsWith(&Streams::in);
  return s != nullptr ? *s->in : std::cin;
}
std::ostream& Command::Out() {
  const Streams* s = streamsWith(&Streams::out);
  return s != nullptr ? *s->out : std::cout;
}
std::ostream& Command::Err() {
  const Streams* s = streamsWith(&Streams::err);
  return s != nullptr ? *s->err : std::cerr;
}
// The search goes by the stream pointer and not by the descriptor: a command with its own input
// never reports the descriptor of a parent's input. OutFd and ErrFd work the same way.
base::StreamFd Command::InFd() {
  const Streams* s = streamsWith(&Streams::in);
  return s != nullptr ? s->inFd : base::StreamFd{};
}
base::StreamFd Command::OutFd() {
  const Streams* s = streamsWith(&Streams::out);
  return s != nullptr ? s->outFd : base::StreamFd{};
}
base::StreamFd Command::ErrFd() {
  const Streams* s = streamsWith(&Streams::err);
  return s != nullptr ? s->errFd : base::StreamFd{};
}

// A persistent flag with the name of a local one is left out, matching the order in which
// LookupFlag resolves names.
std::vector<Flag*> Command::NonInheritedFlags() {
  std::vector<Flag*> out = local_.Sorted();
  for (Flag* f : persistent_.Sorted())
    if (local_.Lookup(f->name) == nullptr) out.push_back(f);
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_.Sorted()) {
      // The walk goes outward from the parent, so a name already in out belongs to a nearer
      // ancestor and hides this one.
      bool shadowed =
          local_.Lookup(f->name) || persistent_.Lookup(f->name) ||
          std::any_of(out.begin(), out.end(), [&](Flag* o) { return o->name == f->name; });
      if (!shadowed) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::string Command::UsageString() {
  std::string out = "Usage:";
  std::vector<Flag*> local = NonInheritedFlags();
  std::vector<Flag*> inherited = InheritedFlags();
  auto visible = [](const std::vector<Flag*>& v) {
    return std::any_of(v.begin(), v.end(),
                       [](Flag* f) { return !f->hidden && f->deprecated.empty(); });
  };
  bool has_flags = visible(local) || visible(inherited);
  if (Runnable()) {
    // The use line begins with the command's own name, so the path is taken from the parent to
    // avoid printing that name twice.
    std::string line = parent_ ? parent_->CommandPath() + " " + spec_.use : spec_.use;
    if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "\n  " + line;
  }
  bool subs = HasAvailableSubCommands();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!spec_.aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : spec_.aliases) out += ", " + a;
  }
  if (!spec_.example.empty()) out += "\n\nExamples:\n" + spec_.example;
  if (subs) {
    out += "\n\nAvailable Commands:";
    // Names are padded to at least 11 columns, or to the longest name if that is wider, so pad -
    // name.size() cannot go below zero.
    size_t pad = 11;
    for (Command* c : SortedCommands()) pad = std::max(pad, c->Name().size());
    for (Command* c : SortedCommands()) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->Short();
    }
  }
  if (visible(local)) out += "\n\nFlags:\n" + TrimRight(RenderFlagUsages(local));
  if (visible(inherited)) out += "\n\nGlobal Flags:\n" + TrimRight(RenderFlagUsages(inherited));
  if (subs)
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::HelpString() {
  std::string out;
  // The short text stands in when there is no long one.
  std::string text = TrimRight(spec_.long_help.empty() ? spec_.short_help : spec_.long_help);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasAvailableSubCommands()) out += UsageString();
  return out;
}

// Searches only the flags defined on this command, local or persistent; an inherited flag has to
// be registered on the command that defines it.
Status Command::RegisterFlagCompletion(std::string_view name, FlagCompletionFunc fn) {
  Flag* f = local_.Lookup(name);
  if (f == nullptr) f = persistent_.Lookup(name);
  if (f == nullptr) return Fail(fmt::format("flag {} does not exist", base::Quote(name)));
  f->complete = std::move(fn);
  return {};
}

TreeContext* Command::GetTreeContext() { return Root().context_.get(); }

void Command::SetTreeContext(std::shared_ptr<TreeContext> c) { Root().context_ = std::move(c); }

// The root is looked up at the time of the call. On a command not yet attached to its parent, the
// hook lands on that command and not on the later root, and Execute runs only the root's hooks.
void Command::OnInitialize(std::function<void()> hook) {
  Root().initializers_.push_back(std::move(hook));
}

namespace {
// Checks required flags before exclusive groups and reports only the first kind of failure found.
// The flags considered are the command's own plus the persistent ones of all its ancestors.
Status ValidateFlagRules(Command& cmd, const std::vector<std::vector<std::string>>& exclusive) {
  // Required flags, in name order.
  std::vector<std::string> missing;
  std::vector<Flag*> all = cmd.Flags().Sorted();
  for (Flag* f : cmd.PersistentFlags().Sorted()) all.push_back(f);
  for (Command* c = cmd.Parent(); c != nullptr; c = c->Parent())
    for (Flag* f : c->PersistentFlags().Sorted()) all.push_back(f);
  // Sorted first because std::unique removes only neighbouring duplicates; a name defined at
  // several levels is then reported once.
  std::sort(all.begin(), all.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  all.erase(
      std::unique(all.begin(), all.end(), [](Flag* a, Flag* b) { return a->name == b->name; }),
      all.end());
  for (Flag* f : all)
    if (f->required && !cmd.Changed(f->name)) missing.push_back(f->name);
  // The separator closes and reopens the quotes, so two missing flags a and b print as "a", "b".
  if (!missing.empty())
    return std::unexpected(
        UsageError(fmt::format("required flag(s) \"{}\" not set", JoinNames(missing, "\", \""))));

  for (const auto& group : exclusive) {
    std::vector<std::string> set;
    for (const auto& n : group)
      if (cmd.Changed(n)) set.push_back(n);
    // The group is printed in the order it was declared, the flags that were set in name order.
    if (set.size() > 1) {
      std::sort(set.begin(), set.end());
      return std::unexpected(UsageError(
          fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were "
                      "all set",
                      JoinNames(group, " "), JoinNames(set, " "))));
    }
  }
  return {};
}
}  // namespace

Command& Command::Find(const Args& args) { return *FindCommand(*this, args).command; }

// Starts at the root whichever command it is called on. The outcome names the selected command on
// failure as well as on success.
Command::Outcome Command::Execute(const Args& args) {
  Command& root = Root();
  // The completion scripts call the hidden `__complete` command with the raw
  // words typed so far; they are not parsed as flags.
  if (!args.empty() && args[0] == "__complete") {
    Args words(args.begin() + 1, args.end());
    std::string last;
    if (!words.empty()) {
      // The last word is the one still being typed, so it is passed apart from the finished words;
      // it is empty when no words follow.
      last = words.back();
      words.pop_back();
    }
    Completion done = Complete(root, words, last);
    for (const auto& c : done.candidates) root.Out() << c << "\n";
    if (done.noFileNames) root.Out() << ":4\n";
    return {&root, {}};
  }

  Found found = FindCommand(root, args);
  Command& cmd = *found.command;
  auto fail = [&](Error e, bool usage) -> Outcome {
    // Usage is printed only when the caller asks for it, the command does not silence it, and the
    // error carries neither an ExitStatus nor a StandaloneLine.
    if (usage && !cmd.silence_usage_ && e.As<ExitStatus>() == nullptr &&
        e.As<StandaloneLine>() == nullptr) {
      cmd.Err() << cmd.UsageString();
    }
    return {&cmd, std::unexpected(std::move(e))};
  };

  bool help = false;
  auto positional = ParseFlags(cmd, found.rest, &help);
  if (!positional) return fail(positional.error(), true);
  // Help is answered before the hooks, the argument check and the required flags, so it works on
  // an incomplete command line. A flag error is still reported first.
  if (help) {
    cmd.Out() << cmd.HelpString();
    return {&cmd, {}};
  }
  // A command that cannot run only groups others: a leftover word is an unknown command, and no
  // word at all prints the help as a success.
  if (!cmd.Runnable()) {
    if (!positional->empty()) {
      std::string typed = (*positional)[0];
      auto suggestions = Suggestions(cmd, typed);
      if (!suggestions.empty()) {
        std::string s = "Did you mean this?\n";
        for (const auto& n : suggestions) s += "\t" + n + "\n";
        cmd.Err() << s << "\n";
      }
      return fail(UsageError(fmt::format("unknown command {} for {}", base::Quote(typed),
                                         base::Quote(cmd.CommandPath()))),
                  false);
    }
    cmd.Out() << cmd.HelpString();
    return {&cmd, {}};
  }

  // The hooks run once the flags are parsed, and only when a runnable command is about to go
  // ahead.
  for (auto& hook : root.initializers_) hook();
  ArgsFunc check = cmd.spec_.args ? cmd.spec_.args : ArbitraryArgs();
  if (auto st = check(cmd, *positional); !st) return fail(st.error(), true);
  // Only the nearest pre-run is called, so one on a command replaces those of its ancestors. It
  // receives the selected command, not the one that defines it.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->spec_.persistent_pre_run) {
      if (auto st = c->spec_.persistent_pre_run(cmd, *positional); !st)
        return fail(st.error(), true);
      break;
    }
  }
  // Comes after the pre-run, so a pre-run failure is reported ahead of a missing required flag,
  // and the run function starts only when both have passed.
  if (auto st = ValidateFlagRules(cmd, cmd.exclusive_groups_); !st) return fail(st.error(), true);
  if (auto st = cmd.spec_.run(cmd, *positional); !st) return fail(st.error(), true);
  return {&cmd, {}};
}

}  // namespace velmora::cli
