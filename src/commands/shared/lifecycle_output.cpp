#include "commands/shared/lifecycle_output.h"

#include <fmt/format.h>

#include "base/text.h"
#include "commands/shared/format_flag.h"

namespace velmora::commands::shared {

Result<std::string> ResolveLifecycleListOutput(cli::Command& cmd, std::string_view value,
                                               bool quiet) {
  auto format = CheckFormat(kLifecycleListFormat, value);
  if (!format) return format;
  if (!quiet) return format;
  if (!cmd.Changed("format")) return std::string("quiet");
  if (*format == "quiet") return format;
  return Failf("--quiet cannot be combined with --format {}", *format);
}

std::ostream& lifecycleContinuationWriter(cli::Command& cmd, std::string_view format) {
  if (format == "compact" || format == "quiet") return cmd.Err();
  return cmd.Out();
}

}  // namespace velmora::commands::shared
