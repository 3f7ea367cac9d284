/*
 * Reconciles --quiet with --format for list commands and builds the option text that lets a
 * next-page hint repeat the user's choices.
 */
#include "commands/shared/lifecycle_output.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "commands/shared/format_flag.h"

namespace velmora::commands::shared {

Result<std::string> ResolveLifecycleListOutput(cli::Command& cmd, std::string_view value,
                                               bool quiet) {
  auto format = CheckFormat(kLifecycleListFormat, value);
  if (!format) return format;
  if (!quiet) return format;
  // Asks whether the flag was given, not what it holds: the default reads as table, so --quiet
  // alone would otherwise be refused below.
  if (!cmd.Changed("format")) return std::string("quiet");
  if (*format == "quiet") return format;
  return Failf("--quiet cannot be combined with --format {}", *format);
}

std::string LifecycleHintTail(bool no_truncate, bool quiet, std::string_view format) {
  std::string text;
  if (no_truncate) text += " --no-trunc";
  if (quiet) {
    text += " --quiet";
  } else if (format != "table") {
    text += " --format " + std::string(format);
  }
  return text;
}

// Takes its own copy, so the sort leaves the caller's vector unchanged.
std::string SortedLabelHint(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  std::string text;
  for (const auto& l : labels)
    text += " --label " + base::ShellHintValue(l, base::HintQuote::kDouble);
  return text;
}

}  // namespace velmora::commands::shared
