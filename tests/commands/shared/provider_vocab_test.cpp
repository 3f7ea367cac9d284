/*
 * Tests the words users type for providers, modalities, DashScope dialects and Gemini backends,
 * and how they reach the request messages. The parse functions are called directly, while the
 * setters need to know which flags were given and therefore run inside a command handler.
 * runWithDialect and gemini build such a command, put the subcommand name in front of the
 * arguments and return what the setter reported. Exact error texts are compared, which also fixes
 * the order in which the checks are made.
 */
#include "commands/shared/provider_vocab.h"
#include "cli/command.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/command.h"

namespace velmora::commands::shared {
namespace {

using cli::Command;

TEST(ProviderVocab, ProvidersAndModalities) {
  // The order is part of the expectation, since the same list is repeated in the error for an
  // unknown provider.
  EXPECT_EQ(embedderProviderNamesCSV(),
            "OPENAI, VLLM, TEI, LLAMA_CPP, VOYAGE, COHERE, JINA, DASHSCOPE, GEMINI");
  // Provider names are trimmed and matched without regard to case.
  EXPECT_EQ(parseProviderType(" gemini ").value(), v1::PROVIDER_TYPE_GEMINI);
  EXPECT_EQ(parseProviderType("Open AI").error().message(),
            "invalid provider type: Open AI (should be one of: OPENAI, VLLM, TEI, LLAMA_CPP, "
            "VOYAGE, COHERE, JINA, DASHSCOPE, GEMINI)");
  // The long enum name is refused here, unlike for dialects, where the long prefix is accepted.
  EXPECT_FALSE(parseProviderType("PROVIDER_TYPE_OPENAI"));

  // Order and duplicates are kept: the repeated text yields a second MODALITY_TEXT.
  auto m = parseModalities({"text", "Image", "text"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m,
            (std::vector<v1::Modality>{v1::MODALITY_TEXT, v1::MODALITY_IMAGE, v1::MODALITY_TEXT}));
  // Modalities ignore case but are not trimmed. The first value passes, the second fails, and its
  // leading space shows as a double space in the message.
  EXPECT_EQ(parseModalities({"TEXT", " TEXT"}).error().message(),
            "invalid modality:  TEXT (should be one of: TEXT, IMAGE, AUDIO, VIDEO)");
}

// A command with --dashscope-api-dialect whose handler runs fn.
Status runWithDialect(std::vector<std::string> args,
                      const std::function<Status(Command&, const std::string&)>& fn) {
  Command root({.use = "velmora"});
  std::ostringstream sink;
  root.SetStreams({nullptr, &sink, &sink});
  // The flag writes here and the handler reads it by reference, so it has to live until Execute
  // returns.
  std::string raw;
  Command& c = root.Add(
      {.use = "create", .run = [&](Command& cmd, const cli::Args&) { return fn(cmd, raw); }});
  c.Flags().StringVar(&raw, kDashScopeDialectFlag, "", "", "");
  args.insert(args.begin(), "create");
  return root.Execute(args).status;
}

TEST(ProviderVocab, DashScopeDialects) {
  struct Case {
    doctorKind kind;
    std::string raw;
    std::string want;  // short name, or the error
  };
  // A dialect is trimmed, matched without regard to case and may carry the long prefix, so the
  // prefix alone leaves nothing and reads as a missing value. A known dialect can still be
  // refused, either because it belongs to another kind or because it is UNSPECIFIED. "native" is
  // just part of a name and does not match.
  const Case cases[] = {
      {kKindEmbedder, " dashscope_api_dialect_openai_compatible ", "OPENAI_COMPATIBLE"},
      {kKindReranker, "rerank_compatible_flat", "RERANK_COMPATIBLE_FLAT"},
      {kKindEmbedder, "RERANK_NATIVE_NESTED",
       "DashScope API dialect RERANK_NATIVE_NESTED is not valid for embedder resources"},
      {kKindLLM, "unspecified", "DashScope API dialect UNSPECIFIED is not valid on writes"},
      {kKindLLM, "", "dashscope-api-dialect requires a value"},
      {kKindLLM, "DASHSCOPE_API_DIALECT_", "dashscope-api-dialect requires a value"},
      {kKindLLM, "native", "invalid DashScope API dialect \"native\""},
  };
  for (const auto& c : cases) {
    auto d = parseDashScopeAPIDialect(c.kind, c.raw);
    EXPECT_EQ(d ? dashScopeDialectName(*d) : d.error().message(), c.want) << c.raw;
  }
  // A number without a name is shown in decimal.
  EXPECT_EQ(dashScopeDialectName(42), "42");

  // Create checks the provider after the value; update never does.
  v1::CreateEmbedderRequest create;
  // The provider does not fit on purpose. A valid dialect then fails on the provider, while
  // "bogus" fails on the value, which shows that the value is checked first.
  create.set_provider_type(v1::PROVIDER_TYPE_OPENAI);
  auto st = runWithDialect({"--dashscope-api-dialect", "openai_compatible"},
                           [&](Command& cmd, const std::string& raw) {
                             return setCreateEmbedderDashScopeAPIDialect(cmd, create, raw);
                           });
  EXPECT_EQ(st.error().message(),
            "--dashscope-api-dialect is valid only with --provider-type "
            "DASHSCOPE");
  st = runWithDialect({"--dashscope-api-dialect", "bogus"},
                      [&](Command& cmd, const std::string& raw) {
                        return setCreateEmbedderDashScopeAPIDialect(cmd, create, raw);
                      });
  EXPECT_EQ(st.error().message(), "invalid DashScope API dialect \"bogus\"");

  v1::UpdateLLMRequest update;
  ASSERT_TRUE(runWithDialect({}, [&](Command& cmd, const std::string& raw) {
    return setUpdateLLMDashScopeAPIDialect(cmd, update, raw);
  }));
  // Without the flag the setter succeeds and leaves the field unset, so an update can tell "not
  // given" from a chosen dialect.
  EXPECT_FALSE(update.has_dashscope_api_dialect());
  ASSERT_TRUE(runWithDialect({"--dashscope-api-dialect", "llm_native_text"},
                             [&](Command& cmd, const std::string& raw) {
                               return setUpdateLLMDashScopeAPIDialect(cmd, update, raw);
                             }));
  EXPECT_EQ(update.dashscope_api_dialect(), v1::DASHSCOPE_API_DIALECT_LLM_NATIVE_TEXT);
}

TEST(ProviderVocab, Completions) {
  using V = std::vector<std::string>;
  // The prefix ignores case and is matched from the start of the short name, so OPENAI_COMPATIBLE,
  // though valid for embedders, is not offered.
  EXPECT_EQ(dashScopeAPIDialectCompletions(kKindEmbedder, "emb"),
            (V{"EMBEDDING_NATIVE_TEXT", "EMBEDDING_NATIVE_CONTENTS"}));
  // An empty prefix offers the dialects of that kind and not those of the others.
  EXPECT_EQ(dashScopeAPIDialectCompletions(kKindReranker, ""),
            (V{"RERANK_NATIVE_NESTED", "RERANK_COMPATIBLE_FLAT"}));
  // Blanks and the long prefix are dropped before matching, and the suggestions come back as short
  // names.
  EXPECT_EQ(dashScopeAPIDialectCompletions(kKindLLM, " dashscope_api_dialect_llm"),
            (V{"LLM_NATIVE_TEXT", "LLM_NATIVE_MULTIMODAL"}));
  EXPECT_EQ(geminiAPIBackendCompletions(" G"), (V{"google-cloud"}));
  EXPECT_EQ(geminiAPIBackendCompletions(""), (V{"developer", "google-cloud"}));
}

// Runs build / setCreate of the Gemini flags of a create command.
Result<std::optional<v1::GeminiEndpointConfig>> gemini(
    std::vector<std::string> args, v1::ProviderType provider = v1::PROVIDER_TYPE_GEMINI) {
  Command root({.use = "velmora"});
  std::ostringstream sink;
  root.SetStreams({nullptr, &sink, &sink});
  geminiEndpointFlagValues values;
  v1::CreateEmbedderRequest req;
  // The provider has to be in the request before the handler runs, because setCreate checks the
  // Gemini flags against it.
  req.set_provider_type(provider);
  Command& c = root.Add({.use = "create", .run = [&](Command& cmd, const cli::Args&) {
                           return values.setCreate(cmd, req);
                         }});
  values.addFlags(c, false);
  args.insert(args.begin(), "create");
  auto st = root.Execute(args).status;
  if (!st) return std::unexpected(st.error());
  // Keeps three outcomes apart: an error, success without Gemini settings, and success with them.
  if (!req.has_gemini_endpoint_config()) return std::optional<v1::GeminiEndpointConfig>();
  return req.gemini_endpoint_config();
}

TEST(ProviderVocab, GeminiSettings) {
  // No Gemini flags is valid even for the GEMINI provider, and no config message is added.
  EXPECT_FALSE(gemini({}).value().has_value());
  // The backend is trimmed and ignores case, the project is trimmed, and an omitted location stays
  // empty in the message.
  auto cloud = gemini({"--gemini-api-backend", " Google-Cloud ", "--gemini-project-id", " p "});
  ASSERT_TRUE(cloud && *cloud);
  EXPECT_EQ((*cloud)->backend(), v1::GEMINI_API_BACKEND_GOOGLE_CLOUD);
  EXPECT_EQ((*cloud)->project_id(), "p");
  EXPECT_EQ((*cloud)->location(), "");
  auto dev = gemini({"--gemini-api-backend", "developer"});
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->backend(), v1::GEMINI_API_BACKEND_DEVELOPER);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each case breaks one rule while the rest of its flags fit. The empty location comes with a
  // valid project, so the location is what fails. A missing project and a blank one have different
  // messages, so being given is judged separately from being empty.
  const Case cases[] = {
      {{"--gemini-location", "x"},
       "--gemini-api-backend is required when --gemini-project-id or --gemini-location is "
       "specified"},
      {{"--gemini-api-backend", "developer", "--gemini-location", "x"},
       "--gemini-location is valid only with --gemini-api-backend google-cloud"},
      {{"--gemini-api-backend", "google-cloud", "--gemini-project-id", "p", "--gemini-location",
        ""},
       "--gemini-location must not be empty when specified; omit it to use global"},
      {{"--gemini-api-backend", "google-cloud"},
       "--gemini-project-id is required with --gemini-api-backend google-cloud"},
      {{"--gemini-api-backend", "google-cloud", "--gemini-project-id", " "},
       "--gemini-project-id must not be empty"},
      {{"--gemini-api-backend", "vertex"},
       "--gemini-api-backend must be one of: developer, google-cloud"},
  };
  for (const auto& c : cases) {
    auto r = gemini(c.args);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.want);
  }
  // "developer" passed above with the GEMINI provider, so the provider is the one thing that can
  // fail here.
  auto openai = gemini({"--gemini-api-backend", "developer"}, v1::PROVIDER_TYPE_OPENAI);
  EXPECT_EQ(openai.error().message(),
            "--gemini-api-backend, --gemini-project-id, and --gemini-location are valid only "
            "with --provider-type GEMINI");
}

}  // namespace
}  // namespace velmora::commands::shared
