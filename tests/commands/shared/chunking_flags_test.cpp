/*
 * Exercises the chunking flags from the raw command line to the wire message. A scan of the raw
 * arguments picks the strategy first, because the strategy decides which flags a command gets; the
 * command then parses its line, and Parse runs as the pre-run to check the values and store a
 * configuration. ToProto and ValidateConfigForFile work from that stored configuration and refuse
 * when there is none. The scan and the parser can disagree about a repeated --chunking, and
 * several tests use this to reach checks that a plain command line would not.
 */
#include "commands/shared/chunking_flags.h"

#include <algorithm>
#include <sstream>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/exit_status.h"

namespace velmora::commands::shared {
namespace {

using cli::Command;

// velmora memory create, with the chunking flags added for the given command
// line and Parse as its pre-run, as the memory commands set it up.
struct CreateCommand {
  std::shared_ptr<ChunkingFlagSet> set = NewChunkingFlagSet();
  std::unique_ptr<Command> root;
  Command* create = nullptr;
  std::ostringstream out, err;
  std::string spaceID;
  // Set by the command body, so it stays false when parsing or the pre-run ends the command early.
  bool ran = false;

  // The arguments given here only feed the strategy scan; Run parses its own list. Tests normally
  // pass the same flags to both, since a strategy seen by Run alone would meet the flags of
  // another strategy.
  explicit CreateCommand(const std::vector<std::string>& args) {
    root = std::make_unique<Command>(Command::Spec{.use = "velmora"});
    root->SetStreams({nullptr, &out, &err});
    Command& group = root->Add({.use = "memory"});
    create = &group.Add({
        .use = "create",
        .run = [this](Command&, const cli::Args&) -> Status {
          ran = true;
          return {};
        },
        .persistent_pre_run = [this](Command& cmd, const cli::Args&) { return set->Parse(cmd); },
    });
    // The flag is required, so a normal run needs the ID that CreateArgs puts in; the help test
    // leaves it out on purpose.
    create->Flags().StringVar(&spaceID, "space-id", "", "", "ID of the space");
    (void)create->MarkFlagRequired("space-id");
    // The raw list starts with the program path, as a process argument list does, while Execute
    // takes the arguments without it.
    std::vector<std::string> raw = {"/usr/bin/velmora"};
    raw.insert(raw.end(), args.begin(), args.end());
    set->AddFlags(*create, raw);
  }

