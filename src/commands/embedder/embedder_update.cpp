// `velmora embedder update`.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/embedder_service.h"
#include "api/record_json.h"
#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/embedder/embedder_common.h"
#include "commands/families.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/label_update.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_fields.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/rpc_errors.h"
#include "net/rpc_client.h"

namespace velmora::commands::embedder {

namespace {

using cli::Args;
using cli::Command;
using shared::RPCFailure;

// Returns the server's message trimmed, with a hint about --cred-gcp added when the request and
// the message both point to it. The request must choose the Google Cloud backend without GCP ADC
// credentials, and the message must mention them. For example, " needs GCP ADC credentials "
// becomes "needs GCP ADC credentials; when switching Gemini to Google Cloud, include --cred-gcp
// ...". In other cases the trimmed message is returned alone.
std::string embedderUpdateInvalidArgumentMessage(std::string_view msg,
                                                 const v1::UpdateEmbedderRequest& req) {
  std::string out(base::TrimSpace(msg));
  // The message is lowercased just for the search, so the text shown keeps its capitals. The
  // phrase searched for must therefore stay in lower case, or it would not match.
  if (req.has_gemini_endpoint_config() &&
      req.gemini_endpoint_config().backend() == v1::GEMINI_API_BACKEND_GOOGLE_CLOUD &&
      (!req.has_credentials() || req.credentials().kind() != v1::CREDENTIAL_KIND_GCP_ADC) &&
      base::ToLower(out).find("gcp adc credentials") != std::string::npos) {
    out +=
        "; when switching Gemini to Google Cloud, include --cred-gcp in the same update "
        "command";
  }
  return out;
}

// Flag values as parsed. An empty string or a 0 here does not tell whether the flag was given, so
// runUpdate asks cmd.Changed about the scalar flags it handles itself.
struct updateOptions {
  std::string dialect, distributionType;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  int32_t dimensionality = 0, maxSequenceLength = 0;
  shared::geminiEndpointFlagValues gemini;
  shared::CredentialFlagSet creds;
};

// Builds a partial update: a field is set on the request when its flag was given and is otherwise
// left unset. Flag values are read and checked before the call, so a bad one returns an error with
// nothing sent.
Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  // Yields the parsed ID, the labels and any credentials together. It runs before the request is
  // built, so a failure in any of them ends the command here.
  auto in = shared::ReadProviderUpdate(cmd, arg, "embedder", o.describe, o.creds);
  if (!in) return std::unexpected(in.error());

  v1::UpdateEmbedderRequest req;
  req.set_embedder_id(in->id);
  VELMORA_TRY(shared::setUpdateEmbedderDashScopeAPIDialect(cmd, req, o.dialect));
  // There are two layers to unwrap. The outer one fails when the Gemini flags cannot be turned
  // into a config; the inner one is empty when there is no config to send. In the empty case the
  // field stays unset, and the hint in embedderUpdateInvalidArgumentMessage is then not
  // considered.
  auto gemini = o.gemini.build(cmd);
  if (!gemini) return std::unexpected(gemini.error());
  if (*gemini) *req.mutable_gemini_endpoint_config() = std::move(**gemini);
  shared::SetProviderUpdateFields(cmd, o.describe, o.endpoint, req);
  // Tests whether the flag was given, not whether the value is nonzero. An explicit
  // --dimensionality 0 is thus put into the request for the server to judge, while leaving the
  // flag out sends no value.
  if (cmd.Changed("dimensionality")) req.set_dimensionality(o.dimensionality);
  if (cmd.Changed("distribution-type")) {
    auto d = parseDistributionType(o.distributionType);
    if (!d) return std::unexpected(d.error());
    req.set_distribution_type(*d);
  }
  if (cmd.Changed("max-sequence-length")) req.set_max_sequence_length(o.maxSequenceLength);
  if (in->credentials) *req.mutable_credentials() = std::move(*in->credentials);
  // The label strategy is passed on together with labels, so without --label this step adds
  // neither to the request.
  if (cmd.Changed("label")) {
    VELMORA_TRY(shared::PutUpdateLabels(req, o.describe.label_strategy, in->labels));
  }

