// The output of lifecycle list commands: --format (see format_flag.h) and
// --quiet read into one format name, and the end of a next-page hint (the
// stream a hint goes to is its format's: shared::LifecycleFormats).
//
// Lifecycle format names: "json", "compact" (one tab-separated line per
// record), "quiet" (identifiers only) and, for lists, "table".
//
//   single record:  auto f = CheckFormat(kRecordFormat, o.format);
//   list:           auto f = ResolveLifecycleListOutput(cmd, o.format, o.quiet);
//   hint:           ... + LifecycleHintTail(o.noTruncate, o.quiet, *f)
//
// Values inside a hint go through base::ShellHintValue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::cli {
class Command;
}

namespace velmora::commands::shared {

// --format read as kLifecycleListFormat, reconciled with --quiet: quiet
// without an explicit --format gives "quiet"; quiet with an explicit --format
// other than quiet fails with "--quiet cannot be combined with --format <f>".
// The format error comes first. "Explicit" is the command's flag "format"
// having been given on the command line.
Result<std::string> ResolveLifecycleListOutput(cli::Command& cmd, std::string_view value,
                                               bool quiet);

// The end of a lifecycle list's hint: " --no-trunc" where it was given, then
// " --quiet", or " --format <f>" for a format other than table.
std::string LifecycleHintTail(bool no_truncate, bool quiet, std::string_view format);

// " --label <l>" for each label in sorted order, each value double-quoted.
std::string SortedLabelHint(std::vector<std::string> labels);

}  // namespace velmora::commands::shared
