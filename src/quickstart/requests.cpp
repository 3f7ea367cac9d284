/*
 * Builds create requests from specs and reads server records back into the same vocabulary.
 * Writing is strict: enum names are resolved to numbers first, and an unknown one ends the build
 * with an error before a request is returned. Reading is lenient about enums, keeping an unknown
 * number as digits, but strict about IDs, which must convert to UUID text. The three model kinds
 * share ModelFields and setModelFields, while spaces take their own path. Optional wire fields
 * correspond to zero or empty values in a Spec or Resource, in both directions.
 */
#include "quickstart/requests.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/repeated_field.h>
#include <nlohmann/json.hpp>

#include "api/registry.h"
#include "base/text.h"
#include "base/uuid.h"
#include "quickstart/run.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/credentials.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/space.pb.h"

namespace velmora::quickstart {

namespace {

// The enum value named prefix + name; nullopt when the name is unknown or
// names the UNSPECIFIED value.
template <typename E>
std::optional<int32_t> enumValue(std::string_view prefix, std::string_view name) {
  // TEXT with the prefix MODALITY_ is looked up as MODALITY_TEXT. Refusing the value 0 as well
  // keeps a spec from sending an unspecified choice as if it were a real one.
  const auto& table = api::EnumTableOf<E>().value;
  auto it = table.find(std::string(prefix) + std::string(name));
  if (it == table.end() || it->second == 0) return std::nullopt;
  return it->second;
}

// The name of a value without the prefix (the whole name when it does not
// begin with it); a number without a name in decimal digits.
template <typename E>
std::string enumName(std::string_view prefix, int32_t value) {
  // The reverse of enumValue, but it does not fail: MODALITY_TEXT becomes TEXT, and a number this
  // build has no name for passes through as digits, so a record from a newer server can still be
  // read.
  std::string name = api::EnumString(google::protobuf::GetEnumDescriptor<E>(), value);
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

// Each prefix must match the value names of its enum exactly, since enumValue builds the lookup
// key from it. LLM providers have an enum of their own, hence two provider prefixes.
constexpr std::string_view kProviderPrefix = "PROVIDER_TYPE_";
constexpr std::string_view kLLMProviderPrefix = "LLM_PROVIDER_TYPE_";
constexpr std::string_view kDistributionPrefix = "DISTRIBUTION_TYPE_";
constexpr std::string_view kModalityPrefix = "MODALITY_";
constexpr std::string_view kDialectPrefix = "DASHSCOPE_API_DIALECT_";
constexpr std::string_view kGeminiPrefix = "GEMINI_API_BACKEND_";

// The kind and the matching api_key part are set together. The message holds the key itself, so
// printing a finished model request would print the key too.
v1::EndpointAuthentication apiKeyCredentials(std::string_view key) {
  v1::EndpointAuthentication auth;
  auth.set_kind(v1::CREDENTIAL_KIND_API_KEY);
  auth.mutable_api_key()->set_inline_secret(std::string(key));
  return auth;
}

// A template because the request types come with their own map type. Entries with the same key are
// overwritten and others are kept.
template <typename Map>
void copyLabels(const LabelMap& labels, Map* out) {
  for (const auto& [k, v] : labels) (*out)[k] = v;
}

// Protobuf maps have no fixed iteration order; copying into the sorted LabelMap gives the labels a
// stable one.
template <typename Map>
LabelMap labelsOf(const Map& labels) {
  LabelMap out;
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

// The model fields shared by the three model requests.
struct ModelFields {
  // Numbers that enumValue has already resolved, so setModelFields can cast them without a failure
  // path.
  std::vector<int32_t> modalities;
  // Unset when the spec names no dialect, and then the request field is left unset as well.
  std::optional<int32_t> dialect;
  v1::EndpointAuthentication credentials;
};

// The generated request classes have no common base with these setters, so a template relies on
// their equal method names. A field added here must exist under the same name in the embedder, LLM
// and reranker requests.
template <typename Req>
void setModelFields(Req& req, const Spec& spec, const ModelFields& m) {
  req.set_display_name(spec.Name);
  req.set_description(spec.Description);
  req.set_endpoint_url(spec.Endpoint);
  req.set_api_path(spec.APIPath);
  req.set_model_identifier(spec.Model);
  for (int32_t v : m.modalities) req.add_supported_modalities(static_cast<v1::Modality>(v));
  *req.mutable_credentials() = m.credentials;
  copyLabels(spec.Labels, req.mutable_labels());
  if (m.dialect) req.set_dashscope_api_dialect(static_cast<v1::DashScopeApiDialect>(*m.dialect));
}

Result<CreateRequest> buildSpaceRequest(const std::string& idBytes, const Spec& spec) {
  auto embedder = base::uuidStringToBytes(spec.EmbedderID);
  if (!embedder) return WrapErr("invalid space embedder ID", embedder.error());
  // Checked before the casts to unsigned below: an overlap of -1 would otherwise turn into
  // 4294967295.
  if (spec.ChunkSize <= 0 || spec.ChunkOverlap < 0) {
    return Fail("invalid quickstart chunking configuration");
  }
  v1::CreateSpaceRequest req;
  req.set_space_id(idBytes);
  req.set_name(spec.Name);
  copyLabels(spec.Labels, req.mutable_labels());
  // The space gets exactly one embedder, so quickstartSpaceResource can fill the single EmbedderID
  // when it reads such a space back.
  auto* se = req.add_space_embedders();
  se->set_embedder_id(*embedder);
  se->set_default_retrieval_weight(1.0);
  auto* rec = req.mutable_default_chunking_config()->mutable_recursive();
  rec->set_chunk_size(static_cast<uint32_t>(spec.ChunkSize));
  rec->set_chunk_overlap(static_cast<uint32_t>(spec.ChunkOverlap));
  rec->set_keep_strategy(v1::ChunkingConfig::KEEP_END);
  rec->set_length_measurement(v1::ChunkingConfig::CHARACTER_COUNT);
  return CreateRequest(std::move(req));
}

// Converts the raw ID bytes of a record to UUID text; what names the record in the error, as in
// "invalid reranker in server response".
Result<std::string> recordID(const std::string& bytes, std::string_view what) {
  auto text = base::uuidBytesToString(bytes);
  if (!text) return WrapErr(fmt::format("invalid {} in server response", what), text.error());
  return text;
}

}  // namespace

std::vector<std::string> quickstartModalities(const google::protobuf::RepeatedField<int>& values) {
  std::vector<std::string> out;
  for (int v : values) out.push_back(enumName<v1::Modality>(kModalityPrefix, v));
  return out;
}

std::string quickstartDialect(int32_t value) {
  // Tested first because enumName would return text for 0 too, where a Spec or Resource leaves the
  // dialect empty.
  if (value == 0) return "";
  return enumName<v1::DashScopeApiDialect>(kDialectPrefix, value);
}

// Resolves everything that can fail before the request that needs it is filled, with the first
// problem deciding the error. The ID comes first because every kind needs it, and spaces branch
// off before the model-only fields are looked at.
Result<CreateRequest> buildQuickstartCreateRequest(std::string_view id, std::string_view key,
                                                   const Spec& spec) {
  auto parsed = base::parseOptionalID(id, spec.Kind);
  if (!parsed) return Fail(parsed.error());
  // Two layers are checked: the outer result fails on an ID that cannot be parsed, the inner
  // optional is empty when none was given. The ID has to be chosen by the caller, since none is
  // made up here.
  if (!*parsed) return Fail("quickstart requires a recorded resource ID before creation");
  const std::string& idBytes = **parsed;

  // A space carries no credentials, so the key is not used on this path.
  if (spec.Kind == kKindSpace) return buildSpaceRequest(idBytes, spec);

  ModelFields m;
  for (const std::string& name : spec.Modalities) {
    auto v = enumValue<v1::Modality>(kModalityPrefix, name);
    if (!v) return Failf("unsupported modality {}", base::Quote(name));
    m.modalities.push_back(*v);
  }
  if (!spec.DashscopeDialect.empty()) {
    m.dialect = enumValue<v1::DashScopeApiDialect>(kDialectPrefix, spec.DashscopeDialect);
    if (!m.dialect) {
      return Failf("unsupported DashScope dialect {}", base::Quote(spec.DashscopeDialect));
    }
  }
  m.credentials = apiKeyCredentials(key);

  // LLMs are handled before the provider lookup below because their provider names belong to a
  // different enum; a name known only there would be refused by the other table.
  if (spec.Kind == kKindLLM) {
    auto provider = enumValue<v1::LLMProviderType>(kLLMProviderPrefix, spec.Provider);
    if (!provider) return Failf("unsupported LLM provider {}", base::Quote(spec.Provider));
    v1::CreateLLMRequest req;
    req.set_llm_id(idBytes);
    req.set_provider_type(static_cast<v1::LLMProviderType>(*provider));
    setModelFields(req, spec, m);
    // Zero in a Spec means that no limit is given, so the field stays unset instead of sending a
    // limit of 0. quickstartLLMResource maps a missing limit back to 0.
    if (spec.MaxContextLength != 0) req.set_max_context_length(spec.MaxContextLength);
    return CreateRequest(std::move(req));
  }

  // Shared by embedders and rerankers. It also runs for an unknown kind, so such a spec reports an
  // unsupported provider first and reaches the kind error at the end only with a valid provider.
  auto provider = enumValue<v1::ProviderType>(kProviderPrefix, spec.Provider);
  if (!provider) return Failf("unsupported provider {}", base::Quote(spec.Provider));
  if (spec.Kind == kKindEmbedder) {
    auto distribution = enumValue<v1::DistributionType>(kDistributionPrefix, spec.Distribution);
    if (!distribution) {
      return Failf("unsupported embedding distribution {}", base::Quote(spec.Distribution));
    }
    v1::CreateEmbedderRequest req;
    req.set_embedder_id(idBytes);
    req.set_provider_type(static_cast<v1::ProviderType>(*provider));
    setModelFields(req, spec, m);
    req.set_dimensionality(spec.Dimensions);
    req.set_distribution_type(static_cast<v1::DistributionType>(*distribution));
    if (spec.MaxSequenceLength != 0) req.set_max_sequence_length(spec.MaxSequenceLength);
    // Project and location are sent only along with a backend; without one, both are ignored.
    if (!spec.GeminiBackend.empty()) {
      auto backend = enumValue<v1::GeminiApiBackend>(kGeminiPrefix, spec.GeminiBackend);
      if (!backend) return Failf("unsupported Gemini backend {}", base::Quote(spec.GeminiBackend));
      auto* g = req.mutable_gemini_endpoint_config();
      g->set_backend(static_cast<v1::GeminiApiBackend>(*backend));
      g->set_project_id(spec.GeminiProject);
      g->set_location(spec.GeminiLocation);
    }
    return CreateRequest(std::move(req));
  }
  if (spec.Kind == kKindReranker) {
    v1::CreateRerankerRequest req;
    req.set_reranker_id(idBytes);
    req.set_provider_type(static_cast<v1::ProviderType>(*provider));
    setModelFields(req, spec, m);
    return CreateRequest(std::move(req));
  }
  return Failf("unsupported quickstart resource kind {}", base::Quote(spec.Kind));
}

Result<Resource> quickstartEmbedderResource(const v1::Embedder* e) {
  // A null pointer means the response held no record; it becomes an error with the same wording as
  // a bad ID.
  if (e == nullptr) return WrapErr("invalid embedder in server response", Error("no record"));
  auto id = recordID(e->embedder_id(), "embedder");
  if (!id) return Fail(id.error());
  Resource r;
  r.ID = *id;
  r.Kind = kKindEmbedder;
  r.Name = e->display_name();
  r.Description = e->description();
  r.Provider = enumName<v1::ProviderType>(kProviderPrefix, e->provider_type());
  r.Endpoint = e->endpoint_url();
  r.APIPath = e->api_path();
  r.Model = e->model_identifier();
  r.Dimensions = e->dimensionality();
  r.Distribution = enumName<v1::DistributionType>(kDistributionPrefix, e->distribution_type());
  // Asks for presence first, so that an absent limit becomes the 0 that specs use for "not given".
  r.MaxSequenceLength = e->has_max_sequence_length() ? e->max_sequence_length() : 0;
  r.Modalities = quickstartModalities(e->supported_modalities());
  r.DashscopeDialect =
      e->has_dashscope_api_dialect() ? quickstartDialect(e->dashscope_api_dialect()) : "";
  r.Labels = labelsOf(e->labels());
  // A Gemini record without endpoint settings is read as DEVELOPER, the backend GetRecipe writes,
  // so both forms give the same Resource. Other providers leave the three Gemini fields alone.
  if (r.Provider == "GEMINI") {
    r.GeminiBackend = "DEVELOPER";
    if (e->has_gemini_endpoint_config()) {
      const auto& g = e->gemini_endpoint_config();
      r.GeminiBackend = enumName<v1::GeminiApiBackend>(kGeminiPrefix, g.backend());
      r.GeminiProject = g.project_id();
      r.GeminiLocation = g.location();
    }
  }
  return r;
}

// Follows the embedder conversion, but takes the provider name from the LLM enum and has a context
// limit in place of sequence length, dimensions and distribution.
Result<Resource> quickstartLLMResource(const v1::LLM* l) {
  if (l == nullptr) return WrapErr("invalid LLM in server response", Error("no record"));
  auto id = recordID(l->llm_id(), "LLM");
  if (!id) return Fail(id.error());
  Resource r;
  r.ID = *id;
  r.Kind = kKindLLM;
  r.Name = l->display_name();
  r.Description = l->description();
  r.Provider = enumName<v1::LLMProviderType>(kLLMProviderPrefix, l->provider_type());
  r.Endpoint = l->endpoint_url();
  r.APIPath = l->api_path();
  r.Model = l->model_identifier();
  r.MaxContextLength = l->has_max_context_length() ? l->max_context_length() : 0;
  r.Modalities = quickstartModalities(l->supported_modalities());
  r.DashscopeDialect =
      l->has_dashscope_api_dialect() ? quickstartDialect(l->dashscope_api_dialect()) : "";
  r.Labels = labelsOf(l->labels());
  return r;
}

// Rerankers have no size or limit fields to carry over, so those members of the Resource keep
// their defaults.
Result<Resource> quickstartRerankerResource(const v1::Reranker* k) {
  if (k == nullptr) return WrapErr("invalid reranker in server response", Error("no record"));
  auto id = recordID(k->reranker_id(), "reranker");
  if (!id) return Fail(id.error());
  Resource r;
  r.ID = *id;
  r.Kind = kKindReranker;
  r.Name = k->display_name();
  r.Description = k->description();
  r.Provider = enumName<v1::ProviderType>(kProviderPrefix, k->provider_type());
  r.Endpoint = k->endpoint_url();
  r.APIPath = k->api_path();
  r.Model = k->model_identifier();
  r.Modalities = quickstartModalities(k->supported_modalities());
  r.DashscopeDialect =
      k->has_dashscope_api_dialect() ? quickstartDialect(k->dashscope_api_dialect()) : "";
  r.Labels = labelsOf(k->labels());
  return r;
}

Result<Resource> quickstartSpaceResource(const v1::Space* s) {
  if (s == nullptr) return WrapErr("invalid space in server response", Error("no record"));
  auto id = recordID(s->space_id(), "space");
  if (!id) return Fail(id.error());
  Resource r;
  r.ID = *id;
  r.Kind = kKindSpace;
  r.Name = s->name();
  r.Labels = labelsOf(s->labels());
  for (const auto& se : s->space_embedders()) {
    auto eid = base::uuidBytesToString(se.embedder_id());
    // One unreadable embedder ID fails the whole space instead of being dropped, since a shortened
    // list could make a space with two embedders look as if it had one.
    if (!eid) return WrapErr("invalid space embedder in server response", eid.error());
    r.EmbedderIDs.push_back(*eid);
  }
  // Set only when the choice is unambiguous. With none or several embedders it keeps its default,
  // and EmbedderIDs holds the full list.
  if (r.EmbedderIDs.size() == 1) r.EmbedderID = r.EmbedderIDs.front();
  // Sizes are read only from recursive chunking; a space with another chunking setup keeps the
  // default values.
  if (s->has_default_chunking_config() && s->default_chunking_config().has_recursive()) {
    const auto& rec = s->default_chunking_config().recursive();
    r.ChunkSize = static_cast<int32_t>(rec.chunk_size());
    r.ChunkOverlap = static_cast<int32_t>(rec.chunk_overlap());
  }
  return r;
}

}  // namespace velmora::quickstart