  // The invalid-argument text inspects req to decide on its hint, so the request must still hold
  // its Gemini config and credentials when the call fails. Don't move them out or clear them
  // before this returns.
  auto reply = embedder::WordedCall(
      cmd, &api::EmbedderServiceClient::UpdateEmbedder, req,
      {{net::CodeInvalidArgument,
        [&](const RPCFailure& f) {
          return fmt::format("invalid request: {}",
                             embedderUpdateInvalidArgumentMessage(f.msg, req));
        }},
       {net::CodeNotFound,
        [&](const RPCFailure&) { return fmt::format("embedder not found: {}", arg); }},
       {net::CodePermissionDenied, [](const RPCFailure&) {
          return std::string("you don't have permission to update this embedder");
        }}});
  if (!reply) return std::unexpected(reply.error());
  // The server has already answered the update at this point. An error from here on concerns the
  // output and does not mean that the update was refused.
  auto json = api::formatProtoMessageAsJSON(**reply);
  if (!json) return WrapErr("error formatting response as JSON", json.error());
  cmd.Out() << *json << "\n";
  return Ok();
}

}  // namespace

CommandPtr newUpdateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "update [embedder-id]",
      .short_help = "Update an embedder",
      .long_help = "Update an embedder in the Velmora service.",
      .example =
          "  # New display name\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --display-name "
          "\"Small\"\n"
          "\n"
          "  # New endpoint URL\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --endpoint-url https://api.openai.com/v1\n"
          "\n"
          "  # Switch to SPARSE\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --distribution-type "
          "SPARSE\n"
          "\n"
          "  # Rotate the inline API key\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --cred-api-key sk-...\n"
          "\n"
          "  # Replace the Gemini routing with Google Cloud settings in one update\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --endpoint-url https://aiplatform.googleapis.com --api-path /v1 \\\n"
          "    --gemini-api-backend google-cloud --gemini-project-id my-project "
          "--gemini-location us-central1 \\\n"
          "    --cred-gcp --cred-gcp-scope https://www.googleapis.com/auth/cloud-platform\n"
          "\n"
          "  # Replace all labels\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --label env=prod\n"
          "\n"
          "  # Merge labels\n"
          "  velmora embedder update 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --label team=search "
          "--label-strategy merge",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"EmbedderService"}},
  });
  // Shared by the flags and the handler through references, so it must be kept by the command and
  // not be a local.
  auto& o = cmd->Keep<updateOptions>();
  auto& f = cmd->Flags();
  shared::AddDescribeFlags(f, o.describe, shared::ProviderUpdateDescribeTexts("embedder"));
  shared::AddEndpointFlags(f, o.endpoint, shared::ProviderUpdateEndpointTexts());
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "New DashScope API dialect for DashScope resources only (EMBEDDING_NATIVE_TEXT, "
              "EMBEDDING_NATIVE_CONTENTS, or OPENAI_COMPATIBLE)");
  o.gemini.addFlags(*cmd, true);
  // runUpdate looks this flag up by the same name in cmd.Changed, as it does for distribution-type
  // and max-sequence-length. Rename a flag in both places, or its value no longer reaches the
  // request.
  f.Int32Var(&o.dimensionality, "dimensionality", "", 0, "New output vector dimensions");
  f.StringVar(&o.distributionType, "distribution-type", "", "",
              "New embedding distribution type (DENSE, SPARSE)");
  f.Int32Var(&o.maxSequenceLength, "max-sequence-length", "", 0,
             "New maximum input sequence length");
  o.creds.AddFlags(*cmd);
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindEmbedder);
  // args[0] is there because the spec asks for ExactArgs(1).
  cmd->MutableSpec().run = [&o](Command& c, const Args& args) { return runUpdate(c, o, args[0]); };
  return cmd;
}

}  // namespace velmora::commands::embedder
