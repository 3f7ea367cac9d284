// What the verbs of the principal families (users, service identities)
// share: their options, the flag sets each verb declares its own flags
// beside, the runner of a create or update, the delete as data, the steps of
// an onboarding, and the helpers of their handlers.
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
#include "commands/shared/call_context.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/onboarding.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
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

// A call of the family: no usage text from here on, the API key attached
// before the client is made, the reply required (for a create, a record
// with something in it).
inline shared::CallSpec PrincipalCall(net::Options opts, bool created = false) {
  return {.options = std::move(opts),
          .order = shared::CallOrder::kKeyFirst,
          .require_reply = true,
          .require_record = created};
}

// A create or update of the families once its request is built: a request
// that could not be built fails first, then the output format is checked,
// the call sent and the record of the reply printed by render
// (Status(cli::Command&, const Record&, const std::string& format)).
template <typename Request, typename MakeClient, typename Send, typename Render>
Status SendPrincipalRecord(cli::Command& cmd, const Result<Request>& req, const std::string& format,
                           const shared::CallSpec& call, MakeClient&& make_client, Send&& send,
                           Render&& render) {
  if (!req) return std::unexpected(req.error());
  auto checked = shared::CheckFormat(shared::kRecordFormat, format);
  if (!checked) return std::unexpected(checked.error());
  auto record = shared::Call(cmd, call, make_client, send, *req);
  if (!record) return std::unexpected(record.error());
  return render(cmd, **record, *checked);
}

// The delete verb of a family, data on the shared delete runner: the
// command of spec with --quiet (quiet_help), the record its one argument
// names deleted as how says (its identifier in the field mutable_id gives),
// then text printed, as the argument alone with --quiet.
template <typename Request, typename MakeClient, typename Send>
std::unique_ptr<cli::Command> NewPrincipalDeleteCommand(cli::Command::Spec spec,
                                                        std::string quiet_help,
                                                        shared::RecordCall how,
                                                        std::string* (Request::*mutable_id)(),
                                                        MakeClient make_client, Send send,
                                                        shared::DeletedText text) {
  return NewPrincipalCommand(
      std::move(spec),
      [quiet_help = std::move(quiet_help)](cli::FlagSet& f, PrincipalOptions& o) {
        AddDeleteFlags(f, o, quiet_help);
      },
      [how = std::move(how), mutable_id, make_client, send, text = std::move(text)](
          cli::Command& cmd, const cli::Args& args, const PrincipalOptions& o) {
        shared::DeletedText done = text;
        done.quiet = o.quiet;
        return shared::RunDeleteByID(cmd, args[0], how, make_client,
                                     shared::RequestWithID(mutable_id), send, done);
      });
}

// One step of an onboarding verb: its record in the result, the call
// layer's texts for its call, and the words of its failures.
struct OnboardingStepCall {
  OnboardingStep& step;
  // Printed after the step's line when it fails.
  const std::string& guidance;
  net::Options options;
  // A reply without a record: "<empty_operation> returned an empty response".
  std::string empty_operation;
  // The context of a record that cannot be shown as JSON.
  std::string encode_failed;
  // The context of a progress line that cannot be written.
  std::string report_failed;
};

// A step whose reply is the record it made: the client from make_client
// (its failure returned as it is), the call with the settings' key in the
// command's context; a failed call or a reply without a record fails the
// step (FailOnboardingStep); otherwise the step succeeds, keep receives the
// record as JSON and the step's line is reported.
template <typename MakeClient, typename Send, typename Request, typename Keep>
Status RunOnboardingStep(cli::Command& cmd, const OnboardingStepCall& how, MakeClient&& make_client,
                         Send&& send, const Request& req, Keep&& keep) {
  auto client = make_client(cmd);
  if (!client) return std::unexpected(client.error());
  auto made = shared::CallWith(env::Of(cmd).settings, shared::commandContext(cmd),
                               {.options = how.options}, **client, send, req);
  auto fail = [&](const Error& e) -> Status {
    return Fail(shared::FailOnboardingStep(cmd.Err(), how.step, e, how.guidance));
  };
  if (!made) return fail(made.error());
  if (*made == nullptr) return fail(shared::EmptyReply(how.empty_operation));
  how.step.Status = "SUCCEEDED";
  auto json = shared::ProtoJSONValue(**made);
  if (!json) return WrapErr(how.encode_failed, json.error());
  keep(std::move(*json));
  if (auto st = shared::ReportOnboardingStep(cmd.Err(), how.step); !st) {
    return WrapErr(how.report_failed, st.error());
  }
  return Ok();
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