  Status Run(const std::vector<std::string>& args) { return root->Execute(args).status; }
};

std::vector<std::string> CreateArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"memory", "create", "--space-id",
                                   "7f0c1c3e-5b7a-4a39-9a53-0d1f6f2b8a11"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// The scan falls back to the current strategy when it finds no value, but "--chunking=" does have
// one, the empty string, and returns it. The match is on the whole flag name, so --chunking-help
// is not mistaken for --chunking.
TEST(ChunkingDetection, RawArgumentList) {
  struct Case {
    std::vector<std::string> raw;
    std::string want;
  };
  const Case cases[] = {
      {{"velmora", "memory", "create", "--chunking", "sentence"}, "sentence"},
      {{"velmora", "memory", "create", "--chunking=none"}, "none"},
      {{"velmora", "--chunking="}, ""},
      // The first match wins, whatever follows.
      {{"velmora", "--chunking", "none", "--chunking", "sentence"}, "none"},
      {{"velmora", "--chunking=sentence", "--chunking", "none"}, "sentence"},
      // "--" and positions do not matter.
      {{"velmora", "ping", "--", "--chunking", "x"}, "x"},
      // A last "--chunking" has no value: the current strategy stands.
      {{"velmora", "memory", "create", "--chunking"}, "recursive"},
      {{"velmora", "--chunking-help"}, "recursive"},
      {{}, "recursive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectStrategyFromArgs(c.raw, "recursive"), c.want) << Joined(c.raw);
  }
}

// The start-up check refuses what AddFlags leaves without flags; neither
// writes anything or ends the process.
TEST(ChunkingAddFlags, InvalidStrategyIsRefusedBeforeTheTreeIsBuilt) {
  for (std::string bad : {"", "Recursive", "bogus"}) {
    SCOPED_TRACE(bad);
    const std::vector<std::string> args = {"memory", "create", "--chunking=" + bad};
    auto st = CheckChunkingStrategyArgs(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid chunking strategy '" + bad +
                                        "': must be one of: none, recursive, sentence\n"
                                        "Use --chunking-help for detailed information");
    CreateCommand c(args);
    EXPECT_EQ(c.err.str(), "");
    // With an unknown strategy AddFlags adds nothing, not even --chunking itself, so the start-up
    // check is what gives the user a useful message.
    EXPECT_EQ(c.create->Flags().Lookup("chunking"), nullptr);
  }
  // A lone --chunking passes this check because the scan then keeps the default strategy.
  for (const std::vector<std::string>& fine :
       std::vector<std::vector<std::string>>{{}, {"--chunking", "none"}, {"--chunking"}}) {
    EXPECT_TRUE(CheckChunkingStrategyArgs(fine)) << Joined(fine);
  }
}

TEST(ChunkingAddFlags, FlagsOfEachStrategy) {
  const std::vector<std::string> all = {
      "chunking",       "chunking-help",  "chunk-size",         "chunk-overlap",
      "separator",      "keep-separator", "separator-regex",    "length-unit",
      "max-chunk-size", "min-chunk-size", "language-detection", "no-language-detection"};
  struct Case {
    std::string strategy;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {"none", {"chunking", "chunking-help"}},
      {"recursive",
       {"chunking", "chunking-help", "chunk-size", "chunk-overlap", "separator", "keep-separator",
        "separator-regex", "length-unit"}},
      {"sentence",
       {"chunking", "chunking-help", "length-unit", "max-chunk-size", "min-chunk-size",
        "language-detection", "no-language-detection"}},
  };
  for (const auto& c : cases) {
    CreateCommand cmd({"--chunking", c.strategy});
    // The constructor has already added the flags. The repeated call must leave the same set in
    // place and must not fail on names that are already defined.
    cmd.set->AddFlags(*cmd.create, {"velmora", "--chunking", c.strategy});  // a second call
    for (const auto& name : all) {
      // Absence is checked as strictly as presence: --length-unit belongs to both recursive and
      // sentence, while the size flags belong to one strategy each.
      const bool want = std::find(c.present.begin(), c.present.end(), name) != c.present.end();
      EXPECT_EQ(cmd.create->Flags().Lookup(name) != nullptr, want) << c.strategy << " " << name;
    }
  }
}

// A typo in the expected text is reported here as a failure of its own, and whatever was parsed up
// to then is still returned for the comparison.
v1::ChunkingConfig Wire(const std::string& text) {
  v1::ChunkingConfig cfg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &cfg)) << text;
  return cfg;
}

TEST(ChunkingParse, WireConfiguration) {
  // Text format unescapes "\\n" to a backslash followed by the letter n, so the default separators
  // carry those two characters and not a line break. A --separator value written the same way also
  // reaches the message unchanged.
  const std::string recursiveDefaults =
      R"(recursive { chunk_size: 512 chunk_overlap: 64
           separators: "\\n\\n" separators: "\\n" separators: " " separators: ""
           keep_strategy: KEEP_END length_measurement: CHARACTER_COUNT })";
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // text form of the wire message
  };
  // Separators are split like a CSV record: a,b gives two, the quoted "x,y" stays one, and
  // repeated flags add up. The first one given replaces the whole default list. When both
  // detection switches are on, --no-language-detection wins.
  const Case cases[] = {
      {{}, recursiveDefaults},
      // An empty separator adds nothing, so the defaults apply.
      {{"--separator", ""}, recursiveDefaults},
      {{"--separator", "a,b"},
       R"(recursive { chunk_size: 512 chunk_overlap: 64 separators: "a" separators: "b"
            keep_strategy: KEEP_END length_measurement: CHARACTER_COUNT })"},
      {{"--separator", "\"x,y\"", "--separator", "\\n"},
       R"(recursive { chunk_size: 512 chunk_overlap: 64 separators: "x,y" separators: "\\n"
            keep_strategy: KEEP_END length_measurement: CHARACTER_COUNT })"},
      {{"--chunking", "recursive", "--chunk-size", "1024", "--chunk-overlap", "0",
        "--keep-separator", "start", "--separator-regex", "--length-unit", "tokens", "--separator",
        "\\s+"},
       R"(recursive { chunk_size: 1024 separators: "\\s+" keep_strategy: KEEP_START
            separator_is_regex: true length_measurement: TOKEN_COUNT })"},
      {{"--chunking", "none"}, "none {}"},
      {{"--chunking=sentence"},
       "sentence { max_chunk_size: 4000 min_chunk_size: 100 enable_language_detection: true "
       "length_measurement: CHARACTER_COUNT }"},
      {{"--chunking", "sentence", "--language-detection", "--no-language-detection",
        "--max-chunk-size", "2000", "--min-chunk-size", "200", "--length-unit", "tokens"},
       "sentence { max_chunk_size: 2000 min_chunk_size: 200 enable_language_detection: false "
       "length_measurement: TOKEN_COUNT }"},
      {{"--chunking", "sentence", "--language-detection=false"},
       "sentence { max_chunk_size: 4000 min_chunk_size: 100 enable_language_detection: false "
       "length_measurement: CHARACTER_COUNT }"},
      // An explicit "false" on the exclude switch leaves detection on.
      {{"--chunking", "sentence", "--no-language-detection=false"},
       "sentence { max_chunk_size: 4000 min_chunk_size: 100 enable_language_detection: true "
       "length_measurement: CHARACTER_COUNT }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.flags));
    CreateCommand cmd(c.flags);
    ASSERT_TRUE(cmd.Run(CreateArgs(c.flags))) << cmd.err.str();
    EXPECT_TRUE(cmd.ran);
    // The message is built after the run from what the pre-run stored, so this also shows that
    // Parse was called as part of the command.
    auto got = cmd.set->ToProto();
    ASSERT_TRUE(got) << got.error().message();
    const v1::ChunkingConfig want = Wire(c.want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << got->ShortDebugString() << "\nwant " << want.ShortDebugString();
    // A sentence config always carries the detection switch, even when false.
    if (got->has_sentence()) {
      EXPECT_TRUE(got->sentence().has_enable_language_detection());
    }
  }
}

