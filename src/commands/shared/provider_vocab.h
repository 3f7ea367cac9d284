// The vocabulary the model commands share: the embedder provider catalogue,
// input modalities, the DashScope dialects with the route table that says
// which dialect serves which kind of resource, and the Gemini back-end
// settings of embedders; with the shell completion of their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/common.pb.h"

namespace velmora::cli {
class Command;
}

namespace velmora::v1 {
class CreateEmbedderRequest;
class CreateLLMRequest;
class CreateRerankerRequest;
class UpdateEmbedderRequest;
class UpdateLLMRequest;
class UpdateRerankerRequest;
}  // namespace velmora::v1

namespace velmora::commands::shared {

// ---- providers ----------------------------------------------------------------

struct embedderProviderDefinition {
  std::string_view name;  // as users type it: "OPENAI"
  v1::ProviderType value;
};

// The catalogue, in the order of every listing.
const std::vector<embedderProviderDefinition>& embedderProviderCatalog();
// "OPENAI, VLLM, TEI, LLAMA_CPP, VOYAGE, COHERE, JINA, DASHSCOPE, GEMINI"
std::string embedderProviderNamesCSV();
// Trimmed, upper-cased and looked up by exact name.
Result<v1::ProviderType> parseProviderType(std::string_view raw);

// ---- modalities -----------------------------------------------------------------

// TEXT, IMAGE, AUDIO, VIDEO in any letter case (not trimmed); order and
// repeats kept.
Result<std::vector<v1::Modality>> parseModalities(const std::vector<std::string>& values);

struct changedModalities {
  std::vector<v1::Modality> modalities;
  bool given = false;
};
// parseModalities when the flag was given on the command line; else nothing.
Result<changedModalities> parseChangedModalitiesFlag(cli::Command& cmd, std::string_view flag,
                                                     const std::vector<std::string>& values);

// ---- DashScope dialects ------------------------------------------------------------

// A kind of provider resource: "embedder", "llm" or "reranker".
using doctorKind = std::string_view;
inline constexpr doctorKind kKindEmbedder = "embedder";
inline constexpr doctorKind kKindLLM = "llm";
inline constexpr doctorKind kKindReranker = "reranker";

struct dashScopeRoute {
  doctorKind Kind;
  v1::DashScopeApiDialect Dialect;
  std::string_view APIPath;
  bool Canonical;  // the path offered for its kind and dialect
};

const std::vector<dashScopeRoute>& dashScopeRoutes();

inline constexpr const char* kDashScopeDialectFlag = "dashscope-api-dialect";

// The enum name without "DASHSCOPE_API_DIALECT_"; an unknown value as its number.
std::string dashScopeDialectName(int dialect);
Result<v1::DashScopeApiDialect> parseDashScopeAPIDialect(doctorKind kind, std::string_view raw);
// No dialect when --dashscope-api-dialect was not given.
Result<std::optional<v1::DashScopeApiDialect>> changedDashScopeAPIDialect(cli::Command& cmd,
                                                                          doctorKind kind,
                                                                          std::string_view raw);
// changedDashScopeAPIDialect, refused for a provider other than DashScope.
Result<std::optional<v1::DashScopeApiDialect>> createDashScopeAPIDialect(cli::Command& cmd,
                                                                         doctorKind kind,
                                                                         std::string_view raw,
                                                                         bool providerIsDashScope);

// Put the dialect on the request's optional field (unset when none). The
// create setters run after the provider type is set.
Status setCreateEmbedderDashScopeAPIDialect(cli::Command& cmd, v1::CreateEmbedderRequest& req,
                                            std::string_view raw);
Status setUpdateEmbedderDashScopeAPIDialect(cli::Command& cmd, v1::UpdateEmbedderRequest& req,
                                            std::string_view raw);
Status setCreateRerankerDashScopeAPIDialect(cli::Command& cmd, v1::CreateRerankerRequest& req,
                                            std::string_view raw);
Status setUpdateRerankerDashScopeAPIDialect(cli::Command& cmd, v1::UpdateRerankerRequest& req,
                                            std::string_view raw);
Status setCreateLLMDashScopeAPIDialect(cli::Command& cmd, v1::CreateLLMRequest& req,
                                       std::string_view raw);
Status setUpdateLLMDashScopeAPIDialect(cli::Command& cmd, v1::UpdateLLMRequest& req,
                                       std::string_view raw);

// Short names of the canonical dialects of kind that start with the typed
// text (trimmed, upper-cased, the enum prefix dropped).
std::vector<std::string> dashScopeAPIDialectCompletions(doctorKind kind, std::string_view typed);
// Attaches that completion to the command's --dashscope-api-dialect, which
// it must already define (the program stops otherwise).
void registerDashScopeAPIDialectCompletion(cli::Command& cmd, doctorKind kind);

// ---- Gemini endpoint settings ------------------------------------------------------

// "developer" and "google-cloud" where they start with the typed text.
std::vector<std::string> geminiAPIBackendCompletions(std::string_view typed);

// The commands that offer the three Gemini endpoint flags, each with its own
// help texts: the embedder's create and update, and the endpoint doctor's
// `doctor embedder` (which offers no value completion).
enum class GeminiFlagUse { kCreate, kUpdate, kDoctor };

// The raw values of --gemini-api-backend, --gemini-project-id and
// --gemini-location on one command.
struct geminiEndpointFlagValues {
  std::string apiBackend;
  std::string projectID;
  std::string location;

  // Registers the three flags (the create or update help texts) with the
  // completion of --gemini-api-backend.
  void addFlags(cli::Command& cmd, bool update);
  // Registers the three flags with the help texts of `use`.
  void addFlags(cli::Command& cmd, GeminiFlagUse use);
  bool anyChanged(cli::Command& cmd) const;
  // None when no flag was given.
  Result<std::optional<v1::GeminiEndpointConfig>> build(cli::Command& cmd) const;
  // Refuses the flags for a provider other than GEMINI, else puts build's
  // result on the request.
  Status setCreate(cli::Command& cmd, v1::CreateEmbedderRequest& req) const;
};

// A completion that cannot be attached is a mistake in the tree's assembly,
// not something a user can cause or mend: it says so and aborts.
[[noreturn]] void failCompletionRegistration(std::string_view flag, const Error& why);

}  // namespace velmora::commands::shared
