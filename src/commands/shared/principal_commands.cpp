#include "commands/shared/principal_commands.h"

#include <memory>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/uuid.h"
#include "commands/shared/format_flag.h"

namespace velmora::commands::principal {
namespace {

using cli::Command;

// The command of c with its options kept, the family's flags declared after
// common (the help lists flags by name) and its handler bound.
std::unique_ptr<Command> declare(const PrincipalCommand& c, const PrincipalFlags& common) {
  auto cmd = std::make_unique<Command>(c.spec);
  auto& o = cmd->Keep<PrincipalOptions>();
  if (common) common(cmd->Flags(), o);
  if (c.flags) c.flags(cmd->Flags(), o);
  for (const auto& name : c.required) cmd->MustMarkFlagRequired(name);
  cmd->MutableSpec().run = [&o, run = c.run](Command& self, const cli::Args& a) {
    return run(self, a, o);
  };
  return cmd;
}

}  // namespace

void AddPrincipalCommands(cli::Command& group, const PrincipalFamily& family) {
  group.AddCommand(declare(family.create, [&](cli::FlagSet& f, PrincipalOptions& o) {
    f.StringVar(&o.id, "id", "", "", family.create_id);
    shared::AddDescribeFlags(f, o.describe, family.create_describe);
    shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
  }));
  group.AddCommand(declare(family.get, [](cli::FlagSet& f, PrincipalOptions& o) {
    f.BoolVar(&o.include_deleted, "include-deleted", "i", false, "Include a permanent tombstone");
    shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
  }));
  group.AddCommand(declare(family.list, [&](cli::FlagSet& f, PrincipalOptions& o) {
    f.StringSliceVar(&o.labels, "label", "l", {}, "Exact label selector key=value (repeatable)");
    f.BoolVar(&o.include_deleted, "include-deleted", "i", false, "Include permanent tombstones");
    f.Int32Var(&o.max_results, "max-results", "", 0, family.max_results);
    f.StringVar(&o.next_token, "next-token", "", "", "Opaque token for the next page");
    shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
    f.BoolVar(&o.quiet, "quiet", "q", false, family.list_quiet);
    f.BoolVar(&o.no_truncate, "no-trunc", "", false, "Do not truncate table values");
  }));
  group.AddCommand(declare(family.update, [&](cli::FlagSet& f, PrincipalOptions& o) {
    shared::AddDescribeFlags(f, o.describe, family.update_describe);
    shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
  }));
  group.AddCommand(declare(family.del, [&](cli::FlagSet& f, PrincipalOptions& o) {
    f.BoolVar(&o.quiet, "quiet", "q", false, family.delete_quiet);
  }));
}

std::string PadColumn(std::string_view s, size_t width) {
  return base::PadRight(s, static_cast<int>(width));
}

Result<std::string> RequiredUUID(std::string_view text, std::string_view what) {
  auto id = base::uuidStringToBytes(text);
  if (!id) return WrapErr(fmt::format("invalid {} ID", what), id.error());
  return id;
}

}  // namespace velmora::commands::principal
