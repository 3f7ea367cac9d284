// The --format flag of record and list commands: each command describes its
// flag as data (default, help text, accepted names, how a value is read) and
// declares it with AddFormatFlag; CheckFormat reads a value against it.
//
//   AddFormatFlag(cmd->Flags(), o.format, kRecordFormat);
//   auto format = CheckFormat(kRecordFormat, o.format);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::cli {
class FlagSet;
}

namespace velmora::commands::shared {

// How a value is read.
enum class FormatReading {
  // Trimmed and lower-cased; empty gives the default. Anything else fails with
  // "unsupported format '<name>': expected <names joined by ", ">".
  kNormalized,
  // As given; empty gives the default. Anything else fails with
  // "format must be 'a', 'b', or 'c'".
  kExact,
};

struct FormatFlag {
  std::string default_name;
  std::string help;
  // The accepted names, in the order an error lists them.
  std::vector<std::string> names;
  FormatReading reading = FormatReading::kNormalized;
  std::string shorthand = "f";
};

// A single record: json (default), compact, quiet.
extern const FormatFlag kRecordFormat;
// A list of lifecycle records: table (default), json, compact, quiet.
extern const FormatFlag kLifecycleListFormat;
// A list read as given: json, table (default), compact.
extern const FormatFlag kListFormat;

// Declares --format (-f unless the flag says otherwise) bound to target.
void AddFormatFlag(cli::FlagSet& flags, std::string& target, const FormatFlag& flag);

// The name value stands for under flag's reading, or the reading's error.
Result<std::string> CheckFormat(const FormatFlag& flag, std::string_view value);

}  // namespace velmora::commands::shared
