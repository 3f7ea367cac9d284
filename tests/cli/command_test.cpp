/*
 * Drives whole command lines through small command trees whose streams are string buffers, then
 * compares the returned status, the printed text and the order in which hooks and handlers ran.
 * Most tests build a fresh tree, run one line and inspect the variables its flags write to. One
 * fixture builds its commands at once; the other registers builders and counts their runs, to show
 * when a subcommand is really needed. Completion is tested both by direct calls and through the
 * hidden command that the generated shell scripts call.
 */
#include "cli/command.h"

#include <cctype>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/exit_status.h"

namespace velmora::cli {
namespace {

// A small tree exercising every kind of flag and check:
//   app [--global s] [-v]
//     get <id>        --out s, -n int, --force, --tags strings, --name stringArray
//     group
//       leaf          (persistent pre-run on group)
//     exact           ExactArgs(2), required --must
//     excl            --a / --b mutually exclusive
//     fail            handler fails
struct Tree {
  std::unique_ptr<Command> root;
  // The command tree keeps the addresses of these buffers and of the flag variables below, and the
  // handlers capture this, so a Tree must stay where it was built and not be copied or moved.
  std::ostringstream out, err;
  std::string global, outFile;
  bool verbose = false, force = false;
  int count = 0;
  std::vector<std::string> tags, names;
  std::string must;
  bool a = false, b = false;
  // One entry per hook or handler call, in the order they ran.
  std::vector<std::string> trace;

  Tree() {
    root = std::make_unique<Command>(Command::Spec{.use = "app", .short_help = "The app"});
    root->SetStreams({nullptr, &out, &err});
    root->PersistentFlags().StringVar(&global, "global", "g", "", "a global value");
    root->PersistentFlags().BoolVar(&verbose, "verbose", "v", false, "talk more");
    // This entry shows how far a run got: a flag that fails to parse leaves the trace empty, while
    // a wrong argument count or a missing required flag is found after it.
    root->OnInitialize([this] { trace.push_back("init"); });
    // Makes a handler that logs its name and arguments, such as "exact 1 2", and succeeds. The
    // name is captured by copy because the parameter is gone by the time the handler runs.
    auto record = [this](std::string name) {
      return [this, name](Command&, const Args& args) -> Status {
        std::string line = name;
        for (const auto& a : args) line += " " + a;
        trace.push_back(line);
        return {};
      };
    };
    Command& get = root->Add({.use = "get <id>",
                              .short_help = "Get one",
                              .aliases = {"show"},
                              .args = ExactArgs(1),
                              .run = record("get")});
    get.Flags().StringVar(&outFile, "out", "o", "", "write to `file`");
    get.Flags().IntVar(&count, "count", "n", 0, "how many");
    get.Flags().BoolVar(&force, "force", "f", false, "no questions");
    get.Flags().StringSliceVar(&tags, "tags", "", {}, "tags");
    get.Flags().StringArrayVar(&names, "name", "", {}, "names");
    Command& group = root->Add(
        {.use = "group", .short_help = "A group", .persistent_pre_run = record("group-pre")});
    group.Add({.use = "leaf", .short_help = "A leaf", .args = NoArgs(), .run = record("leaf")});
    Command& exact =
        root->Add({.use = "exact <x> <y>", .args = ExactArgs(2), .run = record("exact")});
    exact.Flags().StringVar(&must, "must", "", "", "required");
    // Must follow the definition of the flag: marking one that the command does not have ends the
    // program.
    exact.MustMarkFlagRequired("must");
    Command& excl = root->Add({.use = "excl", .run = record("excl")});
    excl.Flags().BoolVar(&a, "a", "", false, "a");
    excl.Flags().BoolVar(&b, "b", "", false, "b");
    excl.MarkFlagsMutuallyExclusive({"a", "b"});
    root->Add({.use = "fail", .run = [](Command&, const Args&) -> Status { return Fail("boom"); }});
    AddDefaultCommands(*root);
  }