TEST(ChunkingParse, Refusals) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // The comparisons are strict, so equal values are refused as well: overlap 100 with size 100, or
  // minimum 4000 with maximum 4000. A chunk size of 0 has no message of its own; it fails because
  // the default overlap of 64 is not below it. Values such as END and Chars show that the words
  // are matched with their case.
  const Case cases[] = {
      {{"--chunk-size", "100", "--chunk-overlap", "100"},
       "chunk-overlap (100) must be smaller than chunk-size (100)"},
      {{"--chunk-size", "0"}, "chunk-overlap (64) must be smaller than chunk-size (0)"},
      {{"--chunking", "sentence", "--min-chunk-size", "4000"},
       "min-chunk-size (4000) must be smaller than max-chunk-size (4000)"},
      {{"--keep-separator", "END"}, "invalid keep-separator 'END': must be one of: start, end"},
      // The overlap check comes before the keep check.
      {{"--chunk-overlap", "900", "--keep-separator", "x"},
       "chunk-overlap (900) must be smaller than chunk-size (512)"},
      {{"--length-unit", "words"}, "invalid length-unit 'words': must be one of: chars, tokens"},
      {{"--chunking", "sentence", "--length-unit", "Chars"},
       "invalid length-unit 'Chars': must be one of: chars, tokens"},
      // The raw scan took the first value, the parser the last.
      {{"--chunking", "recursive", "--chunking", "bogus"},
       "invalid chunking strategy 'bogus': must be one of: none, recursive, sentence\n"
       "Use --chunking-help for detailed information"},
      {{"--chunking", "recursive", "--chunk-size", "10", "--keep-separator", "start", "--chunking",
        "none"},
       "strategy 'none' specified but chunking flags provided: --chunk-size, --keep-separator. "
       "Did you mean --chunking recursive or --chunking sentence?"},
      {{"--chunking", "sentence", "--no-language-detection", "--chunking", "none"},
       "strategy 'none' specified but chunking flags provided: --no-language-detection. Did you "
       "mean --chunking recursive or --chunking sentence?"},
      // Flags of a group that was not added are unknown to the parser.
      {{"--chunking", "none", "--length-unit", "chars"}, "unknown flag: --length-unit"},
      {{"--chunking", "sentence", "--chunk-size", "10"}, "unknown flag: --chunk-size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.flags));
    CreateCommand cmd(c.flags);
    auto st = cmd.Run(CreateArgs(c.flags));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(cmd.ran);
    // A refused command line must leave no configuration behind, whether the parser stopped at an
    // unknown flag or Parse rejected a value.
    EXPECT_EQ(cmd.set->parsed(), nullptr);
  }
}

