// The output flags of record and list commands: one way to read --format
// (and --quiet) into a lifecycle format name, and one place that picks the
// stream of a next-page hint.
//
// Lifecycle format names, in the order they are offered: "json", "compact"
// (one tab-separated line per record), "quiet" (identifiers only) and, where
// the caller allows it, "table".
//
//   single record:  auto f = normalizeLifecycleOutput(o.format, "json", false);
//   list:           auto f = resolveLifecycleListOutput(cmd, o.format, o.quiet);
//   hint:           lifecycleContinuationWriter(cmd, *f) << ...;
//
// Values inside a hint go through base::ShellHintValue.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace velmora::commands::shared {

// The trimmed, lower-cased value (defaultValue when empty) when it is json,
// compact, quiet or (allowTable) table; else
// "unsupported format '<value>': expected json, compact, quiet[, table]".
Result<std::string> normalizeLifecycleOutput(std::string_view value, std::string_view defaultValue,
                                             bool allowTable);

// --format (default "table", table allowed) reconciled with --quiet: quiet
// without an explicit --format gives "quiet"; quiet with an explicit --format
// other than quiet fails with "--quiet cannot be combined with --format <f>".
// The format error comes first. "Explicit" is the command's flag "format"
// having been given on the command line.
Result<std::string> resolveLifecycleListOutput(cli::Command& cmd, std::string_view value,
                                               bool quiet);

// The stream of a next-page hint: the command's error stream for exactly
// "compact" and "quiet", its output stream for every other name.
std::ostream& lifecycleContinuationWriter(cli::Command& cmd, std::string_view format);

}  // namespace velmora::commands::shared
