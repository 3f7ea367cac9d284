// The framework's built-in commands: `help [command]`, `completion` with one
// script per shell, and the candidate lookup the scripts call.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"

namespace velmora::cli {
namespace {

// Returns the script with prog as both the completed command and part of the shell function's
// name. The script sends the words between the program and the cursor, then the current word, to
// __complete and offers the part of each answer that bash would replace. With "=" among the word
// breaks, the typed word "--flag=va" gives start 7 and prefix "--flag=", so the answer
// "--flag=value" goes into COMPREPLY as "value". Answers that don't begin with the prefix are
// dropped.
std::string BashScript(const std::string& prog) {
  // The text is a fmt format string, so each brace meant for the shell is doubled and only {0} is
  // replaced. It is also a raw literal without a delimiter, so a closing parenthesis directly
  // followed by a double quote would end it early. A ":4" line counts as an element of out, which
  // keeps the script's own file name branch from running after such an answer, while an empty
  // answer lets that branch or bash's default take over.
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
  # Bash splits words at the characters of COMP_WORDBREAKS ("=", ":"); the
  # pieces that no blank separates are joined again, so that "--flag=value"
  # and "a:b" reach {0} as typed. The last word ends at the cursor.
  local line="${{COMP_LINE:0:COMP_POINT}}"
  local -a words=()
  local i piece rest blank
  for ((i = 0; i <= COMP_CWORD; i++)); do
    rest="${{line#"${{line%%[![:space:]]*}}"}}"
    blank=$(( ${{#rest}} != ${{#line}} ))
    line="$rest"
    if (( i == COMP_CWORD )); then
      piece="$line"
    else
      piece="${{COMP_WORDS[i]}}"
      [[ "$line" == "$piece"* ]] && line="${{line:${{#piece}}}}"
    fi
    if (( i > 1 && ! blank )); then
      words[${{#words[@]}}-1]+="$piece"
    else
      words+=("$piece")
    fi
  done
  local cur="${{words[${{#words[@]}}-1]}}"
  # Bash replaces only its own last word: the text after the last
  # word-break character that no quote or backslash protects, or after the
  # quote still open at the cursor. The value (after "--flag=") is read
  # unquoted along the way: all of it, and the part before that word.
  local value="$cur"
  [[ "$cur" == --*=* ]] && value="${{cur#*=}}"
  local from=$(( ${{#cur}} - ${{#value}} ))
  local plain="" quote="" ch start=0 cut=0 opened=0 kept=0
  for ((i = 0; i < ${{#cur}}; i++)); do
    ch="${{cur:i:1}}"
    if [[ "$quote" == "'" ]]; then
      [[ "$ch" == "'" ]] && quote="" && continue
    elif [[ "$ch" == '\' && ( -z "$quote" || "${{cur:i+1:1}}" == [\$\`\"\\] ) ]]; then
      (( i++ ))
      ch="${{cur:i:1}}"
    elif [[ -n "$quote" ]]; then
      [[ "$ch" == "$quote" ]] && quote="" && continue
    elif [[ "$ch" == [\"\'] ]]; then
      quote="$ch" opened=$(( i + 1 )) kept=${{#plain}}
      continue
    elif [[ "$COMP_WORDBREAKS" == *"$ch"* ]]; then
      start=$(( i + 1 ))
      (( i >= from )) && plain+="$ch"
      cut=${{#plain}}
      continue
    fi
    (( i >= from )) && plain+="$ch"
  done
  [[ -n "$quote" ]] && start=$opened cut=$kept
  local prefix="${{cur:0:start}}"
  local -a out=()
  local c
  mapfile -t out < <({0} __complete "${{words[@]:1:${{#words[@]}}-2}}" "$cur" 2>/dev/null)
  COMPREPLY=()
  for c in "${{out[@]}}"; do
    if [[ "$c" == :* ]]; then
      # ":4": the value has its own vocabulary, no file names.
      (( ${{c#:}} & 4 )) && compopt +o default 2>/dev/null
    elif [[ "$c" == "$prefix"* ]]; then
      COMPREPLY+=("${{c:${{#prefix}}}}")
    fi
  done
  # File names are left to bash, which completes only its own word: a name
  # whose value holds an unprotected word-break character (the value of
  # "--dir a:b", or of "--file=a:b") is completed here, whole, and cut as
  # above. No shell expands "~" after "--flag=": a value there that begins
  # with "~/" is completed here too, with the home written out, when bash's
  # word begins with the value; when it begins later, bash cannot write the
  # home in front of it, and nothing is offered (nor without a $HOME).
  local athome=0
  if (( ${{#out[@]}} == 0 )) && [[ "$cur" == --*=* && "$value" == "~/"* ]]; then
    athome=1
    if (( cut > 0 )) || [[ -z "$HOME" ]]; then
      compopt +o default 2>/dev/null
      return 0
    fi
    plain="${{HOME%/}}/${{plain:2}}"
  fi
  if (( ${{#out[@]}} == 0 && ( cut > 0 || athome ) )); then
    compopt +o default 2>/dev/null
    # Directories as compgen gives them, however their names begin ("~/").
    local -A dir=()
    while IFS= read -r c; do dir["$c"]=1; done < <(compgen -d -- "$plain")
    while IFS= read -r c; do
      [[ "$c" == "$plain"* ]] || continue
      [[ -n "${{dir["$c"]}}" ]] && c+="/"
      c="${{c:cut}}"
      case "$quote" in
        \") c="${{c//\\/\\\\}}" c="${{c//\"/\\\"}}" c="${{c//\$/\\\$}}" c="${{c//\`/\\\`}}" ;;
        \') c="${{c//\'/\'\\\'\'}}" ;;
        *) printf -v c '%q' "$c" ;;
      esac
      COMPREPLY+=("$c")
    done < <(compgen -f -- "$plain")
    if (( ${{#COMPREPLY[@]}} == 1 )) && [[ "${{COMPREPLY[0]}}" == */ ]]; then
      compopt -o nospace 2>/dev/null
    fi
  fi
  # A word ending in "=" waits for its value.
  if (( ${{#COMPREPLY[@]}} == 1 )) && [[ "${{COMPREPLY[0]}}" == *= ]]; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}}
complete -o default -F _{0}_complete {0}
)",
                     prog);
}

// Zsh hands over words already joined, so this script needs no splitting of its own. It takes a
// last line beginning with ":" off the list before offering the rest, and tests the first
// candidate for text because a blank answer must count as no candidates and lead on to file names.
std::string ZshScript(const std::string& prog) {
  // The #compdef line has to stay the very first of the output: zsh's completion system reads it
  // there to tie an autoloaded file to its command.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
  local -a candidates
  local nofiles=0
  candidates=("${{(@f)$({0} __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
  if [[ "${{candidates[-1]}}" == :* ]]; then
    (( ${{candidates[-1]#:}} & 4 )) && nofiles=1
    candidates=("${{(@)candidates[1,-2]}}")
  fi
  if (( ${{#candidates}} )) && [[ -n "${{candidates[1]}}" ]]; then
    compadd -- "${{candidates[@]}}"
  elif (( ! nofiles )); then
    # The file name of "--flag=name" is what follows the "=". No shell
    # expands "~" there: a name beginning with "~/" is completed with the
    # home written out.
    if [[ "$PREFIX" == --*=* ]]; then
      compset -P 1 '*='
      [[ "$PREFIX" == '~/'* && -n "$HOME" ]] && PREFIX="${{(q)HOME%/}}/${{PREFIX#\~/}}"
    fi
    _files
  fi
}}
if [[ "${{funcstack[1]}}" == _{0} ]]; then
  # Autoloaded from $fpath by the first Tab: that Tab is completed too.
  _{0} "$@"
else
  compdef _{0} {0}
fi
)",
                     prog);
}

// The marker is compared with ":4" as a whole here, while the bash and zsh scripts test the bit
// with value 4. A new marker value would therefore have to be handled in this script separately.
std::string FishScript(const std::string& prog) {
  // The closing complete line passes -f, which turns off fish's own file names, so the function
  // has to print file names itself when there are no candidates and no marker.
  return fmt::format(R"(# fish completion for {0}
function __{0}_complete
    set -l tokens (commandline -opc)
    set -e tokens[1]
    # The token as typed, its quotes and backslashes taken away.
    set -l token (commandline -ct | string unescape)
    set -l out ({0} __complete $tokens $token 2>/dev/null)
    set -l nofiles 0
    if test (count $out) -gt 0; and string match -q -- ':*' $out[-1]
        test "$out[-1]" = ":4"; and set nofiles 1
        set -e out[-1]
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test $nofiles -eq 0
        # The file name of "--flag=name" is what follows the "=".
        set -l flag
        set -l name $token
        if string match -q -- '--*=*' $token
            set -l parts (string split -m 1 = -- $token)
            set flag $parts[1]=
            set name $parts[2]
        end
        # A name beginning with "~/" is looked up in the home directory and
        # keeps its "~/" as typed. After "--flag=", where no shell expands
        # it, nothing is offered: fish keeps only what begins as the token
        # does, and a name with the home written out does not.
        set -l home
        if string match -q -- '~/*' $name; and test -n "$flag"
            return
        else if string match -q -- '~/*' $name; and test -n "$HOME"
            set home (string trim -r -c / -- $HOME)
            set name $home/(string sub -s 3 -- $name)
        end
        for p in (__fish_complete_path $name)
            if test -n "$home"
                set p '~'(string sub -s (math (string length -- $home) + 1) -- $p)
            end
            printf '%s%s\n' $flag $p
        end
    end
end
complete -c {0} -f -a '(__{0}_complete)'
)",
                     prog);
}

}  // namespace

// Reads the finished words to find the selected command and a flag still waiting for its value,
// then answers from one of three sources: that flag's completion function, the flag names in
// reach, or the subcommand names. An empty answer with noFileNames false leaves the shell to offer
// file names.
Completion Complete(Command& root, const Args& args, std::string_view to_complete) {
  Command* cur = &root;
  Flag* pending = nullptr;  // the flag whose value is being typed
  for (const auto& a : args) {
    // This word is the value of the flag before it, so it is skipped even if it begins with "-" or
    // equals a subcommand's name.
    if (pending != nullptr) {
      pending = nullptr;
      continue;
    }
    // A lone "-" has size 1 and is read as an ordinary word, not as a flag.
    if (a.size() > 1 && a[0] == '-') {
      Flag* f = nullptr;
      // "--flag=value" already holds its value, so f stays null and nothing becomes pending. A
      // longer shorthand word such as "-n5" matches neither branch and is skipped in the same way.
      if (a.starts_with("--") && a.find('=') == std::string::npos)
        f = cur->LookupFlag(std::string_view(a).substr(2));
      else if (a.size() == 2)
        f = cur->LookupShorthand(std::string_view(a).substr(1));
      // A boolean flag takes no separate value, so the word after it is still read as a command or
      // an argument. An unknown flag is treated alike.
      if (f != nullptr && !f->value->IsBool()) pending = f;
      continue;
    }
    // A word that names no child is taken as an argument and leaves cur where it is. The lookup
    // accepts aliases and builds a lazy subcommand, whose flags and children are needed below.
    if (Command* child = cur->FindChild(a)) cur = child;
  }
  // "--flag=value" typed as one word completes the value after the "=".
  std::string prefix;
  // With a flag already pending, the typed word is that flag's value, even if it looks like
  // "--a=b", and must not be split.
  if (pending == nullptr && to_complete.starts_with("--")) {
    if (size_t eq = to_complete.find('='); eq != std::string_view::npos) {
      Flag* f = cur->LookupFlag(to_complete.substr(2, eq - 2));
      if (f != nullptr && !f->value->IsBool()) {
        pending = f;
        // The prefix is saved before to_complete is cut, and goes back in front of each value
        // because the scripts expect whole words. For "--output=js", eq is 8, the name looked up
        // is "output", the prefix is "--output=" and the completion function sees "js"; its answer
        // "json" is offered as "--output=json".
        prefix = std::string(to_complete.substr(0, eq + 1));
        to_complete = to_complete.substr(eq + 1);
      }
    }
  }
  Completion done;
  std::vector<std::string>& out = done.candidates;
  if (pending != nullptr) {
    if (!pending->complete) return done;  // the shell completes file names
    // The flag's function matches the typed word itself (some ignore case
    // or a prefix of the value); its answer is offered as it stands.
    FlagCompletion values = pending->complete(to_complete);
    for (const auto& v : values.values) out.push_back(prefix + v);
    done.noFileNames = values.noFileNames;
    return done;
  }
  // Only long names are offered: "-" matches them all, while "-h" matches none, since each name
  // compared begins with "--".
  if (to_complete.starts_with("-")) {
    std::vector<Flag*> flags = cur->Flags().Sorted();
    // The walk starts at cur itself because its persistent flags are kept in a set apart from its
    // local ones.
    for (Command* c = cur; c != nullptr; c = c->Parent())
      for (Flag* f : c->PersistentFlags().Sorted()) flags.push_back(f);
    for (Flag* f : flags) {
      if (f->hidden || !f->deprecated.empty()) continue;
      std::string name = "--" + f->name;
      // A command and its ancestor may both have a flag of this name; it is offered once.
      if (name.starts_with(to_complete) && std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(name);
    }
    // Each set came sorted, but the joined list is not.
    std::sort(out.begin(), out.end());
    return done;
  }
  // Only names are offered, not aliases, and reading them leaves lazy subcommands unbuilt.
  for (Command* c : cur->SortedCommands())
    if (c->Name().starts_with(to_complete)) out.push_back(c->Name());
  return done;
}

namespace {

// The short help of each: the stand-in added at start shows the same.
constexpr const char* kHelpShort = "Help about any command";
constexpr const char* kCompletionShort =
    "Generate the autocompletion script for the specified shell";

std::unique_ptr<Command> newHelpCommand(const std::string& prog) {
  return std::make_unique<Command>(Command::Spec{
      .use = "help [command]",
      .short_help = kHelpShort,
      .long_help = "Help provides help for any command in the application.\nSimply type " + prog +
                   " help [path to command] for full details.",
      .run = [](Command& self, const Args& args) -> Status {
        // Topics are paths from the root, wherever the help command sits; without arguments the
        // root's own help is printed.
        Command* target = &self.Root();
        for (const auto& a : args) {
          Command* child = target->FindChild(a);
          // One unknown word ends the search, and the message lists the whole path: for "help
          // memory nope" it shows [`memory` `nope`]. The status returned is the same as after
          // printed help, so this is not reported as a failure.
          if (child == nullptr) {
            std::string topic = "[";
            for (size_t i = 0; i < args.size(); ++i) topic += (i ? " `" : "`") + args[i] + "`";
            self.Out() << "Unknown help topic " << topic << "]\n";
            self.Out() << self.Root().UsageString();
            return {};
          }
          target = child;
        }
        self.Out() << target->HelpString();
        return {};
      },
  });
}

// Builds a group without a handler of its own, so "completion" alone prints its help; the scripts
// come from one subcommand per shell.
std::unique_ptr<Command> newCompletionCommand(const std::string& prog) {
  auto completion = std::make_unique<Command>(Command::Spec{
      .use = "completion",
      .short_help = kCompletionShort,
      .long_help = "Generate the autocompletion script for " + prog +
                   " for the specified shell.\nSee each sub-command's help for details on how "
                   "to use the generated script.",
  });
  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
    // A format string with {0} for the program name. It goes through fmt::runtime, so a malformed
    // placeholder compiles and throws only when the completion command is built.
    const char* how;
  };
  static const Shell kShells[] = {
      {"bash", BashScript,
       "  source <({0} completion bash)\n\nTo load it for every session, "
       "write it to your bash-completion directory:\n\n  {0} completion "
       "bash > /etc/bash_completion.d/{0}\n"},
      {"zsh", ZshScript,
       "  source <({0} completion zsh)\n\nTo load it for every session, "
       "write it to a directory on your $fpath as _{0}.\n"},
      {"fish", FishScript,
       "  {0} completion fish | source\n\nTo load it for every session:\n\n"
       "  {0} completion fish > ~/.config/fish/completions/{0}.fish\n"},
  };
  for (const Shell& shell : kShells) {
    // The handler keeps its own copies of the script function and prog, because it runs after this
    // function has returned. The script text is made only then.
    completion->Add({
        .use = shell.name,
        .short_help = fmt::format("Generate the autocompletion script for {}", shell.name),
        .long_help = fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                                 "To load completions in your current shell session:\n\n",
                                 shell.name) +
                     fmt::format(fmt::runtime(shell.how), prog),
        .args = NoArgs(),
        .run = [script = shell.script, prog](Command& self, const Args&) -> Status {
          self.Out() << script(prog);
          return {};
        },
    });
  }
  return completion;
}

}  // namespace

// Both are built when something looks inside them, as the families are.
void AddDefaultCommands(Command& root) {
  // The builders run later, so each captures a copy of this name.
  const std::string prog = root.Name();
  // A command already registered under this name or alias is kept, which is why the families have
  // to be added first.
  if (root.FindChild("help") == nullptr) {
    root.AddLazyCommand({.use = "help [command]", .short_help = kHelpShort},
                        [prog] { return newHelpCommand(prog); });
  }
  if (root.FindChild("completion") == nullptr) {
    root.AddLazyCommand({.use = "completion", .short_help = kCompletionShort},
                        [prog] { return newCompletionCommand(prog); });
  }
}

}  // namespace velmora::cli