TEST(ChunkingParse, LengthUnitIsNotRefusedUnderNone) {
  // With the recursive flags present (raw scan) but "none" parsed, only the
  // strategy flags count as misplaced.
  const std::vector<std::string> flags = {"--chunking", "recursive",  "--length-unit",
                                          "tokens",     "--chunking", "none"};
  // The scan sees recursive first and adds --length-unit, so the parser knows the flag; the later
  // none then decides the strategy.
  CreateCommand cmd(flags);
  ASSERT_TRUE(cmd.Run(CreateArgs(flags)));
  auto got = cmd.set->ToProto();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_none());
}

TEST(ChunkingParse, AFailedParseKeepsThePreviousConfiguration) {
  CreateCommand cmd({});
  ASSERT_TRUE(cmd.Run(CreateArgs({"--chunk-size", "800"})));
  // Writes straight into the field behind --keep-separator and calls Parse again without a new
  // command line. The chunk size of 800 is still in its own field, so the bad keep value is what
  // makes this second call fail.
  cmd.set->recursiveKeep = "middle";
  auto st = cmd.set->Parse(*cmd.create);
  ASSERT_FALSE(st);
  auto got = cmd.set->ToProto();
  ASSERT_TRUE(got);
  // Parse must replace the stored configuration only after its checks have passed. If it filled
  // the stored one step by step, or if ToProto read the flag fields directly, "middle" could show
  // through here.
  EXPECT_EQ(got->recursive().chunk_size(), 800u);
  EXPECT_EQ(got->recursive().keep_strategy(), v1::ChunkingConfig::KEEP_END);
}

TEST(ChunkingParse, NothingParsedYet) {
  auto set = NewChunkingFlagSet();
  auto wire = set->ToProto();
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().message(), "chunking configuration has not been parsed");
  std::ostringstream out;
  // The refusal has to come before any advice is written, as the empty stream below confirms.
  auto st = set->ValidateConfigForFile(out, "a.txt", 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "chunking configuration has not been parsed");
  EXPECT_EQ(out.str(), "");
}

