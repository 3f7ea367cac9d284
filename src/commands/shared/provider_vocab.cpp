/*
 * Turns the flag text for providers, modalities, DashScope dialects and Gemini endpoints into
 * protobuf values, or into an error that says what was wrong. Static tables hold the providers and
 * the DashScope routes, and parsing, listings and completion read them, so a new row takes effect
 * in each. The request setters first ask whether a flag was given, then parse it, and only then
 * touch the request. Those for create also compare against the provider type already on the
 * request, so that field must be filled before they run.
 */
#include "commands/shared/provider_vocab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "api/enums.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/reranker.pb.h"

namespace velmora::commands::shared {
namespace {

// Dropped when a dialect is shown or typed and put back for the lookup by name, so it must match
// the start of the enum's value names exactly.
constexpr std::string_view kDialectPrefix = "DASHSCOPE_API_DIALECT_";

using Completer = std::function<std::vector<std::string>(std::string_view typed)>;

// Attaches a value completion to one flag of cmd.
Status attachCompletion(cli::Command& cmd, std::string_view flag, Completer fn) {
  // The command's own flags are searched before its persistent ones. The flag must be defined by
  // now, since a miss is an error and the callers here abort on it.
  cli::Flag* f = cmd.Flags().Lookup(flag);
  if (f == nullptr) f = cmd.PersistentFlags().Lookup(flag);
  if (f == nullptr) return Fail("flag does not exist");
  // The completer is moved into the closure because the flag keeps it after this call has
  // returned.
  f->complete = [fn = std::move(fn)](std::string_view typed) {
    return cli::FlagCompletion{fn(typed), true};
  };
  return Ok();
}

}  // namespace

void failCompletionRegistration(std::string_view flag, const Error& why) {
  std::fprintf(
      stderr, "%s\n",
      fmt::format("failed to register completion for flag {}: {}", base::Quote(flag), why.message())
          .c_str());
  std::abort();
}

// ---- providers ----------------------------------------------------------------------

const std::vector<embedderProviderDefinition>& embedderProviderCatalog() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. A row added here is accepted by parseProviderType and named in its error message as
  // well.
  static const std::vector<embedderProviderDefinition> catalog = {
      {"OPENAI", v1::PROVIDER_TYPE_OPENAI}, {"VLLM", v1::PROVIDER_TYPE_VLLM},
      {"TEI", v1::PROVIDER_TYPE_TEI},       {"LLAMA_CPP", v1::PROVIDER_TYPE_LLAMA_CPP},
      {"VOYAGE", v1::PROVIDER_TYPE_VOYAGE}, {"COHERE", v1::PROVIDER_TYPE_COHERE},
      {"JINA", v1::PROVIDER_TYPE_JINA},     {"DASHSCOPE", v1::PROVIDER_TYPE_DASHSCOPE},
      {"GEMINI", v1::PROVIDER_TYPE_GEMINI},
  };
  return catalog;
}

std::string embedderProviderNamesCSV() {
  std::vector<std::string> names;
  for (const auto& d : embedderProviderCatalog()) names.emplace_back(d.name);
  return base::Join(names, ", ");
}

Result<v1::ProviderType> parseProviderType(std::string_view raw) {
  // " vllm " becomes "VLLM" and matches, while the error below shows the text as it was typed.
  const std::string name = base::ToUpper(base::TrimSpace(raw));
  for (const auto& d : embedderProviderCatalog()) {
    if (d.name == name) return d.value;
  }
  return Failf("invalid provider type: {} (should be one of: {})", raw, embedderProviderNamesCSV());
}

// ---- modalities -----------------------------------------------------------------------

Result<std::vector<v1::Modality>> parseModalities(const std::vector<std::string>& values) {
  std::vector<v1::Modality> out;
  for (const auto& v : values) {
    const std::string up = base::ToUpper(v);
    if (up == "TEXT") {
      out.push_back(v1::MODALITY_TEXT);
    } else if (up == "IMAGE") {
      out.push_back(v1::MODALITY_IMAGE);
    } else if (up == "AUDIO") {
      out.push_back(v1::MODALITY_AUDIO);
    } else if (up == "VIDEO") {
      out.push_back(v1::MODALITY_VIDEO);
    } else {
      // The first unknown value ends the parse, so "text" followed by "pdf" gives an error about
      // pdf and no partial list. An empty input gives an empty list.
      return Failf("invalid modality: {} (should be one of: TEXT, IMAGE, AUDIO, VIDEO)", v);
    }
  }
  return out;
}

