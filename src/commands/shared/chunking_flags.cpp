/*
 * Turns the chunking flags of a command into a checked configuration and then into its protobuf
 * form. AddFlags scans the raw arguments before they are parsed, because the chosen strategy
 * decides which flags exist. After parsing, Parse validates the bound fields and stores
 * parsedConfig, which ToProto and ValidateConfigForFile read; both fail if Parse has not succeeded
 * before them.
 */
#include "commands/shared/chunking_flags.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/flags.h"

namespace velmora::commands::shared {
namespace {

constexpr std::string_view kHelpHint = "Use --chunking-help for detailed information";

// The defaults are spelled out in this text, while the flags take theirs from the fields of
// ChunkingFlagSet, so a changed default has to be edited in both places.
constexpr std::string_view kGuide =
    "Available Chunking Strategies:\n"
    "\n"
    "NONE\n"
    "  No chunking: the content is left whole and stored as a single unit.\n"
    "  Best for small files.\n"
    "\n"
    "  Example:\n"
    "    velmora memory create --space-id <space-id> --file note.txt --chunking none\n"
    "\n"
    "RECURSIVE\n"
    "  Hierarchical chunking with separator preferences. This is the default.\n"
    "  Tries separators in order: paragraphs -> sentences -> words -> characters.\n"
    "\n"
    "  Options:\n"
    "    --chunk-size N         Maximum chunk size (default: 512)\n"
    "    --chunk-overlap N      Overlap between chunks (default: 64)\n"
    "    --separator S          Custom separator, repeatable (defaults: \\n\\n, \\n, space,\n"
    "                           empty string)\n"
    "    --keep-separator K     Separator retention: start, end (default: end)\n"
    "    --separator-regex      Treat separators as regex patterns (default: false)\n"
    "    --length-unit U        Length measurement unit: chars, tokens (default: chars)\n"
    "\n"
    "  Example:\n"
    "    velmora memory create --space-id <space-id> --file doc.txt --chunking recursive \\\n"
    "      --chunk-size 1024 --chunk-overlap 128 --separator '\\n\\n' --separator '\\n'\n"
    "\n"
    "SENTENCE\n"
    "  Sentence-based chunking with language detection.\n"
    "  Respects sentence boundaries for better semantic coherence.\n"
    "\n"
    "  Options:\n"
    "    --max-chunk-size N         Maximum chunk size (default: 4000)\n"
    "    --min-chunk-size N         Minimum chunk size before creating new chunk (default: 100)\n"
    "    --no-language-detection    Disable language detection (enabled by default)\n"
    "    --length-unit U            Length measurement unit: chars, tokens (default: chars)\n"
    "\n"
    "  Example:\n"
    "    velmora memory create --space-id <space-id> --file article.txt --chunking sentence \\\n"
    "      --max-chunk-size 2000 --min-chunk-size 200 --no-language-detection\n";

// The flags that "none" refuses, in the order the refusal names them.
constexpr std::string_view kStrategyFlags[] = {
    "chunk-size",     "chunk-overlap",      "separator",
    "keep-separator", "separator-regex",    "max-chunk-size",
    "min-chunk-size", "language-detection", "no-language-detection",
};

// Guards each registration, so a flag the command already has is not defined a second time. A flag
// defined elsewhere under the same name stays bound to its own variable, and the matching field
// here keeps its value.
bool HasLocalFlag(cli::Command& cmd, std::string_view name) {
  return cmd.Flags().Lookup(name) != nullptr;
}

}  // namespace

// The order counts, as separators are tried from first to last. The first two entries are escape
// sequences written out: the first is four characters, backslash, n, backslash, n, and not two
// line feeds. ToProto passes them on unchanged.
const std::vector<std::string>& defaultRecursiveSeparators() {
  static const std::vector<std::string> kDefaults = {"\\n\\n", "\\n", " ", ""};
  return kDefaults;
}

std::string_view chunkingHelpText() { return kGuide; }

// AddFlags gives the flag set pointers to the fields of this object, so it must stay alive for as
// long as those flags are in use. Shared ownership lets a command's handler hold it too.
std::shared_ptr<ChunkingFlagSet> NewChunkingFlagSet() {
  return std::make_shared<ChunkingFlagSet>();
}

// Accepts both spellings, and the first match wins: "--chunking sentence" gives "sentence" and
// "--chunking=none" gives "none". "--chunking=" gives an empty text, which isValidStrategy
// refuses. "--chunking" as the last argument has no value and is passed over, so current is
// returned. "--chunking-help" matches neither form.
std::string detectStrategyFromArgs(const std::vector<std::string>& rawArgs,
                                   std::string_view current) {
  constexpr std::string_view kFlag = "--chunking";
  constexpr std::string_view kFlagEq = "--chunking=";
  for (size_t i = 0; i < rawArgs.size(); ++i) {
    const std::string& arg = rawArgs[i];
    if (arg == kFlag && i + 1 < rawArgs.size()) return rawArgs[i + 1];
    if (arg.starts_with(kFlagEq)) return arg.substr(kFlagEq.size());
  }
  return std::string(current);
}

bool isValidStrategy(std::string_view strategy) {
  return strategy == kChunkingNone || strategy == kChunkingRecursive ||
         strategy == kChunkingSentence;
}

// Works on the raw arguments, so a bad strategy can be named before the flags are parsed. That
// matters because AddFlags registers nothing for such a value, not even --chunking itself. Without
// the flag the fallback is recursive, which passes.
Status CheckChunkingStrategyArgs(const std::vector<std::string>& rawArgs) {
  const std::string detected = detectStrategyFromArgs(rawArgs, kChunkingRecursive);
  if (isValidStrategy(detected)) return Ok();
  return Failf("invalid chunking strategy '{}': must be one of: none, recursive, sentence\n{}",
               detected, kHelpHint);
}

Status validateLengthUnit(std::string_view unit) {
  if (unit == "chars" || unit == "tokens") return Ok();
  return Failf("invalid length-unit '{}': must be one of: chars, tokens", unit);
}

// ---- adding flags -----------------------------------------------------------------

void ChunkingFlagSet::AddFlags(cli::Command& cmd, const std::vector<std::string>& rawArgs) {
  // The field's present value serves as the fallback, so a strategy preset before this call
  // decides which flags are added when the arguments name none.
  const std::string detected = detectStrategyFromArgs(rawArgs, strategy);
  if (!isValidStrategy(detected)) return;

  cli::FlagSet& flags = cmd.Flags();
  if (!HasLocalFlag(cmd, "chunking")) {
    // The field is both target and default: its value at this moment becomes the flag's default.
    // Presets must therefore be made before AddFlags runs.
    flags.StringVar(&strategy, "chunking", "", strategy,
                    "Chunking strategy: none, recursive, sentence");
  }
  if (!HasLocalFlag(cmd, "chunking-help")) {
    flags.BoolVar(&chunkingHelp, "chunking-help", "", chunkingHelp,
                  "Show chunking strategies and detailed help");
  }
  // Only the options of the detected strategy are added. With "--chunking sentence" the command
  // gains --max-chunk-size but not --chunk-size, and with "none" it gains neither group nor
  // --length-unit.
  if (detected == kChunkingRecursive) {
    addRecursiveFlags(cmd);
    addLengthUnitFlag(cmd);
  } else if (detected == kChunkingSentence) {
    addSentenceFlags(cmd);
    addLengthUnitFlag(cmd);
  }
}

void ChunkingFlagSet::addRecursiveFlags(cli::Command& cmd) {
  cli::FlagSet& flags = cmd.Flags();
  if (!HasLocalFlag(cmd, "chunk-size")) {
    flags.Uint32Var(&recursiveChunkSize, "chunk-size", "", recursiveChunkSize,
                    "Maximum chunk size (characters or tokens)");
  }
  if (!HasLocalFlag(cmd, "chunk-overlap")) {
    flags.Uint32Var(&recursiveOverlap, "chunk-overlap", "", recursiveOverlap,
                    "Overlap between chunks (characters or tokens)");
  }
  if (!HasLocalFlag(cmd, "separator")) {
    flags.StringSliceVar(&recursiveSeparators, "separator", "", recursiveSeparators,
                         "Custom separators (defaults: \\\\n\\\\n, \\\\n, space, empty string)");
  }
  if (!HasLocalFlag(cmd, "keep-separator")) {
    flags.StringVar(&recursiveKeep, "keep-separator", "", recursiveKeep,
                    "Separator retention: start, end");
  }
  if (!HasLocalFlag(cmd, "separator-regex")) {
    flags.BoolVar(&recursiveRegex, "separator-regex", "", recursiveRegex,
                  "Treat separators as regex patterns");
  }
}

void ChunkingFlagSet::addSentenceFlags(cli::Command& cmd) {
  cli::FlagSet& flags = cmd.Flags();
  if (!HasLocalFlag(cmd, "max-chunk-size")) {
    flags.Uint32Var(&sentenceMaxSize, "max-chunk-size", "", sentenceMaxSize,
                    "Maximum chunk size (characters or tokens)");
  }
  if (!HasLocalFlag(cmd, "min-chunk-size")) {
    flags.Uint32Var(&sentenceMinSize, "min-chunk-size", "", sentenceMinSize,
                    "Minimum chunk size before creating new chunk");
  }
  // The positive and negative flags fill separate fields; ValidateFlags settles them into
  // languageDetection after parsing.
  if (!HasLocalFlag(cmd, "language-detection")) {
    flags.BoolVar(&languageDetection, "language-detection", "", languageDetection,
                  "Enable language detection (default: enabled)");
  }
  if (!HasLocalFlag(cmd, "no-language-detection")) {
    flags.BoolVar(&noLanguageDetection, "no-language-detection", "", noLanguageDetection,
                  "Disable language detection");
  }
}

// Both strategies share this one flag and field, which is why it is kept apart from their own
// groups.
void ChunkingFlagSet::addLengthUnitFlag(cli::Command& cmd) {
  if (!HasLocalFlag(cmd, "length-unit")) {
    cmd.Flags().StringVar(&lengthUnit, "length-unit", "", lengthUnit,
                          "Length measurement unit: chars, tokens");
  }
}

// ---- validation and parsing -------------------------------------------------------

Status ChunkingFlagSet::ValidateFlags(cli::Command& cmd) {
  // Help comes before every check, so it is shown even beside an invalid strategy. The result is
  // an error carrying exit status 0, which stops the caller's VELMORA_TRY chain without reporting
  // a failure status.
  if (chunkingHelp) {
    std::ostream& out = cmd.Out();
    out << chunkingHelpText();
    out.flush();
    return std::unexpected(cli::ExitWith(0));
  }
  // Checks the parsed field rather than the raw arguments, so a value that was preset or never
  // scanned is covered as well.
  if (!isValidStrategy(strategy)) {
    return Failf("invalid chunking strategy '{}': must be one of: none, recursive, sentence\n{}",
                 strategy, kHelpHint);
  }
  if (strategy == kChunkingNone) VELMORA_TRY(validateStrategyFlagConsistency(cmd));
  // The negative flag wins even when --language-detection is also given. This has to happen before
  // parseSentenceConfig copies languageDetection.
  if (noLanguageDetection) languageDetection = false;
  return Ok();
}

Status ChunkingFlagSet::validateStrategyFlagConsistency(cli::Command& cmd) const {
  std::vector<std::string> given;
  for (std::string_view name : kStrategyFlags) {
    // A flag may be absent, since AddFlags adds no strategy options under "none"; the null test
    // skips it. One that exists counts only if it was changed, so defaults never trigger the
    // refusal.
    const cli::Flag* f = cmd.LookupFlag(name);
    if (f != nullptr && f->changed) given.push_back("--" + std::string(name));
  }
  if (given.empty()) return Ok();
  return Failf(
      "strategy 'none' specified but chunking flags provided: {}. Did you mean --chunking "
      "recursive or --chunking sentence?",
      base::Join(given, ", "));
}

Status ChunkingFlagSet::parseRecursiveConfig(ChunkingConfig& cfg) const {
  // Equal values fail too: 64 of 512 passes, 512 of 512 does not. As both numbers are unsigned,
  // this also refuses a chunk size of 0, whatever the overlap.
  if (recursiveOverlap >= recursiveChunkSize) {
    return Failf("chunk-overlap ({}) must be smaller than chunk-size ({})", recursiveOverlap,
                 recursiveChunkSize);
  }
  if (recursiveKeep != "start" && recursiveKeep != "end") {
    return Failf("invalid keep-separator '{}': must be one of: start, end", recursiveKeep);
  }
  VELMORA_TRY(validateLengthUnit(lengthUnit));
  // Filled in only after all checks have passed. An empty separator list is replaced by the
  // defaults, so the configuration always names at least one separator.
  cfg.Recursive = RecursiveChunkingConfig{
      .ChunkSize = recursiveChunkSize,
      .ChunkOverlap = recursiveOverlap,
      .Separators =
          recursiveSeparators.empty() ? defaultRecursiveSeparators() : recursiveSeparators,
      .KeepStrategy = recursiveKeep,
      .SeparatorIsRegex = recursiveRegex,
      .LengthUnit = lengthUnit,
  };
  return Ok();
}

Status ChunkingFlagSet::parseSentenceConfig(ChunkingConfig& cfg) const {
  // The minimum must be strictly smaller, so a maximum of 0 is refused, while a minimum of 0
  // passes with any maximum from 1 up.
  if (sentenceMinSize >= sentenceMaxSize) {
    return Failf("min-chunk-size ({}) must be smaller than max-chunk-size ({})", sentenceMinSize,
                 sentenceMaxSize);
  }
  VELMORA_TRY(validateLengthUnit(lengthUnit));
  cfg.Sentence = SentenceChunkingConfig{
      .MaxChunkSize = sentenceMaxSize,
      .MinChunkSize = sentenceMinSize,
      .EnableLanguageDetection = languageDetection,
      .LengthUnit = lengthUnit,
  };
  return Ok();
}

// Validation runs first because it may end the command for help and may switch languageDetection
// off. The configuration is built aside and stored last, so a failure on the way leaves an earlier
// parsedConfig untouched.
Status ChunkingFlagSet::Parse(cli::Command& cmd) {
  VELMORA_TRY(ValidateFlags(cmd));
  auto cfg = std::make_shared<ChunkingConfig>();
  cfg->Strategy = strategy;
  // For "none" neither branch runs, and the configuration carries just the strategy name with
  // Recursive and Sentence unset.
  if (strategy == kChunkingSentence) {
    VELMORA_TRY(parseSentenceConfig(*cfg));
  } else if (strategy == kChunkingRecursive) {
    VELMORA_TRY(parseRecursiveConfig(*cfg));
  }
  parsedConfig = std::move(cfg);
  return Ok();
}

// ---- conversion and advice --------------------------------------------------------

namespace {

// Maps the flag's words to the protobuf enum. Words accepted by validateLengthUnit need a case
// here too, or they would pass Parse and then fail in ToProto.
Result<v1::ChunkingConfig::LengthMeasurement> LengthMeasurementOf(std::string_view unit) {
  if (unit == "chars") return v1::ChunkingConfig::CHARACTER_COUNT;
  if (unit == "tokens") return v1::ChunkingConfig::TOKEN_COUNT;
  return Failf("invalid length unit: {}", unit);
}

}  // namespace

Result<v1::ChunkingConfig> ChunkingFlagSet::ToProto() const {
  if (parsedConfig == nullptr) return Fail("chunking configuration has not been parsed");
  const ChunkingConfig& cfg = *parsedConfig;
  v1::ChunkingConfig out;
  if (cfg.Strategy == kChunkingNone) {
    // The message has no fields to fill, but asking for the mutable pointer marks it as present,
    // which is how the request tells "none" from no choice at all.
    out.mutable_none();
    return out;
  }
  if (cfg.Strategy == kChunkingRecursive) {
    // The strategy name and its options are stored separately, so the pairing is checked before
    // the optional is dereferenced.
    if (!cfg.Recursive) return Fail("recursive configuration is missing");
    const RecursiveChunkingConfig& r = *cfg.Recursive;
    v1::ChunkingConfig::RecursiveChunking* rec = out.mutable_recursive();
    rec->set_chunk_size(r.ChunkSize);
    rec->set_chunk_overlap(r.ChunkOverlap);
    for (const std::string& sep : r.Separators) rec->add_separators(sep);
    if (r.KeepStrategy == "start") {
      rec->set_keep_strategy(v1::ChunkingConfig::KEEP_START);
    } else if (r.KeepStrategy == "end") {
      rec->set_keep_strategy(v1::ChunkingConfig::KEEP_END);
    } else {
      // Returning here drops the partly filled message; callers get either a complete
      // configuration or an error.
      return Failf("invalid keep strategy: {}", r.KeepStrategy);
    }
    rec->set_separator_is_regex(r.SeparatorIsRegex);
    auto unit = LengthMeasurementOf(r.LengthUnit);
    if (!unit) return std::unexpected(unit.error());
    rec->set_length_measurement(*unit);
    return out;
  }
  if (cfg.Strategy == kChunkingSentence) {
    if (!cfg.Sentence) return Fail("sentence configuration is missing");
    const SentenceChunkingConfig& s = *cfg.Sentence;
    v1::ChunkingConfig::SentenceChunking* sen = out.mutable_sentence();
    sen->set_max_chunk_size(s.MaxChunkSize);
    sen->set_min_chunk_size(s.MinChunkSize);
    sen->set_enable_language_detection(s.EnableLanguageDetection);
    auto unit = LengthMeasurementOf(s.LengthUnit);
    if (!unit) return std::unexpected(unit.error());
    sen->set_length_measurement(*unit);
    return out;
  }
  return Failf("unknown chunking strategy: {}", cfg.Strategy);
}

// Writes advice and nothing more: the size of a file never makes this fail, only a missing
// parsedConfig does.
Status ChunkingFlagSet::ValidateConfigForFile(std::ostream& out, std::string_view fileName,
                                              int64_t size) const {
  if (parsedConfig == nullptr) return Fail("chunking configuration has not been parsed");
  const ChunkingConfig& cfg = *parsedConfig;
  // Independent of the notes below, so a file can get both. With a recursive chunk size of 512, a
  // file of 300 bytes gets the warning and the note, one of 505 bytes only the note, and one of
  // 512 bytes neither.
  if (size < 500 && cfg.Strategy != kChunkingNone) {
    out << fmt::format(
        "Warning: File {} is only {} bytes. Consider using --chunking none for very small "
        "files.\n",
        fileName, size);
  }
  // Sentence chunking is measured against its minimum size, recursive chunking against its full
  // chunk size.
  if (cfg.Strategy == kChunkingSentence && cfg.Sentence &&
      size < static_cast<int64_t>(cfg.Sentence->MinChunkSize)) {
    out << fmt::format(
        "Info: File size ({} bytes) is smaller than minimum chunk size ({}). File will be a "
        "single chunk.\n",
        size, cfg.Sentence->MinChunkSize);
  } else if (cfg.Strategy == kChunkingRecursive && cfg.Recursive &&
             size < static_cast<int64_t>(cfg.Recursive->ChunkSize)) {
    out << fmt::format(
        "Info: File size ({} bytes) is smaller than chunk size ({}). File will be a single "
        "chunk.\n",
        size, cfg.Recursive->ChunkSize);
  }
  return Ok();
}

}  // namespace velmora::commands::shared
