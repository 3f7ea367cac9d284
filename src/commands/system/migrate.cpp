// `velmora system migrate`: the placeholder of the schema migration.
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"

namespace velmora::commands::system {
namespace {

using cli::Args;
using cli::Command;

// Flag values of one migrate command. The command object keeps the instance, and the flag bindings
// and the run callback all refer to that one.
struct MigrateOptions {
  std::string schema;
  bool dryRun = false;
};

// Ends in a failure whatever the flags say. The schema path is only echoed, not opened, and dryRun
// changes nothing but the line that prints it.
Status runMigrate(Command& cmd, const MigrateOptions& o) {
  std::ostream& out = cmd.Out();
  out << "Database migration not implemented yet.\n";
  out << fmt::format("Schema file: {}\n", o.schema);
  // fmt writes a bool as a word, so without the flag this reads "Dry run: false".
  out << fmt::format("Dry run: {}\n", o.dryRun);
  out << "\n";
  out << "This command will:\n";
  out << "  - Read the specified schema file\n";
  out << "  - Send schema to the Velmora server\n";
  out << "  - Server will use Liquibase to generate migration diff\n";
  out << "  - Display proposed DDL changes\n";
  out << "  - Apply changes to the database (unless --dry-run)\n";
  // The migration was not run: a script must not take this for success.
  cmd.SilenceUsage();
  return Fail("database migration is not implemented");
}

CommandPtr newMigrateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "migrate",
      .short_help = commands::kSystemMigrateShortHelp,
      .long_help = "Run a database schema migration. The schema is sent to the Velmora server, "
                   "which uses\nLiquibase to generate a diff and apply the DDL changes so that "
                   "the database matches\nthe schema file.",
      .example = "  # Migrate to a schema\n"
                 "  velmora system migrate --schema schema.sql\n"
                 "\n"
                 "  # Show the planned changes only\n"
                 "  velmora system migrate --schema schema.sql --dry-run",
      .args = cli::ArbitraryArgs(),
      .calls = {.waits = true},
  });
  // The options must outlive this function: flag parsing writes through the pointers registered
  // below, and the callback reads them later. A local variable would be gone by then.
  auto& o = cmd->Keep<MigrateOptions>();
  cmd->Flags().StringVar(&o.schema, "schema", "s", "", "Path to schema file for migration");
  // The default is an empty string, so the flag is marked required instead of letting an omitted
  // path pass as one.
  cmd->MustMarkFlagRequired("schema");
  cmd->Flags().BoolVar(&o.dryRun, "dry-run", "", false,
                       "Show planned changes without applying them");
  // The reference points into the command that also stores this callback. Positional arguments are
  // accepted by the spec and ignored here.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runMigrate(c, o); };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemMigrateCommand() { return system::newMigrateCommand(); }

}  // namespace velmora::commands