Result<changedModalities> parseChangedModalitiesFlag(cli::Command& cmd, std::string_view flag,
                                                     const std::vector<std::string>& values) {
  // With given left false, a caller can tell an absent flag from one that was given but produced
  // an empty list.
  if (!cmd.Changed(flag)) return changedModalities{};
  auto parsed = parseModalities(values);
  if (!parsed) return std::unexpected(parsed.error());
  return changedModalities{std::move(*parsed), true};
}

// ---- DashScope ---------------------------------------------------------------------------

const std::vector<dashScopeRoute>& dashScopeRoutes() {
  // A row's presence makes its dialect valid for its kind: OPENAI_COMPATIBLE is listed for
  // embedders and LLMs, so a reranker refuses it. A kind and dialect may have several paths, as
  // RERANK_COMPATIBLE_FLAT does, with one of them marked canonical; completion offers dialects
  // from canonical rows only.
  static const std::vector<dashScopeRoute> routes = {
      {kKindEmbedder, v1::DASHSCOPE_API_DIALECT_EMBEDDING_NATIVE_TEXT,
       "/api/v1/services/embeddings/text-embedding/text-embedding", true},
      {kKindEmbedder, v1::DASHSCOPE_API_DIALECT_EMBEDDING_NATIVE_CONTENTS,
       "/api/v1/services/embeddings/multimodal-embedding/multimodal-embedding", true},
      {kKindEmbedder, v1::DASHSCOPE_API_DIALECT_OPENAI_COMPATIBLE, "/compatible-mode/v1/embeddings",
       true},
      {kKindLLM, v1::DASHSCOPE_API_DIALECT_OPENAI_COMPATIBLE,
       "/compatible-mode/v1/chat/completions", true},
      {kKindLLM, v1::DASHSCOPE_API_DIALECT_LLM_NATIVE_TEXT,
       "/api/v1/services/aigc/text-generation/generation", true},
      {kKindLLM, v1::DASHSCOPE_API_DIALECT_LLM_NATIVE_MULTIMODAL,
       "/api/v1/services/aigc/multimodal-generation/generation", true},
      {kKindReranker, v1::DASHSCOPE_API_DIALECT_RERANK_NATIVE_NESTED,
       "/api/v1/services/rerank/text-rerank/text-rerank", true},
      {kKindReranker, v1::DASHSCOPE_API_DIALECT_RERANK_COMPATIBLE_FLAT,
       "/compatible-api/v1/reranks", true},
      {kKindReranker, v1::DASHSCOPE_API_DIALECT_RERANK_COMPATIBLE_FLAT,
       "/compatible-mode/v1/reranks", false},
  };
  return routes;
}

std::string dashScopeDialectName(int dialect) {
  const auto& names = api::DashScopeApiDialect_name();
  auto it = names.find(dialect);
  if (it == names.end()) return std::to_string(dialect);
  std::string_view n = it->second;
  if (n.starts_with(kDialectPrefix)) n.remove_prefix(kDialectPrefix.size());
  return std::string(n);
}

Result<v1::DashScopeApiDialect> parseDashScopeAPIDialect(doctorKind kind, std::string_view raw) {
  std::string name = base::ToUpper(base::TrimSpace(raw));
  // Short and full names are both accepted: "llm_native_text" and
  // "DASHSCOPE_API_DIALECT_LLM_NATIVE_TEXT" each leave "LLM_NATIVE_TEXT".
  if (std::string_view(name).starts_with(kDialectPrefix)) name.erase(0, kDialectPrefix.size());
  // Tested after the prefix is removed, so the bare prefix counts as no value, just like blank
  // text.
  if (name.empty()) return Failf("{} requires a value", kDashScopeDialectFlag);
  const auto& values = api::DashScopeApiDialect_value();
  // Looking through the whole enum first separates a name that does not exist from a dialect that
  // belongs to another kind, which fails further down with its own message.
  auto it = values.find(std::string(kDialectPrefix) + name);
  if (it == values.end()) return Failf("invalid DashScope API dialect {}", base::Quote(raw));
  const auto dialect = static_cast<v1::DashScopeApiDialect>(it->second);
  // UNSPECIFIED is a real enum name and so passes the lookup; it is refused here, before the route
  // check, to get a clearer message.
  if (dialect == v1::DASHSCOPE_API_DIALECT_UNSPECIFIED) {
    return Fail("DashScope API dialect UNSPECIFIED is not valid on writes");
  }
  for (const auto& r : dashScopeRoutes()) {
    // Canonical is not consulted: any row with this kind and dialect is enough.
    if (r.Kind == kind && r.Dialect == dialect) return dialect;
  }
  return Failf("DashScope API dialect {} is not valid for {} resources", name, kind);
}

