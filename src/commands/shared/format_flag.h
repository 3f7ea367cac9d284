// The --format flag of record and list commands: each command describes its
// flag as data (default, help text, accepted names, how a value is read) and
// declares it with AddFormatFlag; CheckFormat reads a value against it.
//
//   AddFormatFlag(cmd->Flags(), o.format, kRecordFormat);
//   auto format = CheckFormat(kRecordFormat, o.format);
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The accepted names of a format flag (a few), held in place so that a flag
// can be a constant.
class FormatNames {
 public:
  constexpr FormatNames(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (count_ == names_.size()) throw std::length_error("too many format names");
      names_[count_++] = name;
    }
  }
  constexpr const std::string_view* begin() const { return names_.data(); }
  constexpr const std::string_view* end() const { return names_.data() + count_; }
  constexpr size_t size() const { return count_; }

 private:
  std::array<std::string_view, 6> names_{};
  size_t count_ = 0;
};

// Constant data: a command's flag is a constant of its file, made without
// code at start-up.
struct FormatFlag {
  std::string_view default_name;
  std::string_view help;
  // The accepted names, in the order an error lists them.
  FormatNames names;
  FormatReading reading = FormatReading::kNormalized;
  std::string_view shorthand = "f";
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
