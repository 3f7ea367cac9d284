// `velmora embedder ...` and `velmora space ...` end to end: local checks
// before any connection, secrets kept off every output, and the commands
// against the stand-in.
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/models_test_util.h"
#include "standin/launch.h"

namespace velmora::testing {
namespace {

constexpr const char* kID = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";
constexpr const char* kID2 = "7b9d2e41-6a3c-4f8b-9e15-2d4a6c8e0f37";

// Builds a valid create command and appends the extra flags at the end. A single-valued flag given
// again overrides the earlier one, so a test can spoil one value and keep the rest valid: an
// appended empty `--display-name` replaces "e" and gives the "display name is required" error.
std::vector<std::string> embedderCreate(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {
      "embedder",           "create", "--display-name",   "e",
      "--provider-type",    "openai", "--endpoint-url",   "https://api.example.test",
      "--model-identifier", "m",      "--dimensionality", "8"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Each command here is wrong in a way the program can find by itself. It must say so with status 1
// and an empty stdout, without trying to connect.
TEST(ModelsE2E, LocalChecksComeBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole "Error: ..." line without its newline
    // Whether the usage text is expected along with the error. It differs from case to case, even
    // within one command: `embedder create` prints it for a zero dimensionality but not for an
    // unknown provider type.
    bool usage;
    // The default lets a case leave out its environment; only the one with two credential sources
    // sets a variable.
    std::map<std::string, std::optional<std::string>> env = {};
  };
  const std::string oneSource =
      "Error: provide only one credential source: --cred-api-key, --cred-api-key-file, "
      "--cred-api-key-prompt, or VELMORA_CRED_API_KEY environment variable";
  // Several cases fix exact parsing. Modalities are split at the comma without trimming, so "text,
  // image" reports " image" with its leading space. Embedder IDs are counted from 1, so "bad" in
  // second place is "embedder ID 2". The weight count is checked before the IDs are parsed, since
  // "A" and "B" are no UUIDs and yet the count is what gets reported. An empty `--owner` still
  // counts as given and fails with length 0.
  const Case cases[] = {
      {{"embedder", "create", "--display-name", "e", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--dimensionality", "0"},
       "Error: dimensionality must be a positive integer",
       true},
      {embedderCreate({"--display-name", ""}), "Error: display name is required", true},
      {embedderCreate({"--provider-type", "Open AI"}),
       "Error: invalid provider type: Open AI (should be one of: OPENAI, VLLM, TEI, LLAMA_CPP, "
       "VOYAGE, COHERE, JINA, DASHSCOPE, GEMINI)",
       false},
      {embedderCreate({"--distribution-type", "Sparse "}),
       "Error: invalid distribution type: Sparse  (should be one of: DENSE, SPARSE)", false},
      {embedderCreate({"--label", "novalue"}),
       "Error: invalid label format: novalue (should be key=value)", false},
      {embedderCreate({"--modality", "text, image"}),
       "Error: invalid modality:  image (should be one of: TEXT, IMAGE, AUDIO, VIDEO)", false},
      {embedderCreate({"--cred-api-key", "k2"}),
       oneSource + " (note: VELMORA_CRED_API_KEY is currently set)",
       false,
       {{"VELMORA_CRED_API_KEY", "k1"}}},
      {embedderCreate({"--dashscope-api-dialect", "openai_compatible"}),
       "Error: --dashscope-api-dialect is valid only with --provider-type DASHSCOPE", false},
      {embedderCreate({"--gemini-api-backend", "developer"}),
       "Error: --gemini-api-backend, --gemini-project-id, and --gemini-location are valid only "
       "with --provider-type GEMINI",
       false},
      {embedderCreate({"--id", "nope"}),
       "Error: invalid embedder ID: invalid UUID format: invalid UUID length: 4", false},
      {embedderCreate({"--owner", "nope"}),
       "Error: invalid owner ID: invalid UUID format: invalid UUID length: 4", false},
      {{"embedder", "update", "nope"},
       "Error: invalid embedder ID: invalid UUID format: invalid UUID length: 4",
       true},
      {{"embedder", "update", kID, "--label", "a=b", "--label-strategy", "keep"},
       "Error: invalid label update strategy: keep (use 'replace' or 'merge')",
       false},
      {{"embedder", "update", kID, "--gemini-location", "x"},
       "Error: --gemini-api-backend is required when --gemini-project-id or --gemini-location "
       "is specified",
       false},
      {{"embedder", "get", "nope"},
       "Error: invalid embedder ID: invalid UUID format: invalid UUID length: 4",
       true},
      {{"embedder", "delete", "nope"},
       "Error: invalid embedder ID: invalid UUID format: invalid UUID length: 4",
       true},
      {{"embedder", "list", "--format", "JSON"},
       "Error: format must be 'json', 'table', or 'compact'",
       true},
      {{"embedder", "list", "--provider-type", "bogus"},
       "Error: invalid provider type: bogus (should be one of: OPENAI, VLLM, TEI, LLAMA_CPP, "
       "VOYAGE, COHERE, JINA, DASHSCOPE, GEMINI)",
       false},
      {{"embedder", "list", "--owner", ""},
       "Error: invalid owner ID: invalid UUID format: invalid UUID length: 0",
       false},
      {{"space", "create", "--name", "s", "--embedder-id", "A", "--embedder-id", "B",
        "--embedder-weight", "1.5"},
       "Error: number of embedder weights (1) must match number of embedder IDs (2)",
       true},
      {{"space", "create", "--name", "", "--embedder-id", kID},
       "Error: space name is required",
       true},
      {{"space", "create", "--name", "s", "--embedder-id", std::string(kID) + ",bad," + kID2},
       "Error: invalid embedder ID 2: invalid UUID format: invalid UUID length: 3",
       false},
      {{"space", "create", "--name", "s", "--embedder-id", kID, "--label", "=v"},
       "Error: label key cannot be empty in '=v'",
       false},
      {{"space", "list", "--sort-order", "up"}, "Error: sort-order must be 'asc' or 'desc'", true},
      {{"space", "list", "--format", "JSON"},
       "Error: format must be 'json', 'table', or 'compact'",
       true},
      {{"space", "update", kID, "--label", "a=b", "--label-strategy", "keep"},
       "Error: invalid label update strategy: keep (use 'replace' or 'merge')",
       false},
      {{"space", "get", "nope"},
       "Error: invalid space ID: invalid UUID format: invalid UUID length: 4",
       true},
      {{"space", "delete", "nope"},
       "Error: invalid space ID: invalid UUID format: invalid UUID length: 4",
       true},
      {{"space", "get"}, "Error: accepts 1 arg(s), received 0", true},
  };
  ModelRun run;
  for (const auto& c : cases) {
    auto r = run.Run(c.args, "", c.env);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    // Only the end of stderr is compared, as other text such as the usage may come before the
    // error line.
    EXPECT_TRUE(r.err.ends_with(c.error + "\n")) << where << "\n" << r.err;
    // This message would show that the command got as far as connecting before it noticed the bad
    // input.
    EXPECT_EQ(r.err.find("Failed to establish connection"), std::string::npos) << where;
    // Compares two booleans, so a usage text that appears when it should not fails just like one
    // that is missing.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << where << "\n" << r.err;
  }
}

TEST(ModelsE2E, EmbedderRoundTripKeepsTheSecretOffEveryOutput) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");

  // The value "-" makes the command read the key from its input. That input ends in a carriage
  // return and a newline, and the recorded request must hold the key without either.
  auto c = run.Run(embedderCreate({"--cred-api-key", "-", "--label", "env=dev", "--modality",
                                   "text,image", "--max-sequence-length", "512"}),
                   "sk-secret\r\n");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.starts_with("Embedder created successfully!\n\nID:               ")) << c.out;
  EXPECT_NE(c.out.find("\nCredentials:      API key (secret hidden)\n"), std::string::npos);
  EXPECT_NE(c.out.find("\nProvider Type:    OPENAI\nDistribution:     DENSE\n"), std::string::npos);
  EXPECT_NE(c.out.find("\nMax Seq Length:   512\nModalities:       TEXT, IMAGE\n"),
            std::string::npos);
  EXPECT_NE(c.out.find("\nLabels:\n  env: dev\n"), std::string::npos);
  // The key may appear in neither stream on creation, although the request checked below has to
  // carry it.
  EXPECT_EQ(c.out.find("sk-secret"), std::string::npos);
  EXPECT_EQ(c.err.find("sk-secret"), std::string::npos);
  auto creates = RequestsOf(server, "CreateEmbedder");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["credentials"]["api_key"]["inline_secret"], "sk-secret");
  EXPECT_EQ(creates[0]["credentials"]["kind"], "CREDENTIAL_KIND_API_KEY");
  // No description was given, so the field has to be absent from the request and not sent as an
  // empty string.
  EXPECT_FALSE(creates[0].contains("description"));
  const std::string id = ValueAfter(c.out, "ID:               ");
  // A UUID in text form has 32 hex digits and 4 hyphens. The test stops here if the ID was not
  // read properly, because the commands after this depend on it.
  ASSERT_EQ(id.size(), 36u);

