// `velmora reranker create`: registration of a reranking model endpoint.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/reranker_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_fields.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::reranker {
namespace {

// Storage that the flags of one create command write into by address. The strings registered in
// newCreateCommand default to empty, and runCreate reads an empty id, owner or modalities as "not
// given".
struct createOptions {
  std::string id, providerType, dialect, owner;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities;
  shared::CredentialFlagSet creds;
};

// Works in three stages: check and convert the flag values, send one request, print the returned
// record. The first value that fails to convert ends the run with its error, before any request is
// sent, so a bad flag never leaves a half-specified reranker on the server.
Status runCreate(Command& cmd, const createOptions& o) {
  VELMORA_TRY(shared::CheckProviderCreateRequired(o.describe, o.providerType, o.endpoint));
  // Placed after the required-value check, so a missing value is reported before usage output is
  // silenced, while conversion and call errors come after it.
  cmd.SilenceUsage();
  auto provider = shared::parseProviderType(o.providerType);
  if (!provider) return std::unexpected(provider.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  // Build returns an optional inside a Result. The test on the next line catches a failure;
  // whether there are any credentials at all is tested later through *creds. Provider type and
  // labels are parsed first, so a typing mistake in those ends the run before credentials are
  // gathered.
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());

  v1::CreateRerankerRequest req;
  shared::SetProviderCreateFields(cmd, o.describe, o.endpoint, *labels, req);
  req.set_provider_type(*provider);
  // Without --modalities the request carries none, and the TEXT default named in the flag's help
  // is not filled in here. With "TEXT,IMAGE" the slice flag holds two entries, and their parsed
  // values are appended to the repeated field in turn.
  if (!o.modalities.empty()) {
    auto m = shared::parseModalities(o.modalities);
    if (!m) return std::unexpected(m.error());
    for (auto v : *m) req.add_supported_modalities(v);
  }
  VELMORA_TRY(shared::setCreateRerankerDashScopeAPIDialect(cmd, req, o.dialect));
  // The result has two layers: !id means the text did not parse, and an empty *id means no ID was
  // given. In the second case reranker_id stays unset, which is the server-generated case of the
  // help examples. The owner below follows the same pattern.
  auto id = base::parseOptionalID(o.id, "reranker");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_reranker_id(**id);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  auto owner = base::parseOptionalID(o.owner, "owner");
  if (!owner) return std::unexpected(owner.error());
  if (*owner) req.set_owner_id(**owner);

  // Options are built by hand because there is no record ID yet. Calling rerankerOptions with an
  // empty ID would drop the permission text, and create needs one of its own.
  net::Options opts{
      .Operation = "create reranker", .Resource = "reranker", .MaxRateLimitRetries = 1};
  // The choice depends only on whether --owner was given. A caller who passes their own ID there
  // also gets the "for other users" text.
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create rerankers"
                      : "you don't have permission to create rerankers for other users");
  // With --id the conflict may lie in the ID or in the configuration, so the text names both.
  // Without it only the configuration can clash, and the text repeats the provider type, URL and
  // model as typed on the command line, for example "you already own a COHERE reranker for ...".
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty()
          ? fmt::format("a reranker with ID '{}' (or matching configuration) already exists", o.id)
          : fmt::format("duplicate reranker: you already own a {} reranker for {} (model: {}) "
                        "with these credentials. To create another, use different credentials "
                        "or connection details",
                        o.providerType, o.endpoint.endpoint_url, o.endpoint.model_identifier));
  // opts is moved into the call and must not be read afterwards. require_record is set because the
  // code below prints fields of the returned record.
  auto reply = shared::Call(cmd, {.options = std::move(opts), .require_record = true},
                            rerankerClient, &api::RerankerServiceClient::CreateReranker, req);
  if (!reply) return std::unexpected(reply.error());
  // The first * unwraps the Result and the second reaches the record. r refers into reply, so
  // reply has to stay in scope until printing is done.
  const v1::Reranker& r = **reply;
  std::ostream& out = cmd.Out();
  // Labels are padded to 18 columns so that values line up. "ID:" takes 3 and gets 15 spaces; the
  // longest, "Provider Type:", takes 14 and gets 4. A label of 18 characters or more would run
  // into its value.
  auto line = [&](std::string_view label, std::string_view value) {
    out << shared::padRight(label, 18) << value << "\n";
  };
  auto local = [](const google::protobuf::Timestamp& t) {
    return base::FormatRFC3339Local(base::Timestamp{t.seconds(), t.nanos()});
  };
  out << "Reranker created successfully!\n\n";
  line("ID:", shared::formatRecordID(r.reranker_id()));
  // Free text from the record passes through EscapeControls before it is written, so control
  // characters in a stored name or URL cannot act on the terminal. A new text field printed here
  // needs the same treatment.
  line("Display Name:", base::EscapeControls(r.display_name()));
  // Optional fields get no line when empty, so the number of output lines varies from record to
  // record.
  if (!r.description().empty()) line("Description:", base::EscapeControls(r.description()));
  line("Owner:", shared::formatRecordID(r.owner_id()));
  line("Provider Type:", shared::enumShortName(r.provider_type(), "PROVIDER_TYPE_"));
  line("Endpoint URL:", base::EscapeControls(r.endpoint_url()));
  if (!r.api_path().empty()) line("API Path:", base::EscapeControls(r.api_path()));
  line("Model:", base::EscapeControls(r.model_identifier()));
  if (!r.version().empty()) line("Version:", base::EscapeControls(r.version()));
  if (!r.monitoring_endpoint().empty())
    line("Monitoring:", base::EscapeControls(r.monitoring_endpoint()));
  if (!r.labels().empty()) {
    // Key and value are escaped separately and then joined, giving for example "environment=dev,
    // team=search". Protobuf leaves map iteration order unspecified, so the pairs need not appear
    // in the order they were typed.
    std::vector<std::string> kv;
    for (const auto& [k, v] : r.labels())
      kv.push_back(base::EscapeControls(k) + "=" + base::EscapeControls(v));
    line("Labels:", base::Join(kv, ", "));
  }
  // An unset timestamp message reads as zero seconds, which would print as a date around the start
  // of 1970. The presence test leaves the line out instead.
  if (r.has_created_at()) line("Created:", local(r.created_at()));
  if (r.has_updated_at()) line("Updated:", local(r.updated_at()));
  return Ok();
}

}  // namespace

