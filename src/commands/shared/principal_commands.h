// The create, get, list, update and delete commands of the principal
// families (users, service identities): one declaration of their common
// flags, with each family's texts, its own extra flags and its handlers as
// data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/labels.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"
#include "velmora/v1/common.pb.h"

namespace velmora::cli {
class FlagSet;
}  // namespace velmora::cli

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

// One command: its declaration (use, help texts, example, argument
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

// ---- what the handlers share --------------------------------------------------

// s filled with blanks to width terminal cells; never cut.
std::string PadColumn(std::string_view s, size_t width);

// The bytes of a UUID, or "invalid <what> ID: ...".
Result<std::string> RequiredUUID(std::string_view text, std::string_view what);

// A call of the family: no usage text from here on, the API key attached
// before the client is made, the reply required (for a create, a record
// with something in it).
inline shared::CallSpec PrincipalCall(net::Options opts, bool created = false) {
  return {.options = std::move(opts),
          .order = shared::CallOrder::kKeyFirst,
          .require_reply = true,
          .require_record = created};
}

// The label change of an update when --label or --label-strategy was given:
// the labels replace the record's (the default strategy) or are merged into
// them (at least one needed).
template <typename Request>
Status SetLabelChange(cli::Command& cmd, const PrincipalOptions& o, Request& req) {
  if (!cmd.Changed("label") && !cmd.Changed("label-strategy")) return Ok();
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  const std::string strategy = base::ToLower(base::TrimSpace(o.describe.label_strategy));
  v1::StringMap* map = nullptr;
  if (strategy.empty() || strategy == "replace") {
    map = req.mutable_replace_labels();
  } else if (strategy == "merge") {
    if (labels->empty()) return Fail("merge label strategy requires at least one --label");
    map = req.mutable_merge_labels();
  } else {
    return Fail("label strategy must be 'replace' or 'merge'");
  }
  for (const auto& [k, v] : *labels) (*map->mutable_labels())[k] = v;
  return Ok();
}

}  // namespace velmora::commands::principal
