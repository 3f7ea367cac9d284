// The chunking flag set: the flags that choose how the server splits a stored
// document into chunks, their checks, and the wire ChunkingConfig they give.
// `memory create` and `memory create-batch` share one set; `space create` has
// its own. Which strategy-specific flags a command offers depends on the
// --chunking value found in the raw argument list the command tree is built
// from; the root refuses an invalid value (CheckChunkingStrategyArgs) before
// it builds the tree.
//
// Use:
//   auto set = NewChunkingFlagSet();
//   set->AddFlags(cmd, args);                 // while the tree is assembled
//   ... pre-run:  VELMORA_TRY(set->Parse(cmd));
//   ... run:      auto cfg = set->ToProto();  // Result<v1::ChunkingConfig>
//
// The flags are bound to the set's fields, so the set must outlive every
// command it was added to.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/common.pb.h"

namespace velmora::cli {
class Command;
}

namespace velmora::commands::shared {

// A strategy name: exactly "none", "recursive" or "sentence" (case matters).
using ChunkingStrategy = std::string;

inline constexpr std::string_view kChunkingNone = "none";
inline constexpr std::string_view kChunkingRecursive = "recursive";
inline constexpr std::string_view kChunkingSentence = "sentence";

// Parsed values of the recursive strategy.
struct RecursiveChunkingConfig {
  uint32_t ChunkSize = 0;
  uint32_t ChunkOverlap = 0;
  std::vector<std::string> Separators;
  std::string KeepStrategy;  // "start" or "end"
  bool SeparatorIsRegex = false;
  std::string LengthUnit;  // "chars" or "tokens"
};

// Parsed values of the sentence strategy.
struct SentenceChunkingConfig {
  uint32_t MaxChunkSize = 0;
  uint32_t MinChunkSize = 0;
  bool EnableLanguageDetection = false;
  std::string LengthUnit;
};

// The parsed configuration: only the member of the chosen strategy is set;
// "none" sets neither.
struct ChunkingConfig {
  ChunkingStrategy Strategy;
  std::optional<RecursiveChunkingConfig> Recursive;
  std::optional<SentenceChunkingConfig> Sentence;
};

// The separators sent when the user gives none: the backslash sequences
// "\n\n" and "\n" as typed on a command line (not line feeds), one blank and
// the empty text.
const std::vector<std::string>& defaultRecursiveSeparators();

// The guide that --chunking-help prints.
std::string_view chunkingHelpText();

// The start-up check of the raw argument list: an invalid --chunking value
// anywhere in it fails with the two-line message (without "Error: ") that
// ends the program before any command runs.
Status CheckChunkingStrategyArgs(const std::vector<std::string>& rawArgs);

class ChunkingFlagSet {
 public:
  ChunkingFlagSet() = default;
  ChunkingFlagSet(const ChunkingFlagSet&) = delete;
  ChunkingFlagSet& operator=(const ChunkingFlagSet&) = delete;

  // Adds the flags to cmd, choosing the strategy-specific ones by the
  // --chunking value of the raw argument list. An invalid value (which
  // CheckChunkingStrategyArgs refuses first) adds no flags. A flag the
  // command already has is not added again.
  void AddFlags(cli::Command& cmd, const std::vector<std::string>& rawArgs);

  // Checks the flag values after the command line was parsed: --chunking-help
  // prints the guide on cmd's output stream and returns the exit status 0
  // (cli::ExitWith) that ends the run; "none" refuses strategy flags given on
  // the command line; --no-language-detection switches language detection
  // off.
  Status ValidateFlags(cli::Command& cmd);

  // ValidateFlags, then the values of the chosen strategy; on success they
  // become the parsed configuration. A failure keeps the previous one.
  // Commands call it as their pre-run action.
  Status Parse(cli::Command& cmd);

  // The wire message of the parsed configuration, fresh on every call.
  Result<v1::ChunkingConfig> ToProto() const;

  // Advice for a file of `size` bytes, written to out: a warning for files
  // under 500 bytes, a note when the file will be a single chunk. Fails only
  // when nothing was parsed.
  Status ValidateConfigForFile(std::ostream& out, std::string_view fileName, int64_t size) const;

  // The parsed configuration, or nullptr before a successful Parse.
  const ChunkingConfig* parsed() const { return parsedConfig.get(); }

  // ---- fields bound to the flags (defaults of NewChunkingFlagSet) ----------
  std::string strategy{kChunkingRecursive};
  bool chunkingHelp = false;
  std::string lengthUnit = "chars";
  uint32_t recursiveChunkSize = 512;
  uint32_t recursiveOverlap = 64;
  std::vector<std::string> recursiveSeparators;
  std::string recursiveKeep = "end";
  bool recursiveRegex = false;
  uint32_t sentenceMaxSize = 4000;
  uint32_t sentenceMinSize = 100;
  bool languageDetection = true;
  bool noLanguageDetection = false;

 private:
  void addRecursiveFlags(cli::Command& cmd);
  void addSentenceFlags(cli::Command& cmd);
  void addLengthUnitFlag(cli::Command& cmd);
  Status validateStrategyFlagConsistency(cli::Command& cmd) const;
  Status parseRecursiveConfig(ChunkingConfig& cfg) const;
  Status parseSentenceConfig(ChunkingConfig& cfg) const;

  std::shared_ptr<const ChunkingConfig> parsedConfig;
};

// A set with the default values.
std::shared_ptr<ChunkingFlagSet> NewChunkingFlagSet();

// The --chunking value of a raw argument list: the word after the first
// "--chunking" that has one, or the rest of the first "--chunking=..."; else
// `current`. Elements are read from the first (the program path) to the last,
// whatever command or flag they belong to.
std::string detectStrategyFromArgs(const std::vector<std::string>& rawArgs,
                                   std::string_view current);

bool isValidStrategy(std::string_view strategy);

// "chars" and "tokens" pass; anything else fails naming the value.
Status validateLengthUnit(std::string_view unit);

}  // namespace velmora::commands::shared