TEST(ChunkingHelp, PrintsTheGuideAndEndsBeforeOtherChecks) {
  // Invalid sizes and a missing required --space-id do not stop the guide.
  const std::vector<std::string> flags = {"--chunk-size", "0", "--chunking-help"};
  CreateCommand cmd(flags);
  std::vector<std::string> args = {"memory", "create"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto st = cmd.Run(args);
  EXPECT_EQ(cmd.out.str(), chunkingHelpText());
  EXPECT_EQ(cmd.err.str(), "");  // no usage either
  // The guide ends the command through an error status that carries exit code 0. A caller
  // therefore has to look for ExitStatus before treating a failed status as a real failure.
  ASSERT_FALSE(st);
  const auto* exit = st.error().As<cli::ExitStatus>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(cmd.ran);
}

TEST(ChunkingHelp, GuideShape) {
  const std::string guide(chunkingHelpText());
  EXPECT_TRUE(guide.starts_with("Available Chunking Strategies:\n")) << guide;
  // The line breaks on both sides make each heading match as a line of its own, not as a word
  // inside the text.
  for (const char* heading : {"\nNONE\n", "\nRECURSIVE\n", "\nSENTENCE\n"}) {
    EXPECT_NE(guide.find(heading), std::string::npos) << heading;
  }
  for (const char* phrase :
       {"Hierarchical chunking with separator preferences.",
        "Tries separators in order: paragraphs -> sentences -> words -> "
        "characters.",
        "Sentence-based chunking with language detection.",
        "Respects sentence boundaries for better semantic coherence.",
        "--chunk-size 1024 --chunk-overlap 128 --separator '\\n\\n'",
        "--max-chunk-size 2000 --min-chunk-size 200 --no-language-detection"}) {
    EXPECT_NE(guide.find(phrase), std::string::npos) << phrase;
  }
  // Every example command is a memory create.
  std::istringstream lines(guide);
  int examples = 0;
  for (std::string line; std::getline(lines, line);) {
    // The trailing space keeps this to places where the program name is followed by an argument.
    const size_t at = line.find("velmora ");
    if (at == std::string::npos) continue;
    ++examples;
    // The length 21 is that of "velmora memory create": 7 + 1 + 6 + 1 + 6.
    EXPECT_EQ(line.substr(at, 21), "velmora memory create") << line;
  }
  EXPECT_EQ(examples, 3);
  EXPECT_TRUE(guide.ends_with("\n"));
}

// Two independent notes can appear, the warning first. Recursive at 100 bytes gets both; at 500
// the warning is gone, but 500 is still below the chunk size of 512; at 512 nothing is printed.
// Sentence compares with its minimum instead, so 50 gets both notes and 100 just the warning,
// which still appears at 499. With none, even an empty file gets no note.
TEST(ChunkingAdvice, SmallFiles) {
  struct Case {
    std::vector<std::string> flags;
    int64_t size;
    std::string want;
  };
  const std::string warn100 =
      "Warning: File docs/a b.txt is only 100 bytes. Consider using --chunking none for very "
      "small files.\n";
  const Case cases[] = {
      {{},
       100,
       warn100 + "Info: File size (100 bytes) is smaller than chunk size (512). File will be a "
                 "single chunk.\n"},
      {{},
       500,
       "Info: File size (500 bytes) is smaller than chunk size (512). File will be a single "
       "chunk.\n"},
      {{}, 512, ""},
      {{"--length-unit", "tokens", "--chunk-size", "2000"},
       1000,
       "Info: File size (1000 bytes) is smaller than chunk size (2000). File will be a single "
       "chunk.\n"},
      {{"--chunking", "none"}, 0, ""},
      {{"--chunking", "sentence"},
       50,
       "Warning: File docs/a b.txt is only 50 bytes. Consider using --chunking none for very "
       "small files.\n"
       "Info: File size (50 bytes) is smaller than minimum chunk size (100). File will be a "
       "single chunk.\n"},
      {{"--chunking", "sentence"}, 100, warn100},
      {{"--chunking", "sentence"},
       499,
       "Warning: File docs/a b.txt is only 499 bytes. Consider using --chunking none for very "
       "small files.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.flags) + " " + std::to_string(c.size));
    CreateCommand cmd(c.flags);
    ASSERT_TRUE(cmd.Run(CreateArgs(c.flags)));
    std::ostringstream out;
    // The notes are advice: the call succeeds whether or not it prints something.
    ASSERT_TRUE(cmd.set->ValidateConfigForFile(out, "docs/a b.txt", c.size));
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(ChunkingFlagSet, SharedByTwoCommands) {
  // memory create and create-batch share one set; the command that runs fills it.
  auto set = NewChunkingFlagSet();
  Command root({.use = "velmora"});
  std::ostringstream out, err;
  root.SetStreams({nullptr, &out, &err});
  auto noop = [](Command&, const cli::Args&) -> Status { return {}; };
  // Holds the set by shared pointer, so both commands keep it alive and their pre-runs fill the
  // same object.
  auto parse = [set](Command& cmd, const cli::Args&) { return set->Parse(cmd); };
  Command& create = root.Add({.use = "create", .run = noop, .persistent_pre_run = parse});
  Command& batch = root.Add({.use = "create-batch", .run = noop, .persistent_pre_run = parse});
  const std::vector<std::string> raw = {"velmora", "create-batch", "--chunk-size", "300"};
  // Both commands get their flags before either one parses. The value 300 must reach the shared
  // set through create-batch although create was given the same flags last.
  set->AddFlags(batch, raw);
  set->AddFlags(create, raw);
  ASSERT_TRUE(root.Execute({"create-batch", "--chunk-size", "300"}).status);
  auto got = set->ToProto();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->recursive().chunk_size(), 300u);
}

}  // namespace
}  // namespace velmora::commands::shared