  auto g = run.Run({"embedder", "get", id});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.err, "");
  EXPECT_EQ(g.out.find("sk-secret"), std::string::npos);
  auto gc = run.Run({"embedder", "get", id, "--include-credentials"});
  ASSERT_EQ(gc.status, 0) << gc.err;
  // The warning goes to stderr, which keeps stdout free for the record itself.
  EXPECT_EQ(gc.err,
            "Warning: output includes stored credentials; protect terminal logs and redirected "
            "files.\n");
  EXPECT_NE(gc.out.find("sk-secret"), std::string::npos);  // asked for

  // The strategy is accepted in upper case. Update also takes a dimensionality of 0, which create
  // refuses.
  auto u = run.Run({"embedder", "update", id, "--label", "team=x", "--label-strategy", "MERGE",
                    "--dimensionality", "0"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_NE(u.out.find("\"team\": \"x\""), std::string::npos) << u.out;
  // The label set at creation has to survive next to the new one; replacing instead of merging
  // would lose it.
  EXPECT_NE(u.out.find("\"env\": \"dev\""), std::string::npos);
  auto updates = RequestsOf(server, "UpdateEmbedder");
  ASSERT_EQ(updates.size(), 1u);
  // The update request holds what the command asked to change. Sending the name or credentials as
  // well could overwrite stored values that nobody meant to touch.
  EXPECT_TRUE(updates[0].contains("merge_labels"));
  EXPECT_FALSE(updates[0].contains("credentials"));
  EXPECT_FALSE(updates[0].contains("display_name"));

  auto table = run.Run({"embedder", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(
      table.out.starts_with("EMBEDDER ID                          DISPLAY NAME          "
                            "         PROVIDER   DIMENSIONS   CREATED             \n" +
                            std::string(111, '-') + "\n" + id + " e "))
      << table.out;
  // Quiet mode wins over the JSON format and prints the bare ID.
  auto quiet = run.Run({"embedder", "list", "--format", "json", "-q"});
  EXPECT_EQ(quiet.out, id + "\n");
  // The provider filter ignores case and surrounding blanks, unlike the values in the local checks
  // above. The "20" at the end is the start of the creation year.
  auto compact = run.Run({"embedder", "list", "--format", "compact", "-p", " openai "});
  EXPECT_TRUE(compact.out.starts_with(id + "\te\tOPENAI\t20")) << compact.out;
  auto none = run.Run({"embedder", "list", "-p", "voyage"});
  EXPECT_EQ(none.out, "No embedders found matching the criteria.\n");

  auto d = run.Run({"embedder", "delete", id});
  EXPECT_EQ(d.out, "Embedder " + id + " deleted successfully\n");
  // The second delete of the same ID proves that the first one removed the record, and shows that
  // a missing record is an error and not a quiet success.
  auto gone = run.Run({"embedder", "delete", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "Error: embedder not found: " + id + "\n");
}

TEST(ModelsE2E, SpaceCreateListUpdateDelete) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");

  // The IDs come from a repeated flag and the weights from one comma-separated value. They are
  // paired by position, so the first ID gets 1.5 and the second 0.8.
  auto c = run.Run({"space", "create", "--name", "notes", "--embedder-id", kID, "--embedder-id",
                    kID2, "--embedder-weight", "1.5,0.8", "-l", "env=dev"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string id = ValueAfter(c.out, "ID:         ");
  EXPECT_NE(c.out.find("\nName:       notes\n"), std::string::npos);
  EXPECT_NE(c.out.find(std::string("\nEmbedders:\n  1. ") + kID + " (weight: 1.5)\n  2. " + kID2 +
                       " (weight: 0.8)\nLabels:\n  env: dev\n"),
            std::string::npos)
      << c.out;
  // The command gave no chunking flags, so these are the defaults that the program fills in
  // itself.
  auto req = RequestsOf(server, "CreateSpace").at(0);
  EXPECT_EQ(req["default_chunking_config"]["recursive"]["chunk_size"], 512);
  EXPECT_EQ(req["default_chunking_config"]["recursive"]["chunk_overlap"], 64);
  EXPECT_EQ(req["default_chunking_config"]["recursive"]["keep_strategy"], "KEEP_END");

  // With one embedder the output uses a single line instead of a numbered list, and a weight that
  // was not given becomes 1. The 31-character name is there for the shortened listing further
  // down.
  auto one = run.Run({"space", "create", "--name", std::string(31, 'n'), "--embedder-id", kID});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find(std::string("\nEmbedder:   ") + kID + " (weight: 1)\n"),
            std::string::npos);

  auto page = run.Run({"space", "list", "--max-results", "1", "--sort-by", "name", "--sort-order",
                       "desc", "--label", "env=dev"});
  ASSERT_EQ(page.status, 0) << page.err;
  // The arrow marks the column and direction of the sort, here name in descending order.
  EXPECT_TRUE(
      page.out.starts_with("SPACE ID                             NAME ↓                 "
                           "        CREATED             \n" +
                           std::string(88, '-') + "\n"))
      << page.out;
  auto all = run.Run({"space", "list", "--format", "compact"});
  // A name of 31 characters is cut to 27 and three dots, 30 in all, in the compact format too.
  EXPECT_NE(all.out.find("\t" + std::string(27, 'n') + "...\t"), std::string::npos) << all.out;

  // Both spaces match "n*", so a limit of one result leaves a second page. The suggested command
  // has to repeat the filters, or the next page would come from a different list. The pattern is
  // quoted to keep the shell from expanding it, and `-q` appears in its long form.
  auto paged = run.Run({"space", "list", "--max-results", "1", "--name", "n*", "-q"});
  ASSERT_EQ(paged.status, 0) << paged.err;
  EXPECT_TRUE(
      paged.out.ends_with("\n\nNext page token: 1\n\nTo fetch the next page, run:\n"
                          "  velmora space list --next-token \"1\" --max-results 1 "
                          "--name 'n*' --quiet\n"))
      << paged.out;

  std::string upper = id;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto u = run.Run({"space", "update", upper, "--label-strategy", "merge"});
  ASSERT_EQ(u.status, 0) << u.err;
  auto ureq = RequestsOf(server, "UpdateSpace").at(0);
  // A strategy without labels changes nothing, so neither label field may be sent.
  EXPECT_FALSE(ureq.contains("merge_labels") || ureq.contains("replace_labels")) << ureq.dump();
  // An empty `--label` still counts as given, and with no strategy named the labels are replaced.
  auto empty = run.Run({"space", "update", id, "--label", ""});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // Index 1 is the second update the server recorded; the upper-case one above was the first.
  EXPECT_TRUE(RequestsOf(server, "UpdateSpace").at(1).contains("replace_labels"));

  auto d = run.Run({"space", "delete", upper});
  // The message repeats the ID as it was typed. The lookup below uses the lower-case form and
  // finds nothing, so both spellings name the same space.
  EXPECT_EQ(d.out, "Space " + upper + " deleted successfully\n");
  auto g = run.Run({"space", "get", id});
  EXPECT_EQ(g.err, "Error: space not found: " + id + "\n");
}

}  // namespace
}  // namespace velmora::testing