Result<std::optional<v1::DashScopeApiDialect>> changedDashScopeAPIDialect(cli::Command& cmd,
                                                                          doctorKind kind,
                                                                          std::string_view raw) {
  // The test is whether the flag was given, not whether raw is empty. An explicit empty value
  // therefore goes on to the parser and is refused, while an absent flag yields no dialect.
  if (!cmd.Changed(kDashScopeDialectFlag)) return std::optional<v1::DashScopeApiDialect>();
  auto d = parseDashScopeAPIDialect(kind, raw);
  if (!d) return std::unexpected(d.error());
  return std::optional<v1::DashScopeApiDialect>(*d);
}

Result<std::optional<v1::DashScopeApiDialect>> createDashScopeAPIDialect(cli::Command& cmd,
                                                                         doctorKind kind,
                                                                         std::string_view raw,
                                                                         bool providerIsDashScope) {
  auto d = changedDashScopeAPIDialect(cmd, kind, raw);
  if (!d) return d;
  // The parse has already run, so a misspelt dialect is reported first even for another provider.
  // Without the flag the provider does not matter.
  if (*d && !providerIsDashScope) {
    return Failf("--{} is valid only with --provider-type DASHSCOPE", kDashScopeDialectFlag);
  }
  return d;
}

namespace {

// Unwraps two layers: a failed Result is passed on, and an empty optional leaves the request's
// field unset instead of writing a default into it.
template <typename Req>
Status putDialect(Result<std::optional<v1::DashScopeApiDialect>> d, Req& req) {
  if (!d) return std::unexpected(d.error());
  if (*d) req.set_dashscope_api_dialect(**d);
  return Ok();
}

}  // namespace

Status setCreateEmbedderDashScopeAPIDialect(cli::Command& cmd, v1::CreateEmbedderRequest& req,
                                            std::string_view raw) {
  // The provider type is read from req at this moment; if it is not yet set, a given dialect is
  // refused as belonging to another provider.
  return putDialect(createDashScopeAPIDialect(cmd, kKindEmbedder, raw,
                                              req.provider_type() == v1::PROVIDER_TYPE_DASHSCOPE),
                    req);
}
Status setUpdateEmbedderDashScopeAPIDialect(cli::Command& cmd, v1::UpdateEmbedderRequest& req,
                                            std::string_view raw) {
  // No provider is compared on an update: the dialect is checked only against the kind of
  // resource.
  return putDialect(changedDashScopeAPIDialect(cmd, kKindEmbedder, raw), req);
}
Status setCreateRerankerDashScopeAPIDialect(cli::Command& cmd, v1::CreateRerankerRequest& req,
                                            std::string_view raw) {
  return putDialect(createDashScopeAPIDialect(cmd, kKindReranker, raw,
                                              req.provider_type() == v1::PROVIDER_TYPE_DASHSCOPE),
                    req);
}
Status setUpdateRerankerDashScopeAPIDialect(cli::Command& cmd, v1::UpdateRerankerRequest& req,
                                            std::string_view raw) {
  return putDialect(changedDashScopeAPIDialect(cmd, kKindReranker, raw), req);
}
Status setCreateLLMDashScopeAPIDialect(cli::Command& cmd, v1::CreateLLMRequest& req,
                                       std::string_view raw) {
  // LLM requests have a provider enum of their own, so the comparison uses
  // LLM_PROVIDER_TYPE_DASHSCOPE, not the constant of the embedder and reranker setters.
  return putDialect(createDashScopeAPIDialect(
                        cmd, kKindLLM, raw, req.provider_type() == v1::LLM_PROVIDER_TYPE_DASHSCOPE),
                    req);
}
Status setUpdateLLMDashScopeAPIDialect(cli::Command& cmd, v1::UpdateLLMRequest& req,
                                       std::string_view raw) {
  return putDialect(changedDashScopeAPIDialect(cmd, kKindLLM, raw), req);
}

