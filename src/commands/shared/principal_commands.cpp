/*
 * Builds the verbs of the principal families and declares the flags they have in common. Each Add
 * function binds flags to fields of one PrincipalOptions, so parsing fills the same object the
 * handler later reads. NewPrincipalCommand ties the two together: it makes the options, lets the
 * caller's function declare flags on them, then binds the handler.
 */
#include "commands/shared/principal_commands.h"

#include <memory>

#include "base/display_width.h"
#include "commands/shared/format_flag.h"

namespace velmora::commands::shared {

using cli::Command;

std::unique_ptr<Command> NewPrincipalCommand(Command::Spec spec, const PrincipalFlags& flags,
                                             PrincipalRun run,
                                             const std::vector<std::string>& required) {
  auto cmd = std::make_unique<Command>(std::move(spec));
  // The flags and the handler below refer to this one object, not to copies, so it has to live as
  // long as the command does.
  auto& o = cmd->Keep<PrincipalOptions>();
  if (flags) flags(cmd->Flags(), o);
  // Marking goes by name, so it has to follow the declaration of the flags above.
  for (const auto& name : required) cmd->MustMarkFlagRequired(name);
  cmd->MutableSpec().run = [&o, run = std::move(run)](Command& self, const cli::Args& a) {
    return run(self, a, o);
  };
  return cmd;
}

void AddCreateFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& id_help,
                    const shared::DescribeFlagTexts& describe) {
  f.StringVar(&o.id, "id", "", "", id_help);
  shared::AddDescribeFlags(f, o.describe, describe);
  // SendPrincipalRecord checks the value against the same kRecordFormat, so the two must change
  // together.
  shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
}

void AddGetFlags(cli::FlagSet& f, PrincipalOptions& o) {
  f.BoolVar(&o.include_deleted, "include-deleted", "i", false, "Include a permanent tombstone");
  shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
}

void AddListFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& max_results,
                  const std::string& quiet) {
  f.StringSliceVar(&o.labels, "label", "l", {}, "Exact label selector key=value (repeatable)");
  f.BoolVar(&o.include_deleted, "include-deleted", "i", false, "Include permanent tombstones");
  f.Int32Var(&o.max_results, "max-results", "", 0, max_results);
  f.StringVar(&o.next_token, "next-token", "", "", "Opaque token for the next page");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, quiet);
  f.BoolVar(&o.no_truncate, "no-trunc", "", false, "Do not truncate table values");
}

void AddUpdateFlags(cli::FlagSet& f, PrincipalOptions& o,
                    const shared::DescribeFlagTexts& describe) {
  shared::AddDescribeFlags(f, o.describe, describe);
  shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
}

void AddDeleteFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& quiet) {
  f.BoolVar(&o.quiet, "quiet", "q", false, quiet);
}

std::string PadColumn(std::string_view s, size_t width) {
  // The width is narrowed to int here, so it must fit in one.
  return base::PadRight(s, static_cast<int>(width));
}

}  // namespace velmora::commands::shared
