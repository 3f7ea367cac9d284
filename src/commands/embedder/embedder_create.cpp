// `velmora embedder create`.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/embedder_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/embedder/embedder_common.h"
#include "commands/families.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_fields.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/rpc_errors.h"
#include "net/rpc_client.h"

namespace velmora::commands::embedder {

namespace {

using cli::Args;
using cli::Command;
using shared::RPCFailure;

// Flag values of one create command: newCreateCommand binds the flags to these fields, and
// runCreate reads them after parsing. The zeros are only starting values. A dimensionality of 0 is
// rejected, while maxSequenceLength counts only when its flag was given.
struct createOptions {
  std::string id, providerType, dialect, distributionType, owner;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  int32_t dimensionality = 0, maxSequenceLength = 0;
  std::vector<std::string> modalities;
  shared::geminiEndpointFlagValues gemini;
  shared::CredentialFlagSet creds;
};

// Prints the record as the server returned it, so an ID generated there is shown too; req is
// needed only for the credentials line. Free text goes through EscapeControls, so that control
// characters in stored values don't reach the terminal raw. Optional fields are left out when
// empty or unset.
void printCreated(std::ostream& out, const v1::Embedder& e, const v1::CreateEmbedderRequest& req) {
  // Labels are padded to 18 columns so that the values line up: "ID:" is followed by 15 spaces,
  // and "Monitor Endpoint:", the longest label at 17 characters, by one. A longer label needs a
  // larger width.
  auto line = [&](std::string_view label, std::string_view value) {
    out << shared::padRight(label, 18) << value << "\n";
  };
  out << "Embedder created successfully!\n\n";
  line("ID:", shared::formatRecordID(e.embedder_id()));
  line("Display Name:", base::EscapeControls(e.display_name()));
  if (!e.description().empty()) line("Description:", base::EscapeControls(e.description()));
  line("Owner:", shared::formatRecordID(e.owner_id()));
  line("Provider Type:", shared::enumShortName(e.provider_type(), "PROVIDER_TYPE_"));
  line("Distribution:", shared::enumShortName(e.distribution_type(), "DISTRIBUTION_TYPE_"));
  line("Endpoint URL:", base::EscapeControls(e.endpoint_url()));
  if (!e.api_path().empty()) line("API Path:", base::EscapeControls(e.api_path()));
  line("Model:", base::EscapeControls(e.model_identifier()));
  line("Dimensionality:", std::to_string(e.dimensionality()));
  // The summary describes what was sent, not what the reply holds; a request without credentials
  // prints no such line.
  if (req.has_credentials())
    line("Credentials:", shared::credentialKindSummary(&req.credentials()));
  // Tests presence rather than value, so a stored 0 would still be printed.
  if (e.has_max_sequence_length()) line("Max Seq Length:", std::to_string(e.max_sequence_length()));
  if (e.supported_modalities_size() > 0) {
    std::vector<std::string> names;
    // Protobuf hands out repeated enum values as int, hence the cast before the name lookup.
    for (int m : e.supported_modalities()) {
      names.push_back(shared::enumShortName(static_cast<v1::Modality>(m), "MODALITY_"));
    }
    line("Modalities:", base::Join(names, ", "));
  }
  if (!e.version().empty()) line("Version:", base::EscapeControls(e.version()));
  if (!e.monitoring_endpoint().empty())
    line("Monitor Endpoint:", base::EscapeControls(e.monitoring_endpoint()));
  line("Created by:", shared::formatRecordID(e.created_by_id()));
  if (e.has_created_at()) line("Created at:", base::formatTimestamp(&e.created_at()));
  if (!e.labels().empty()) {
    out << "Labels:\n";
    // Protobuf maps have no fixed iteration order, so the labels may print in a different order
    // from the one they were given in.
    for (const auto& [k, v] : e.labels())
      out << fmt::format("  {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
}

// Checks the options, builds the request, sends it and prints the reply. The parsing is done
// before the call, so an option that fails it ends the command with no create request sent. The
// first failure is returned at once, which means the order of the steps decides which error a user
// with several mistakes sees.
Status runCreate(Command& cmd, const createOptions& o) {
  VELMORA_TRY(shared::CheckProviderCreateRequired(o.describe, o.providerType, o.endpoint));
  // Marking the flag as required only ensures that it was given; this catches values such as 0 or
  // -1.
  if (o.dimensionality <= 0) return Fail("dimensionality must be a positive integer");
  // Placed after the two checks above so that they can still show the usage text; later failures,
  // such as a denied call, come without it.
  cmd.SilenceUsage();

  auto provider = shared::parseProviderType(o.providerType);
  if (!provider) return std::unexpected(provider.error());
  auto distribution = parseDistributionType(o.distributionType);
  if (!distribution) return std::unexpected(distribution.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  std::vector<v1::Modality> modalities;
  // Without --modality the vector stays empty and the request names no modalities.
  if (!o.modalities.empty()) {
    auto m = shared::parseModalities(o.modalities);
    if (!m) return std::unexpected(m.error());
    modalities = std::move(*m);
  }
  // The result has two layers: an error when the credentials can't be built, and inside it an
  // optional that is empty when there are none to send. The second layer is tested further down,
  // where an empty optional leaves the request's credentials unset, as for a local endpoint
  // without a key.
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());

  v1::CreateEmbedderRequest req;
  shared::SetProviderCreateFields(cmd, o.describe, o.endpoint, *labels, req);
  req.set_provider_type(*provider);
  req.set_dimensionality(o.dimensionality);
  req.set_distribution_type(*distribution);
  for (auto m : modalities) req.add_supported_modalities(m);
  // This setter and the Gemini one after it receive req with the provider type already filled in.
  // Keep that order, since their flags concern a single provider. Either can fail and end the
  // command before the call.
  VELMORA_TRY(shared::setCreateEmbedderDashScopeAPIDialect(cmd, req, o.dialect));
  VELMORA_TRY(o.gemini.setCreate(cmd, req));
  // An empty --id gives an empty optional: the field stays unset and the server generates the ID.
  // Text that can't be parsed as an ID is an error here.
  auto id = base::parseOptionalID(o.id, "embedder");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_embedder_id(**id);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  // Goes by whether the flag was given, not by its value: --max-sequence-length 0 is sent as 0,
  // while leaving the flag out keeps the field unset.
  if (cmd.Changed("max-sequence-length")) req.set_max_sequence_length(o.maxSequenceLength);
  auto owner = base::parseOptionalID(o.owner, "owner");
  if (!owner) return std::unexpected(owner.error());
  if (*owner) req.set_owner_id(**owner);

  // The operation name passed last makes an empty reply fail, so the reply dereferenced for
  // printing holds a record. The wording lambdas may capture o by reference because the call is
  // over before runCreate returns.
  auto reply = embedder::WordedCall(
      cmd, &api::EmbedderServiceClient::CreateEmbedder, req,
      {{net::CodeInvalidArgument,
        [](const RPCFailure& f) { return fmt::format("invalid request: {}", f.msg); }},
       {net::CodeAlreadyExists,
        [&](const RPCFailure& f) {
          // The server's own message wins. Without one, a given --id is taken as the clash and
          // quoted as typed; with no --id the clash must lie in the configuration, so the text
          // repeats the provider, endpoint, model and dimensionality the user entered.
          if (!f.msg.empty()) return f.msg;
          if (!o.id.empty()) return fmt::format("an embedder with ID '{}' already exists", o.id);
          return fmt::format(
              "duplicate embedder: you already own a {} embedder for {} (model: {}, "
              "dimensionality: {}) with these credentials. To create another, change the "
              "dimensionality, credentials, or connection details",
              o.providerType, o.endpoint.endpoint_url, o.endpoint.model_identifier,
              o.dimensionality);
        }},
       {net::CodePermissionDenied,
        [&](const RPCFailure&) {
          // Only the presence of --owner picks the text; the owner is not compared with the
          // calling user.
          return std::string(!o.owner.empty()
                                 ? "you don't have permission to create embedders for other users"
                                 : "you don't have permission to create embedders");
        }},
       {net::CodeUnauthenticated,
        [](const RPCFailure& f) { return fmt::format("authentication failed: {}", f.msg); }}},
      "create embedder");
  if (!reply) return std::unexpected(reply.error());
  printCreated(cmd.Out(), **reply, req);
  return Ok();
}

}  // namespace

// Declares the command and binds its flags; values are parsed and checked in runCreate, apart from
// the required flags marked below.
CommandPtr newCreateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new embedder",
      .long_help = "Create a new embedder in the Velmora service with the specified configuration.",
      .example =
          "  # OpenAI embedder with a client-provided ID\n"
          "  velmora embedder create --id 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --display-name \"OpenAI small\" --provider-type OPENAI \\\n"
          "    --endpoint-url https://api.openai.com/v1 --model-identifier text-embedding-3-small "
          "\\\n"
          "    --dimensionality 1536 --cred-api-key sk-...\n"
          "\n"
          "  # OpenAI embedder with a server-generated ID (distribution DENSE is the default)\n"
          "  velmora embedder create --display-name \"OpenAI large\" --provider-type OPENAI \\\n"
          "    --endpoint-url https://api.openai.com/v1 --model-identifier text-embedding-3-large "
          "\\\n"
          "    --dimensionality 3072 --cred-api-key sk-...\n"
          "\n"
          "  # Cohere, Jina and Voyage embedders with inline keys\n"
          "  velmora embedder create --display-name cohere --provider-type COHERE \\\n"
          "    --endpoint-url https://api.cohere.com --model-identifier embed-english-v3.0 \\\n"
          "    --dimensionality 1024 --cred-api-key co-...\n"
          "  velmora embedder create --display-name jina --provider-type JINA \\\n"
          "    --endpoint-url https://api.jina.ai --model-identifier jina-embeddings-v3 \\\n"
          "    --dimensionality 1024 --cred-api-key jina_...\n"
          "  velmora embedder create --display-name voyage --provider-type VOYAGE \\\n"
          "    --endpoint-url https://api.voyageai.com --model-identifier voyage-3 \\\n"
          "    --dimensionality 1024 --cred-api-key pa-...\n"
          "\n"
          "  # Local vLLM embedder without credentials, with two labels\n"
          "  velmora embedder create --display-name local --provider-type VLLM \\\n"
          "    --endpoint-url http://localhost:8000 --model-identifier BAAI/bge-m3 \\\n"
          "    --dimensionality 1024 --label env=dev --label team=search\n"
          "\n"
          "  # TEI embedder (the API path defaults to /embed on the server side)\n"
          "  velmora embedder create --display-name tei --provider-type TEI \\\n"
          "    --endpoint-url http://localhost:8080 --model-identifier BAAI/bge-small-en-v1.5 \\\n"
          "    --dimensionality 384\n"
          "\n"
          "  # Verify a DashScope endpoint and dialect first\n"
          "  velmora doctor embedder https://dashscope-intl.aliyuncs.com\n"
          "\n"
          "  # DashScope text embedder in Singapore, native text dialect, key typed at the prompt\n"
          "  velmora embedder create --display-name dashscope --provider-type DASHSCOPE \\\n"
          "    --endpoint-url https://dashscope-intl.aliyuncs.com --model-identifier "
          "text-embedding-v3 \\\n"
          "    --dimensionality 1024 --dashscope-api-dialect EMBEDDING_NATIVE_TEXT "
          "--cred-api-key-prompt\n"
          "\n"
          "  # Gemini Developer API embedder with an API key\n"
          "  velmora embedder create --display-name gemini --provider-type GEMINI \\\n"
          "    --endpoint-url https://generativelanguage.googleapis.com --model-identifier "
          "gemini-embedding-001 \\\n"
          "    --dimensionality 3072 --cred-api-key AIza...\n"
          "\n"
          "  # Gemini on Google Cloud with ADC (location omitted: the server uses global)\n"
          "  velmora embedder create --display-name vertex --provider-type GEMINI \\\n"
          "    --endpoint-url https://aiplatform.googleapis.com --model-identifier "
          "gemini-embedding-001 \\\n"
          "    --dimensionality 3072 --gemini-api-backend google-cloud --gemini-project-id "
          "my-project \\\n"
          "    --cred-gcp --cred-gcp-scope https://www.googleapis.com/auth/cloud-platform \\\n"
          "    --cred-gcp-quota my-billing-project\n"
          "\n"
          "  # Embedder for another user (requires admin permissions)\n"
          "  velmora embedder create --display-name shared --provider-type OPENAI \\\n"
          "    --endpoint-url https://api.openai.com/v1 --model-identifier text-embedding-3-small "
          "\\\n"
          "    --dimensionality 1536 --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d",
      .calls = {.services = {"EmbedderService"}},
  });
  // Keep stores the options with the command, so the flag bindings and the run lambda can refer to
  // them after this function returns. A local variable would be gone by then.
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  shared::AddClientIDFlag(f, o.id, "embedder");
  shared::AddDescribeFlags(f, o.describe,
                           {.display_name = "Display name of the embedder (required)",
                            .description = "Description of the embedder",
                            .labels = shared::kCreateLabelsText});
  shared::AddEndpointFlags(f, o.endpoint,
                           shared::ModelCreateEndpointTexts(
                               "Model identifier (e.g., text-embedding-3-small) (required)",
                               "Optional version information", "Optional monitoring endpoint"));
  // The help takes its names from the shared provider list and so follows changes to it. The flag
  // itself accepts any string; parseProviderType judges it in runCreate.
  f.StringVar(&o.providerType, "provider-type", "", "",
              fmt::format("Provider type ({}) (required)", shared::embedderProviderNamesCSV()));
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "DashScope API dialect for DashScope resources only (EMBEDDING_NATIVE_TEXT, "
              "EMBEDDING_NATIVE_CONTENTS, or OPENAI_COMPATIBLE)");
  o.gemini.addFlags(*cmd, false);
  f.Int32Var(&o.dimensionality, "dimensionality", "", 0, "Output vector dimensions (required)");
  // The default is "" and not "DENSE"; parseDistributionType turns the empty text into DENSE.
  f.StringVar(&o.distributionType, "distribution-type", "", "",
              "Embedding distribution type (DENSE, SPARSE) - defaults to DENSE");
  f.Int32Var(&o.maxSequenceLength, "max-sequence-length", "", 0, "Maximum input sequence length");
  f.StringSliceVar(&o.modalities, "modality", "", {},
                   "Supported modalities (TEXT, IMAGE, AUDIO, VIDEO)");
  f.StringVar(&o.owner, "owner", "", "", "Owner ID for the embedder (requires admin permissions)");
  o.creds.AddFlags(*cmd);
  // These names must match flags registered above, so the loop has to come after them. It enforces
  // presence only: --dimensionality 0 gets past it and is rejected in runCreate.
  for (const char* r :
       {"display-name", "provider-type", "model-identifier", "endpoint-url", "dimensionality"}) {
    cmd->MustMarkFlagRequired(r);
  }
  // Belongs after the dialect flag has been added, since it attaches completion to that flag.
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindEmbedder);
  // Capturing by reference matters: the flags are parsed after this line, and a copy of o taken
  // here would hold only the defaults.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

}  // namespace velmora::commands::embedder