std::vector<std::string> dashScopeAPIDialectCompletions(doctorKind kind, std::string_view typed) {
  // Normalised the same way as in parseDashScopeAPIDialect, so text the parser would take also
  // completes. For a reranker, "rer" offers RERANK_NATIVE_NESTED and RERANK_COMPATIBLE_FLAT, in
  // table order; empty text offers each canonical dialect of the kind.
  std::string prefix = base::ToUpper(base::TrimSpace(typed));
  if (std::string_view(prefix).starts_with(kDialectPrefix)) {
    prefix.erase(0, kDialectPrefix.size());
  }
  std::vector<std::string> out;
  std::vector<v1::DashScopeApiDialect> seen;
  for (const auto& r : dashScopeRoutes()) {
    if (r.Kind != kind || !r.Canonical) continue;
    // Keeps a dialect from being offered twice should a kind have two canonical rows for it.
    if (std::find(seen.begin(), seen.end(), r.Dialect) != seen.end()) continue;
    seen.push_back(r.Dialect);
    std::string name = dashScopeDialectName(r.Dialect);
    if (std::string_view(name).starts_with(prefix)) out.push_back(std::move(name));
  }
  return out;
}

void registerDashScopeAPIDialectCompletion(cli::Command& cmd, doctorKind kind) {
  // kind is only a view, so the closure, which lives on with the flag, takes its own copy of the
  // text.
  std::string k(kind);
  auto st = attachCompletion(cmd, kDashScopeDialectFlag, [k](std::string_view typed) {
    return dashScopeAPIDialectCompletions(k, typed);
  });
  if (!st) failCompletionRegistration(kDashScopeDialectFlag, st.error());
}

// ---- Gemini ------------------------------------------------------------------------------

namespace {

constexpr const char* kGeminiBackendFlag = "gemini-api-backend";
constexpr const char* kGeminiProjectFlag = "gemini-project-id";
constexpr const char* kGeminiLocationFlag = "gemini-location";

}  // namespace

std::vector<std::string> geminiAPIBackendCompletions(std::string_view typed) {
  // Lower-cased to match the names below; empty text is a prefix of both, so both are offered.
  const std::string prefix = base::ToLower(base::TrimSpace(typed));
  std::vector<std::string> out;
  for (const char* name : {"developer", "google-cloud"}) {
    if (std::string_view(name).starts_with(prefix)) out.emplace_back(name);
  }
  return out;
}

void geminiEndpointFlagValues::addFlags(cli::Command& cmd, bool update) {
  addFlags(cmd, update ? GeminiFlagUse::kUpdate : GeminiFlagUse::kCreate);
}

void geminiEndpointFlagValues::addFlags(cli::Command& cmd, GeminiFlagUse use) {
  struct Help {
    const char* backend;
    const char* project;
    const char* location;
  };
  constexpr const char* kResourceProject =
      "Google Cloud resource project; requires --gemini-api-backend google-cloud";
  constexpr const char* kResourceLocation =
      "Google Cloud location; requires --gemini-api-backend google-cloud; omitted defaults to "
      "global";
  // Each case must fill all three texts, because they start as null pointers and are handed to the
  // flags below. A new GeminiFlagUse needs its own case.
  Help help{};
  switch (use) {
    case GeminiFlagUse::kCreate:
      help = {
          "Gemini API backend for Gemini resources only (developer or google-cloud); "
          "omitted uses the server default developer",
          kResourceProject, kResourceLocation};
      break;
    case GeminiFlagUse::kUpdate:
      help = {
          "Atomically replace Gemini endpoint routing (developer or google-cloud); requires "
          "the target to be a Gemini embedder",
          kResourceProject, kResourceLocation};
      break;
    case GeminiFlagUse::kDoctor:
      help = {
          "Gemini backend override for custom or ambiguous endpoints (developer or "
          "google-cloud)",
          "Google Cloud resource project to include in a Gemini create suggestion",
          "Google Cloud location to include in a Gemini create suggestion (global, us, or "
          "eu)"};
      break;
  }
  // The flags write into this object's members, so it must stay alive and in place until the
  // command has parsed its arguments and read them.
  cmd.Flags().StringVar(&apiBackend, kGeminiBackendFlag, "", "", help.backend);
  cmd.Flags().StringVar(&projectID, kGeminiProjectFlag, "", "", help.project);
  cmd.Flags().StringVar(&location, kGeminiLocationFlag, "", "", help.location);
  // The doctor's flags are complete at this point, as it offers no completion.
  if (use == GeminiFlagUse::kDoctor) return;
  auto st = attachCompletion(cmd, kGeminiBackendFlag, geminiAPIBackendCompletions);
  if (!st) failCompletionRegistration(kGeminiBackendFlag, st.error());
}

