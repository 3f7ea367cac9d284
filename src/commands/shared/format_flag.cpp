#include "commands/shared/format_flag.h"

#include <algorithm>

#include "base/format.h"
#include "cli/flags.h"

namespace velmora::commands::shared {

const FormatFlag kRecordFormat{.default_name = "json",
                               .help = "Output format: json, compact, quiet",
                               .names = {"json", "compact", "quiet"}};

const FormatFlag kLifecycleListFormat{.default_name = "table",
                                      .help = "Output format: table, json, compact, quiet",
                                      .names = {"json", "compact", "quiet", "table"}};

const FormatFlag kListFormat{.default_name = "table",
                             .help = "Output format (json, table, or compact)",
                             .names = {"json", "table", "compact"},
                             .reading = FormatReading::kExact};

void AddFormatFlag(cli::FlagSet& flags, std::string& target, const FormatFlag& flag) {
  flags.StringVar(&target, "format", flag.shorthand, flag.default_name, flag.help);
}

namespace {

// "format must be 'a', 'b', or 'c'".
std::string exactError(const std::vector<std::string>& names) {
  std::string text = "format must be ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) text += "or ";
    text += "'" + names[i] + "'";
  }
  return text;
}

}  // namespace

Result<std::string> CheckFormat(const FormatFlag& flag, std::string_view value) {
  if (flag.reading == FormatReading::kNormalized) {
    return base::normalizeFormat(value, flag.default_name, flag.names);
  }
  if (value.empty()) return flag.default_name;
  if (std::find(flag.names.begin(), flag.names.end(), value) != flag.names.end()) {
    return std::string(value);
  }
  return Fail(exactError(flag.names));
}

}  // namespace velmora::commands::shared