  Command::Outcome Run(std::vector<std::string> args) { return root->Execute(args); }
};

struct Case {
  std::vector<std::string> args;
  std::string error;     // empty: success
  bool usage_on_stderr;  // usage printed before the error
  std::string trace;     // trace lines joined by "|"
};

TEST(CommandLine, TableOfCommandLines) {
  // Some rows rest on parsing rules. "--out -dash" takes the next word as the value even though it
  // starts with a dash, and after "--" the word "-x" is an argument. The "fail" row has only
  // "init" in its trace because that handler records nothing. An unknown command at the root is
  // the one error here that prints no usage.
  const Case cases[] = {
      {{"get", "x"}, "", false, "init|get x"},
      {{"show", "x"}, "", false, "init|get x"},
      {{"--global", "v", "get", "x"}, "", false, "init|get x"},
      {{"get", "-n", "3", "x", "--out=f"}, "", false, "init|get x"},
      {{"get", "x", "--out", "-dash"}, "", false, "init|get x"},
      {{"get", "--", "-x"}, "", false, "init|get -x"},
      {{"get", "x", "--force=false"}, "", false, "init|get x"},
      {{"group", "leaf"}, "", false, "init|group-pre|leaf"},
      {{"group", "leaf", "extra"},
       "unknown command \"extra\" for \"app group leaf\"",
       true,
       "init"},
      {{"get"}, "accepts 1 arg(s), received 0", true, "init"},
      {{"get", "a", "b"}, "accepts 1 arg(s), received 2", true, "init"},
      {{"exact", "1", "2"}, "required flag(s) \"must\" not set", true, "init"},
      {{"exact", "1", "2", "--must", "m"}, "", false, "init|exact 1 2"},
      {{"excl", "--a", "--b"},
       "if any flags in the group [a b] are set none of the others can be; [a b] were all set",
       true,
       "init"},
      {{"get", "x", "--bogus"}, "unknown flag: --bogus", true, ""},
      {{"get", "x", "-z"}, "unknown shorthand flag: 'z' in -z", true, ""},
      {{"get", "x", "--out"}, "flag needs an argument: --out", true, ""},
      {{"get", "x", "-n", "many"},
       "invalid argument \"many\" for \"-n, --count\" flag: parsing \"many\": invalid syntax",
       true,
       ""},
      {{"get", "x", "--force=maybe"},
       "invalid argument \"maybe\" for \"-f, --force\" flag: parsing \"maybe\": invalid syntax",
       true,
       ""},
      {{"nosuch"}, "unknown command \"nosuch\" for \"app\"", false, ""},
      {{"fail"}, "boom", true, "init"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, since flag values, changed marks and the trace would carry over
    // from the row before.
    Tree t;
    auto outcome = t.Run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.status.has_value()) << outcome.status.error().message();
    } else {
      ASSERT_FALSE(outcome.status.has_value());
      EXPECT_EQ(outcome.status.error().message(), c.error);
    }
    // Checked in both directions: usage has to be absent when the row says false, which covers the
    // successful rows too.
    EXPECT_EQ(t.err.str().find("Usage:") != std::string::npos, c.usage_on_stderr) << t.err.str();
    std::string trace;
    for (const auto& l : t.trace) trace += (trace.empty() ? "" : "|") + l;
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(CommandLine, FlagValuesAndChangedMarks) {
  Tree t;
  // In "-fn5" the boolean f takes no value, so n follows in the same word and takes the rest, 5. A
  // strings flag splits at commas unless quoted, so "a,b" and the quoted "c,d" give three tags; a
  // stringArray flag keeps "p,q" whole. Repeating either one appends.
  ASSERT_TRUE(t.Run({"get", "x", "-fn5", "--tags", "a,b", "--tags", "\"c,d\"", "--name", "p,q",
                     "--name", "r", "-v"})
                  .status);
  EXPECT_TRUE(t.force);
  EXPECT_EQ(t.count, 5);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b", "c,d"}));
  EXPECT_EQ(t.names, (std::vector<std::string>{"p,q", "r"}));
  EXPECT_TRUE(t.verbose);
  Command* get = t.root->FindChild("get");
  EXPECT_TRUE(get->Changed("count"));
  // The root defines this flag, yet the subcommand that ran answers for it.
  EXPECT_TRUE(get->Changed("verbose"));
  EXPECT_FALSE(get->Changed("out"));
  EXPECT_FALSE(get->Changed("global"));

  // Changed means that the flag was given, not that its value moved: --force=false leaves the
  // default false in place and still counts.
  Tree f;
  ASSERT_TRUE(f.Run({"get", "x", "--force=false"}).status);
  EXPECT_FALSE(f.force);
  EXPECT_TRUE(f.root->FindChild("get")->Changed("force"));
}

TEST(CommandLine, HelpGoesToStdoutAndSkipsHooks) {
  // The first entry spells out its type because the loop's element type can't be deduced from bare
  // braces; the later ones convert to it. An empty line and a group without a subcommand show help
  // instead of failing.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--help"},
                                        {"get", "-h"},
                                        {"group"},
                                        {"help", "group", "leaf"}}) {
    Tree t;
    auto outcome = t.Run(args);
    ASSERT_TRUE(outcome.status);
    EXPECT_NE(t.out.str().find("Usage:"), std::string::npos);
    EXPECT_EQ(t.err.str(), "");
    // The empty check comes first so that args[0] is not read from an empty line. For the help
    // command the single trace entry is "init": describing the leaf does not run its group's
    // pre-run.
    bool via_help_command = !args.empty() && args[0] == "help";
    EXPECT_EQ(t.trace.size(), via_help_command ? 1u : 0u);  // only the help command runs hooks
  }
}

TEST(CommandLine, HelpLayout) {
  Tree t;
  ASSERT_TRUE(t.Run({"get", "--help"}).status);
  // Flags are listed by long name, not in the order they were added. The backquoted word in the
  // help text of --out replaces the type name and loses its quotes, and a boolean shows no type.
  // Each block sets its own column, three spaces past its longest entry, so the global flags start
  // their text further left.
  EXPECT_EQ(t.out.str(),
            "Get one\n"
            "\n"
            "Usage:\n"
            "  app get <id> [flags]\n"
            "\n"
            "Aliases:\n"
            "  get, show\n"
            "\n"
            "Flags:\n"
            "  -n, --count int          how many\n"
            "  -f, --force              no questions\n"
            "  -h, --help               help for get\n"
            "      --name stringArray   names\n"
            "  -o, --out file           write to file\n"
            "      --tags strings       tags\n"
            "\n"
            "Global Flags:\n"
            "  -g, --global string   a global value\n"
            "  -v, --verbose         talk more\n");

  Tree r;
  ASSERT_TRUE(r.Run({}).status);
  const std::string help = r.out.str();
  EXPECT_NE(help.find("Available Commands:\n  completion  Generate the autocompletion script"),
            std::string::npos);
  // The leading newline ties the match to the start of a line, so the words can't be found inside
  // another entry.
  EXPECT_NE(help.find("\n  help        Help about any command"), std::string::npos);
  EXPECT_NE(help.find("Use \"app [command] --help\" for more information about a command.\n"),
            std::string::npos);
}

TEST(CommandLine, UnknownCommandSuggests) {
  Tree t;
  auto outcome = t.Run({"gte"});
  ASSERT_FALSE(outcome.status);
  // The whole of stderr is compared, so this also shows that Execute prints the suggestion but
  // leaves the error message itself to its caller, in the status.
  EXPECT_EQ(t.err.str(), "Did you mean this?\n\tget\n\n");
}

// A mark on a flag the command lacks is a mistake in the tree's assembly: it
// stops the program at once instead of leaving the flag optional.
TEST(CommandLineDeathTest, MarkingAMissingFlagRequiredStopsTheProgram) {
  Command cmd({.use = "create"});
  std::string name;
  cmd.Flags().StringVar(&name, "name", "", "", "the name");
  // The statement runs in a child process, so cmd is untouched here and can be marked properly
  // afterwards. The text is a regular expression matched against what the child wrote to stderr.
  EXPECT_DEATH(cmd.MustMarkFlagRequired("nmae"),
               "failed to mark nmae as required: no such flag -nmae");
  cmd.MustMarkFlagRequired("name");
  EXPECT_TRUE(cmd.Flags().Lookup("name")->required);
}

// A pre-run or handler that ends the run with its own status has printed
// what it had to say, and an error reported by its own line stands alone
// (wrapped or not): no usage follows.
TEST(CommandLine, OwnExitStatusPrintsNoUsage) {
  struct Case {
    Status pre_run;
    bool usage;
  };
  Error own("no connection");
  // The detail, not the message, is what sets this error apart from a plain failure; the wrapped
  // row shows that it survives added context.
  own.set_detail(std::make_shared<StandaloneLine>("no connection\n"));
  // An exit status of 0 also travels as an error, which is why every row expects a failed outcome.
  // The last row is the contrast: an ordinary failure in the same place does print usage.
  const Case cases[] = {
      {std::unexpected(ExitWith(0)), false},
      {std::unexpected(ExitWith(3)), false},
      {std::unexpected(own), false},
      {WrapErr("failed to create client", own), false},
      {Fail("bad value"), true},
  };
  for (const auto& c : cases) {
    Command root({.use = "app"});
    std::ostringstream out, err;
    root.SetStreams({nullptr, &out, &err});
    // The handler succeeds, so the failure each row expects can come only from the pre-run.
    root.Add({.use = "run",
              .run = [](Command&, const Args&) -> Status { return {}; },
              .persistent_pre_run = [&c](Command&, const Args&) { return c.pre_run; }});
    auto outcome = root.Execute({"run"});
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(err.str().find("Usage:") != std::string::npos, c.usage)
        << outcome.status.error().message();
  }
}

TEST(Completion, CandidatesAndScripts) {
  Tree t;
  // The second argument holds the words already typed after the program name, the third the word
  // still being typed, which may be empty.
  EXPECT_EQ(Complete(*t.root, {}, "g").candidates, (std::vector<std::string>{"get", "group"}));
  EXPECT_EQ(Complete(*t.root, {"group"}, "").candidates, (std::vector<std::string>{"leaf"}));
  EXPECT_EQ(Complete(*t.root, {"get"}, "--f").candidates, (std::vector<std::string>{"--force"}));
  EXPECT_EQ(Complete(*t.root, {"get"}, "--g").candidates, (std::vector<std::string>{"--global"}));
  // The empty word stands in the place of the value of --out, so neither flags nor subcommands may
  // be offered.
  EXPECT_TRUE(Complete(*t.root, {"get", "--out"}, "").candidates.empty());

  for (const char* shell : {"bash", "zsh", "fish"}) {
    Tree s;
    ASSERT_TRUE(s.Run({"completion", shell}).status);
    // The scripts hold no list of commands; they ask the program for candidates at run time, and
    // this call is how they do it.
    EXPECT_NE(s.out.str().find("app __complete"), std::string::npos) << shell;
  }
  Tree c;
  ASSERT_TRUE(c.Run({"__complete", "gr"}).status);
  EXPECT_EQ(c.out.str(), "group\n");
}

// A flag with its own vocabulary offers exactly its values and no file
// names, for the value as the next word and after "=" alike; a flag without
// one leaves the shell to complete file names.
TEST(Completion, FlagValues) {
  Tree t;
  Command* get = t.root->FindChild("get");
  // Registration looks the flag up and returns false when the command has none by that name, as
  // the next check shows.
  ASSERT_TRUE(get->RegisterFlagCompletion(
      "tags", CompleteValues({"off", "relaxed-order", "strict-order"})));
  EXPECT_FALSE(get->RegisterFlagCompletion("no-such-flag", CompleteValues({})));
  struct Case {
    Args args;
    std::string word;
    std::vector<std::string> want;
    bool noFiles;
  };
  // A word that matches no value, such as "x", still rules out file names. With "--tags=r" the
  // candidate repeats "--tags=", because the word to be replaced is the whole of it. Once "off"
  // has been taken as the value, the next word completes flags again.
  const std::vector<Case> cases = {
      {{"get", "--tags"}, "", {"off", "relaxed-order", "strict-order"}, true},
      {{"get", "--tags"}, "s", {"strict-order"}, true},
      {{"get", "--tags"}, "x", {}, true},
      {{"get"}, "--tags=r", {"--tags=relaxed-order"}, true},
      {{"get", "--out"}, "", {}, false},
      {{"get", "--tags", "off"}, "--fo", {"--force"}, false},
  };
  for (const auto& c : cases) {
    Completion got = Complete(*t.root, c.args, c.word);
    EXPECT_EQ(got.candidates, c.want) << c.word;
    EXPECT_EQ(got.noFileNames, c.noFiles) << c.word;
  }
  // The empty last argument is the word being typed; without it, --tags itself would be that word.
  ASSERT_TRUE(t.Run({"__complete", "get", "--tags", ""}).status);
  EXPECT_EQ(t.out.str(), "off\nrelaxed-order\nstrict-order\n:4\n");

  // A function that matches in its own way (here ignoring case) is not
  // second-guessed by a case-sensitive prefix filter.
  ASSERT_TRUE(get->RegisterFlagCompletion("name", [](std::string_view typed) {
    FlagCompletion c;
    for (std::string v : {"EMBEDDING_NATIVE_TEXT", "CHAT"}) {
      std::string lower = v;
      // The cast matters because std::tolower is undefined for a negative char other than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Only the candidate is lowered, so the typed text must be lower case to match; the value
      // goes out in its own spelling.
      if (lower.starts_with(typed)) c.values.push_back(v);
    }
    return c;
  }));
  // "EMBEDDING_NATIVE_TEXT" does not start with "emb", so a second filter by prefix would drop it.
  EXPECT_EQ(Complete(*t.root, {"get", "--name"}, "emb").candidates,
            (std::vector<std::string>{"EMBEDDING_NATIVE_TEXT"}));
  // The function is handed "ch" alone: the flag and "=" are cut off before the call and put back
  // on its answers.
  EXPECT_EQ(Complete(*t.root, {"get"}, "--name=ch").candidates,
            (std::vector<std::string>{"--name=CHAT"}));
  // The scripts honour the directive.
  const std::pair<const char*, const char*> scripts[] = {
      {"bash", "compopt +o default"}, {"zsh", "elif (( ! nofiles ))"}, {"fish", "$nofiles -eq 0"}};
  for (auto [shell, directive] : scripts) {
    Tree s;
    ASSERT_TRUE(s.Run({"completion", shell}).status);
    EXPECT_NE(s.out.str().find(directive), std::string::npos) << shell;
  }
}

TEST(Flags, GoDurations) {
  // Expected values are in nanoseconds: "1h30m" is 3600 + 1800 = 5400 seconds, hence
  // 5400000000000. Zero is accepted without a unit, while "1" below is refused.
  struct D {
    const char* text;
    long long ns;
  } ok[] = {{"0", 0},
            {"1s", 1000000000},
            {"1h30m", 5400000000000},
            {"1.5s", 1500000000},
            {"250ms", 250000000},
            {"-2m", -120000000000},
            {"10us", 10000}};
  for (auto d : ok) {
    auto r = ParseGoDuration(d.text);
    ASSERT_TRUE(r) << d.text;
    EXPECT_EQ(r->count(), d.ns) << d.text;
  }
  for (const char* bad : {"", "s", "1", "1x", "1.2.3s"}) EXPECT_FALSE(ParseGoDuration(bad)) << bad;
}

// A tree whose two groups are added lazily, counting how often each is built:
//   app
//     alpha (alias a1)   leaf --deep
//     beta               --wide
struct LazyTree {
  std::unique_ptr<Command> root;
  std::ostringstream out, err;
  // A name appears here once its builder has run, so a missing key means the command was not
  // built.
  std::map<std::string, int> builds;
  bool deep = false, wide = false;

