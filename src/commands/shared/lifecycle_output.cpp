#include "commands/shared/lifecycle_output.h"

#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"

namespace velmora::commands::shared {

Result<std::string> normalizeLifecycleOutput(std::string_view value, std::string_view defaultValue,
                                             bool allowTable) {
  std::vector<std::string> allowed = {"json", "compact", "quiet"};
  if (allowTable) allowed.emplace_back("table");
  return base::normalizeFormat(value, defaultValue, allowed);
}

Result<std::string> resolveLifecycleListOutput(cli::Command& cmd, std::string_view value,
                                               bool quiet) {
  auto format = normalizeLifecycleOutput(value, "table", true);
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
