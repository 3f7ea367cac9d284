// What the create, get, list, update and delete verbs of the principal
// families (users, service identities) share: their options, the flag sets
// each verb declares its own flags beside, and the helpers of their
// handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

namespace velmora::commands::shared {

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

// A verb of the families: the command of spec with its options kept, its
// flags declared by flags (the family's flag set first, the verb's own
// after it: the help lists flags by name), the flags in required marked
// required, and run bound to the options.
std::unique_ptr<cli::Command> NewPrincipalCommand(cli::Command::Spec spec,
                                                  const PrincipalFlags& flags, PrincipalRun run,
                                                  const std::vector<std::string>& required = {});

// The flag sets every verb of the families starts from.
// create: --id (id_help), the describe flags, --format.
void AddCreateFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& id_help,
                    const shared::DescribeFlagTexts& describe);
// get: --include-deleted, --format.
void AddGetFlags(cli::FlagSet& f, PrincipalOptions& o);
// list: --label, --include-deleted, --max-results, --next-token, --format,
// --quiet and --no-trunc.
void AddListFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& max_results,
                  const std::string& quiet);
// update: the describe flags, --format.
void AddUpdateFlags(cli::FlagSet& f, PrincipalOptions& o,
                    const shared::DescribeFlagTexts& describe);
// delete: --quiet.
void AddDeleteFlags(cli::FlagSet& f, PrincipalOptions& o, const std::string& quiet);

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

}  // namespace velmora::commands::shared