  LazyTree() {
    root = std::make_unique<Command>(Command::Spec{.use = "app", .short_help = "The app"});
    root->SetStreams({nullptr, &out, &err});
    // The name, alias and short help are given here as well as in the builder, because listings
    // and lookups read them before anything is built. The two copies must agree, or help would
    // change once the command exists.
    root->AddLazyCommand({.use = "alpha", .short_help = "First group", .aliases = {"a1"}}, [this] {
      ++builds["alpha"];
      // This runs after the constructor has returned, so it may use members through this but no
      // local variables of the constructor.
      auto alpha = std::make_unique<Command>(
          Command::Spec{.use = "alpha", .short_help = "First group", .aliases = {"a1"}});
      Command& leaf = alpha->Add(
          {.use = "leaf", .short_help = "A leaf", .run = [](Command& c, const Args&) -> Status {
             c.Out() << "leaf ran\n";
             return {};
           }});
      leaf.Flags().BoolVar(&deep, "deep", "", false, "go deep");
      return alpha;
    });
    root->AddLazyCommand({.use = "beta", .short_help = "Second one"}, [this] {
      ++builds["beta"];
      auto beta = std::make_unique<Command>(
          Command::Spec{.use = "beta <x>",
                        .short_help = "Second one",
                        .long_help = "Beta at length.",
                        .run = [](Command&, const Args&) -> Status { return {}; }});
      beta->Flags().BoolVar(&wide, "wide", "", false, "go wide");
      return beta;
    });
    AddDefaultCommands(*root);
  }
};

// A lazy subcommand is built once, and only when the command line enters it
// or help or completion must look inside it; the root's own help, its
// completion of names and its suggestions read the names and short help alone.
TEST(LazyCommands, BuiltOnlyWhenLookedInside) {
  struct Case {
    std::vector<std::string> args;
    std::string built;  // the groups built, joined by ","
    std::string out;    // a text stdout or stderr must hold
  };
  // "alph" is no command, so its suggestion comes from the names alone and builds nothing. An
  // alias such as "a1" counts as entering the group, and the count is still kept under "alpha".
  const Case cases[] = {
      {{"--help"}, "", "  alpha       First group\n  beta        Second one\n"},
      {{}, "", "  alpha       First group\n"},
      {{"help"}, "", "  beta        Second one\n"},
      {{"alph"}, "", "Did you mean this?\n\talpha\n"},
      {{"__complete", "a"}, "", "alpha\n"},
      {{"__complete", "alpha", ""}, "alpha", "leaf\n"},
      {{"__complete", "a1", "leaf", "--d"}, "alpha", "--deep\n"},
      {{"__complete", "beta", "--w"}, "beta", "--wide\n"},
      {{"alpha", "leaf"}, "alpha", "leaf ran\n"},
      {{"a1", "leaf", "--deep"}, "alpha", "leaf ran\n"},
      {{"alpha", "lef"}, "alpha", "Did you mean this?\n\tleaf\n"},
      {{"alpha"}, "alpha", "  leaf        A leaf\n"},
      {{"help", "beta"}, "beta", "Beta at length.\n"},
      {{"beta", "--help"}, "beta", "app beta <x> [flags]"},
      {{"help", "alpha", "leaf"}, "alpha", "--deep"},
  };
  for (const auto& c : cases) {
    LazyTree t;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    (void)t.root->Execute(c.args);
    std::string built;
    for (const auto& [name, n] : t.builds) {
      // Finding the command, parsing its flags and printing its help may each look it up, yet the
      // builder must run just once.
      EXPECT_EQ(n, 1) << name;
      built += (built.empty() ? "" : ",") + name;
    }
    EXPECT_EQ(built, c.built);
    // Help and candidates go to stdout but suggestions to stderr, so both are searched together.
    EXPECT_NE((t.out.str() + t.err.str()).find(c.out), std::string::npos)
        << t.out.str() << t.err.str();
  }
}

// A built subcommand takes the stand-in's place: it hangs below the same
// parent, lookups after the first find the same command, and Commands()
// hands out every subcommand built.
TEST(LazyCommands, TheBuiltCommandReplacesItsStandIn) {
  LazyTree t;
  // Alphabetical order puts alpha first, and listing the children this way builds none of them.
  // The lookup on the next line is what builds it.
  EXPECT_FALSE(t.root->SortedCommands()[0]->Built());
  Command* alpha = t.root->FindChild("alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->Built());
  EXPECT_EQ(alpha->Parent(), t.root.get());
  // Compares addresses: the alias leads to the very command already built, not to a second copy.
  EXPECT_EQ(t.root->FindChild("a1"), alpha);
  EXPECT_EQ(alpha->FindChild("leaf")->CommandPath(), "app alpha leaf");
  EXPECT_EQ(t.builds["alpha"], 1);
  // Uses count because indexing the map would insert beta with a zero. It has to come before the
  // loop, since Commands() builds what is left.
  EXPECT_EQ(t.builds.count("beta"), 0u);
  for (const auto& c : t.root->Commands()) EXPECT_TRUE(c->Built()) << c->Name();
  EXPECT_EQ(t.builds["beta"], 1);
}

}  // namespace
}  // namespace velmora::cli