bool geminiEndpointFlagValues::anyChanged(cli::Command& cmd) const {
  // Asks the command rather than the strings, so a flag given with an empty value still counts and
  // is judged by build.
  return cmd.Changed(kGeminiBackendFlag) || cmd.Changed(kGeminiProjectFlag) ||
         cmd.Changed(kGeminiLocationFlag);
}

Result<std::optional<v1::GeminiEndpointConfig>> geminiEndpointFlagValues::build(
    cli::Command& cmd) const {
  using Out = std::optional<v1::GeminiEndpointConfig>;
  if (!anyChanged(cmd)) return Out();
  // A project or location alone does not imply google-cloud: the backend has to be named
  // explicitly, even though leaving out all three flags is fine.
  if (!cmd.Changed(kGeminiBackendFlag)) {
    return Failf("--{} is required when --{} or --{} is specified", kGeminiBackendFlag,
                 kGeminiProjectFlag, kGeminiLocationFlag);
  }
  const std::string backend = base::ToLower(base::TrimSpace(apiBackend));
  v1::GeminiEndpointConfig cfg;
  if (backend == "developer") {
    for (const char* f : {kGeminiProjectFlag, kGeminiLocationFlag}) {
      // Refused merely for being given, whatever the value, so "developer" with an empty
      // --gemini-location also fails. A developer config thus carries the backend alone.
      if (cmd.Changed(f))
        return Failf("--{} is valid only with --{} google-cloud", f, kGeminiBackendFlag);
    }
    cfg.set_backend(v1::GEMINI_API_BACKEND_DEVELOPER);
    return Out(std::move(cfg));
  }
  if (backend != "google-cloud") {
    return Failf("--{} must be one of: developer, google-cloud", kGeminiBackendFlag);
  }
  // A missing project and a blank one are told apart, each with its own message; "  " passes this
  // test and fails the next.
  if (!cmd.Changed(kGeminiProjectFlag)) {
    return Failf("--{} is required with --{} google-cloud", kGeminiProjectFlag, kGeminiBackendFlag);
  }
  std::string_view project = base::TrimSpace(projectID);
  if (project.empty()) return Failf("--{} must not be empty", kGeminiProjectFlag);
  cfg.set_backend(v1::GEMINI_API_BACKEND_GOOGLE_CLOUD);
  cfg.set_project_id(std::string(project));
  // Without the flag the location stays unset in the config, and no default is filled in here.
  // Given but blank, it is an error rather than a request for the default.
  if (cmd.Changed(kGeminiLocationFlag)) {
    std::string_view loc = base::TrimSpace(location);
    if (loc.empty()) {
      return Failf("--{} must not be empty when specified; omit it to use global",
                   kGeminiLocationFlag);
    }
    cfg.set_location(std::string(loc));
  }
  return Out(std::move(cfg));
}

Status geminiEndpointFlagValues::setCreate(cli::Command& cmd,
                                           v1::CreateEmbedderRequest& req) const {
  // Checked before build, so a wrong provider is reported ahead of any fault in the values. The
  // provider type must already be on req, or given Gemini flags are refused.
  if (anyChanged(cmd) && req.provider_type() != v1::PROVIDER_TYPE_GEMINI) {
    return Failf("--{}, --{}, and --{} are valid only with --provider-type GEMINI",
                 kGeminiBackendFlag, kGeminiProjectFlag, kGeminiLocationFlag);
  }
  auto cfg = build(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  // The mutable accessor would mark the config as present on the request, so it is called only
  // when there is one to store.
  if (*cfg) *req.mutable_gemini_endpoint_config() = std::move(**cfg);
  return Ok();
}

}  // namespace velmora::commands::shared
