// The create, get, list, update and delete commands of the principal
// families (users, service identities): one declaration of their common
// flags, with each family's texts, its own extra flags and its handlers as
// data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/model_flags.h"

namespace velmora::commands::principal {

// The values of one command; each command keeps its own.
struct PrincipalOptions {
  std::string id;  // create --id
  std::string email, username;
  std::string owner;
  bool owner_set = false;
  shared::DescribeValues describe;  // create and update
  std::vector<std::string> labels;  // list selectors
  bool include_deleted = false;
  bool include_enrollment_summary = false;
  bool include_enrollment_set = false;
  int32_t max_results = 0;
  bool max_results_set = false;
  std::string next_token;
  bool next_token_set = false;
  std::string format;
  bool quiet = false;
  bool no_truncate = false;
};

using PrincipalFlags = std::function<void(cli::FlagSet&, PrincipalOptions&)>;
using PrincipalRun =
    std::function<Status(cli::Command&, const cli::Args&, const PrincipalOptions&)>;

// One command: its specification (use, help texts, example, argument
// check), the family's own flags beside the common ones, its handler.
struct PrincipalCommand {
  cli::Command::Spec spec;
  PrincipalFlags flags;
  PrincipalRun run;
  // Flags that must be given.
  std::vector<std::string> required;
};

struct PrincipalFamily {
  PrincipalCommand create, get, list, update, del;
  std::string create_id;  // help of create --id
  shared::DescribeFlagTexts create_describe, update_describe;
  std::string max_results;   // help of list --max-results
  std::string list_quiet;    // help of list --quiet
  std::string delete_quiet;  // help of delete --quiet
};

// The five commands, added to group.
void AddPrincipalCommands(cli::Command& group, const PrincipalFamily& family);

}  // namespace velmora::commands::principal
