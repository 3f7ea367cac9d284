/*
 * Holds the three shared flag descriptions and the two functions that use them: one declares the
 * flag from a description, the other turns the bound text into an accepted name after parsing.
 * Both must be given the same description, or the help and default would disagree with the names
 * checked. Declaring checks nothing, so a command has to call CheckFormat before it uses the
 * value.
 */
#include "commands/shared/format_flag.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/flags.h"

namespace velmora::commands::shared {

constinit const FormatFlag kRecordFormat{.default_name = "json",
                                         .help = "Output format: json, compact, quiet",
                                         .names = {"json", "compact", "quiet"}};

constinit const FormatFlag kLifecycleListFormat{
    .default_name = "table",
    .help = "Output format: table, json, compact, quiet",
    .names = {"json", "compact", "quiet", "table"}};

constinit const FormatFlag kListFormat{.default_name = "table",
                                       .help = "Output format (json, table, or compact)",
                                       .names = {"json", "table", "compact"},
                                       .reading = FormatReading::kExact};

void AddFormatFlag(cli::FlagSet& flags, std::string& target, const FormatFlag& flag) {
  flags.StringVar(&target, "format", std::string(flag.shorthand), std::string(flag.default_name),
                  std::string(flag.help));
}

namespace {

// "format must be 'a', 'b', or 'c'".
std::string exactError(const FormatNames& names) {
  // Three names give "format must be 'json', 'table', or 'compact'"; two would be joined by "or"
  // without a comma.
  std::string text = "format must be ";
  size_t i = 0;
  for (std::string_view name : names) {
    if (i > 0) text += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) text += "or ";
    text += "'" + std::string(name) + "'";
    ++i;
  }
  return text;
}

}  // namespace

Result<std::string> CheckFormat(const FormatFlag& flag, std::string_view value) {
  if (flag.reading == FormatReading::kNormalized) {
    return base::normalizeFormat(value, flag.default_name,
                                 std::vector<std::string>(flag.names.begin(), flag.names.end()));
  }
  // The match is on the exact bytes: "JSON" or " json" fails here, while the normalized reading
  // above takes both as json.
  if (value.empty()) return std::string(flag.default_name);
  if (std::find(flag.names.begin(), flag.names.end(), value) != flag.names.end()) {
    return std::string(value);
  }
  return Fail(exactError(flag.names));
}

}  // namespace velmora::commands::shared
