// `velmora reranker update`.
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_fields.h"
#include "commands/shared/provider_vocab.h"

namespace velmora::commands::reranker {
namespace {

// Holds only what update can change. The record's ID is a positional argument, and provider type
// and owner have no flag here, so they cannot be altered through this command.
struct updateOptions {
  std::string dialect;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities;
  shared::CredentialFlagSet creds;
};

// The request is built up from the values given, then sent once. arg is the ID as typed and serves
// the messages, while in->id is the parsed form that goes into the request.
Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  // Reads the ID, labels and credentials together before the request exists, so a failure in any
  // of them ends the run without a call.
  auto in = shared::ReadProviderUpdate(cmd, arg, "reranker", o.describe, o.creds);
  if (!in) return std::unexpected(in.error());
  v1::UpdateRerankerRequest req;
  req.set_reranker_id(in->id);
  VELMORA_TRY(shared::setUpdateRerankerDashScopeAPIDialect(cmd, req, o.dialect));
  shared::SetProviderUpdateFields(cmd, o.describe, o.endpoint, req);
  // The test matters because mutable_credentials marks the field as present even when nothing is
  // assigned to it. Without it, an update of just the display name would also send an empty
  // credentials message.
  if (in->credentials) *req.mutable_credentials() = std::move(*in->credentials);
  // The helper is given the command as well as the values, and looks at whether the flag was
  // changed. An empty result adds nothing to the request; "TEXT,IMAGE" adds two values.
  auto modalities = shared::parseChangedModalitiesFlag(cmd, "modalities", o.modalities);
  if (!modalities) return std::unexpected(modalities.error());
  for (auto m : modalities->modalities) req.add_supported_modalities(m);
  // At most one of the two label fields is set. "--label env=prod --label-strategy replace" puts
  // env=prod in replace_labels; any other strategy value reaching this line puts it in
  // merge_labels. With no labels neither field is touched, so "--label-strategy replace" alone
  // does not clear the stored labels.
  if (!in->labels.empty()) {
    v1::StringMap* target = o.describe.label_strategy == "replace" ? req.mutable_replace_labels()
                                                                   : req.mutable_merge_labels();
    target->mutable_labels()->insert(in->labels.begin(), in->labels.end());
  }
  auto reply = shared::Call(
      cmd,
      {.options = rerankerOptions("update reranker", arg,
                                  "you don't have permission to update this reranker")},
      rerankerClient, &api::RerankerServiceClient::UpdateReranker, req);
  if (!reply) return std::unexpected(reply.error());
  // Printed before the details are formatted, because the update has already been applied by now.
  // If formatting then fails, the user gets a warning and the command still returns Ok, so a
  // script does not take a finished update for a failed one.
  cmd.Out() << fmt::format("Reranker {} updated successfully\n", arg);
  auto json = api::formatProtoMessageAsJSON(**reply);
  if (!json) {
    cmd.Out() << fmt::format("Warning: Could not format updated reranker details: {}\n",
                             json.error().message());
    return Ok();
  }
  cmd.Out() << "\nUpdated reranker details:\n" << *json << "\n";
  return Ok();
}

}  // namespace

CommandPtr newUpdateCommand() {
  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update [reranker-id]",
      .short_help = "Update a reranker",
      .long_help = "Update a reranker in the Velmora service.",
      .example = "  velmora reranker update <reranker-id> --display-name \"New name\"\n"
                 "  velmora reranker update <reranker-id> --endpoint-url https://api.cohere.com\n"
                 "  velmora reranker update <reranker-id> --cred-api-key co-...\n"
                 "  velmora reranker update <reranker-id> --modalities TEXT,IMAGE\n"
                 "  velmora reranker update <reranker-id> --label env=prod --label team=search "
                 "--label-strategy replace\n"
                 "  velmora reranker update <reranker-id> --label tier=gold --label-strategy merge",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"RerankerService"}},
  });
  // Kept in the command for the flags and the run lambda to share. No flag is marked required,
  // unlike in create, since an update may change a single field.
  auto& uo = update->Keep<updateOptions>();
  auto& uf = update->Flags();
  shared::AddDescribeFlags(uf, uo.describe, shared::ProviderUpdateDescribeTexts("reranker"));
  shared::AddEndpointFlags(uf, uo.endpoint, shared::ProviderUpdateEndpointTexts());
  uf.StringVar(&uo.dialect, shared::kDashScopeDialectFlag, "", "",
               "New DashScope API dialect for DashScope resources only (RERANK_NATIVE_NESTED or "
               "RERANK_COMPATIBLE_FLAT)");
  uf.StringSliceVar(&uo.modalities, "modalities", "", {},
                    "New supported modalities (TEXT, IMAGE, AUDIO, VIDEO); non-empty replaces the "
                    "stored set");
  uo.creds.AddFlags(*update);
  shared::registerDashScopeAPIDialectCompletion(*update, shared::kKindReranker);
  // a[0] is read without a test because the Spec demands exactly one argument.
  update->MutableSpec().run = [&uo](Command& c, const Args& a) { return runUpdate(c, uo, a[0]); };
  return update;
}

}  // namespace velmora::commands::reranker