CommandPtr newCreateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new reranker",
      .long_help = "Create a new reranker in the Velmora service with the specified configuration.",
      .example =
          "  # Cohere reranker with a client-provided ID\n"
          "  velmora reranker create --id 8a4f2c1d-6b3e-4d7a-9f21-0c5e8b7d6a34 --display-name "
          "cohere \\\n"
          "    --provider-type COHERE --endpoint-url https://api.cohere.com \\\n"
          "    --model-identifier rerank-english-v3.0 --cred-api-key co-...\n"
          "\n"
          "  # The same with a server-generated ID\n"
          "  velmora reranker create --display-name cohere --provider-type COHERE \\\n"
          "    --endpoint-url https://api.cohere.com --model-identifier rerank-english-v3.0 "
          "--cred-api-key co-...\n"
          "\n"
          "  # Jina and Voyage AI rerankers\n"
          "  velmora reranker create --display-name jina --provider-type JINA \\\n"
          "    --endpoint-url https://api.jina.ai --model-identifier jina-reranker-v2-base-"
          "multilingual --cred-api-key jina_...\n"
          "  velmora reranker create --display-name voyage --provider-type VOYAGE \\\n"
          "    --endpoint-url https://api.voyageai.com --model-identifier rerank-2 --cred-api-key "
          "pa-...\n"
          "\n"
          "  # Local vLLM reranker without credentials\n"
          "  velmora reranker create --display-name local --provider-type VLLM \\\n"
          "    --endpoint-url http://localhost:8000 --model-identifier BAAI/bge-reranker-v2-m3 "
          "--label environment=dev\n"
          "\n"
          "  # TEI reranker on a loopback endpoint\n"
          "  velmora reranker create --display-name tei --provider-type TEI \\\n"
          "    --endpoint-url http://127.0.0.1:8080 --model-identifier BAAI/bge-reranker-base\n"
          "\n"
          "  # Cohere reranker for another user\n"
          "  velmora reranker create --display-name shared --provider-type COHERE \\\n"
          "    --endpoint-url https://api.cohere.com --model-identifier rerank-english-v3.0 \\\n"
          "    --cred-api-key co-... --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
          "\n"
          "  # DashScope text reranker, key typed at the prompt\n"
          "  velmora reranker create --display-name gte --provider-type DASHSCOPE \\\n"
          "    --endpoint-url https://dashscope-intl.aliyuncs.com --model-identifier gte-rerank "
          "\\\n"
          "    --modalities TEXT --dashscope-api-dialect RERANK_NATIVE_NESTED "
          "--cred-api-key-prompt\n"
          "\n"
          "  # Check that DashScope endpoint first\n"
          "  velmora doctor reranker https://dashscope-intl.aliyuncs.com --model gte-rerank "
          "--probe-dialect --cred-api-key-prompt",
      .calls = {.services = {"RerankerService"}},
  });
  // Keep ties the options to the command, which gives the flags and the run lambda one object to
  // share by reference. A local variable would be gone by the time the command runs.
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  shared::AddClientIDFlag(f, o.id, "reranker");
  shared::AddDescribeFlags(f, o.describe,
                           {.display_name = "Display name for the reranker (required)",
                            .description = "Description of the reranker",
                            .labels = shared::kCreateLabelsText,
                            .labels_shorthand = ""});
  shared::AddEndpointFlags(
      f, o.endpoint,
      shared::ModelCreateEndpointTexts("Model identifier (required)", "Version information",
                                       "Monitoring endpoint URL"));
  f.StringVar(&o.providerType, "provider-type", "", "",
              "Provider type (VLLM, TEI, LLAMA_CPP, VOYAGE, COHERE, JINA, DASHSCOPE) (required)");
  f.StringSliceVar(&o.modalities, "modalities", "", {},
                   "Supported modalities (TEXT, IMAGE, AUDIO, VIDEO); defaults to TEXT");
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "DashScope API dialect for DashScope resources only (RERANK_NATIVE_NESTED or "
              "RERANK_COMPATIBLE_FLAT)");
  f.StringVar(&o.owner, "owner", "", "",
              "Owner ID (for admin use, requires CREATE_RERANKER_ANY permission)");
  o.creds.AddFlags(*cmd);
  // Flags are marked by name, so this loop has to follow their registration. Renaming one of these
  // four flags means changing the name here too.
  for (const char* r : {"display-name", "provider-type", "endpoint-url", "model-identifier"}) {
    cmd->MustMarkFlagRequired(r);
  }
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindReranker);
  // The run function is set last rather than in the Spec above, because it captures o, which
  // exists only once the command has been built.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

}  // namespace velmora::commands::reranker
