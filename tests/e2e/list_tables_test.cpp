// The list tables of the families against the stand-in: columns line up by
// display width whatever the names hold, `--no-trunc` lifts the cut of the
// names, and no server text adds a field to a line or shows raw controls.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/display_width.h"
#include "base/text.h"
#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kEmbedderID = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";

// Wide characters, emoji and a combining mark; each fits the 30-byte cut.
const std::vector<std::string> kNames = {"中文中文中文中文中文", "emoji🚀🚀name", "cafe\u0301 noir",
                                         "plain"};

class ListTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
    WriteFile(files / "plugin.jar", "PK\x03\x04 jar bytes");
  }

  // One record named name in each family that lists in a table.
  void CreateAll(const std::string& name, int n) {
    const std::string num = std::to_string(n);
    const std::vector<std::vector<std::string>> creates = {
        {"embedder", "create", "--display-name", name, "--provider-type", "openai",
         "--endpoint-url", "https://api.example.test", "--model-identifier", "m",
         "--dimensionality", "8"},
        {"reranker", "create", "--display-name", name, "--provider-type", "cohere",
         "--endpoint-url", "https://api.example.test", "--model-identifier", "m"},
        {"llm", "create", "--display-name", name, "--provider-type", "openai", "--endpoint-url",
         "https://api.example.test/v1", "--model-identifier", "gpt-4o"},
        {"space", "create", "--name", name, "--embedder-id", kEmbedderID},
        {"extension", "create", "--display-name", name, "--file", files / "plugin.jar"},
        {"user", "create", "--id", "00000000-0000-4000-8000-00000000000" + num, "--email",
         "u" + num + "@x.test", "-n", name, "-f", "quiet"},
    };
    for (const auto& args : creates) {
      auto r = run.Run(args, "", {{"VELMORA_CRED_API_KEY", "k"}});
      ASSERT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    }
  }

  standin::StandIn server;
  ModelRun run;
  TempDir files;
};

// Cells before the text at byte offset at of line.
int CellsBefore(const std::string& line, size_t at) {
  return base::DisplayWidth(std::string_view(line).substr(0, at));
}

// The tables that list the names CreateAll gives, with the column of the
// names and the one after it.
struct NameTable {
  std::vector<std::string> args;
  std::string nameHeader;  // the column of the names
  std::string nextHeader;  // the column after it
};
const NameTable kNameTables[] = {
    {{"embedder", "list"}, "DISPLAY NAME", "PROVIDER"},
    {{"reranker", "list"}, "DISPLAY NAME", "PROVIDER"},
    {{"llm", "list"}, "NAME", "PROVIDER"},
    {{"space", "list"}, "NAME", "CREATED"},
    {{"extension", "list"}, "DISPLAY NAME", "STATUS"},
    {{"user", "list"}, "DISPLAY NAME", "STATE"},
};

TEST_F(ListTables, ColumnsLineUpByDisplayWidth) {
  for (size_t i = 0; i < kNames.size(); ++i) CreateAll(kNames[i], static_cast<int>(i + 1));
  for (const auto& t : kNameTables) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    const std::vector<std::string> lines = base::Split(r.out, "\n");
    ASSERT_FALSE(lines.empty());
    const std::string& header = lines[0];
    ASSERT_NE(header.find(t.nextHeader), std::string::npos) << where << "\n" << r.out;
    const int nameColumn = CellsBefore(header, header.find(t.nameHeader));
    const int nextColumn = CellsBefore(header, header.find(t.nextHeader));
    for (const auto& name : kNames) {
      const std::string* row = nullptr;
      for (const auto& l : lines) {
        if (&l != &header && l.find(name) != std::string::npos) row = &l;
      }
      ASSERT_NE(row, nullptr) << where << ": no row for " << name << "\n" << r.out;
      const size_t at = row->find(name);
      size_t next = at + name.size();
      while (next < row->size() && (*row)[next] == ' ') ++next;
      EXPECT_EQ(CellsBefore(*row, at), nameColumn) << where << "\n" << r.out;
      EXPECT_EQ(CellsBefore(*row, next), nextColumn) << where << ": " << name << "\n" << r.out;
    }
  }
}

// Names longer than the 30-byte cut end at their last whole character, a
// hostile one is escaped after its cut and cut again to its column, and the
// joiners of emoji and Persian names are printed as they are: in every table
// the row's next column stays in place.
TEST_F(ListTables, CutCellsKeepWholeCharactersAndTheirColumn) {
  struct Name {
    std::string name, shown;
  };
  const std::vector<Name> names = {
      {"\u05D6\u05D9\u05DB\u05E8\u05D5\u05DF \u05D0\u05E8\u05D5\u05DA \u05DE\u05D0\u05D5\u05D3 "
       "\u05DC\u05E6\u05D5\u05D5\u05EA\u05D9",
       "\u05D6\u05D9\u05DB\u05E8\u05D5\u05DF \u05D0\u05E8\u05D5\u05DA \u05DE\u05D0..."},
      {"\u0630\u0627\u0643\u0631\u0629 \u0637\u0648\u064A\u0644\u0629 \u062C\u062F\u0627 "
       "\u0644\u0644\u0641\u0631\u064A\u0642 \u0643\u0644\u0647",
       "\u0630\u0627\u0643\u0631\u0629 \u0637\u0648\u064A\u0644\u0629 \u062C\u062F..."},
      {"M\u00E9moire tr\u00E8s d\u00E9taill\u00E9 \u00E0 c\u00F4t\u00E9",
       "M\u00E9moire tr\u00E8s d\u00E9taill\u00E9 ..."},
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
       "\u00E9"
       "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
       "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9..."},
      {"\x1b[2J\x1b]0;t\x07\u202Eevil\tname that goes on and on",
       "\\x1b[2J\\x1b]0;t\\a\\u202eevil..."},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467 family",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 family"},
      {"\u0641\u0627\u06CC\u0644\u200C\u0647\u0627\u06CC \u0645\u0646",
       "\u0641\u0627\u06CC\u0644\u200C\u0647\u0627\u06CC \u0645\u0646"},
  };
  for (size_t i = 0; i < names.size(); ++i) CreateAll(names[i].name, static_cast<int>(i + 1));
  for (const auto& t : kNameTables) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    EXPECT_TRUE(base::ValidUTF8(r.out)) << where << "\n" << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << where << "\n" << r.out;
    const std::vector<std::string> lines = base::Split(r.out, "\n");
    ASSERT_FALSE(lines.empty());
    const std::string& header = lines[0];
    const int nameColumn = CellsBefore(header, header.find(t.nameHeader));
    const int nextColumn = CellsBefore(header, header.find(t.nextHeader));
    for (const auto& n : names) {
      const std::string* row = nullptr;
      for (const auto& l : lines) {
        if (&l != &header && l.find(n.shown) != std::string::npos) row = &l;
      }
      ASSERT_NE(row, nullptr) << where << ": no row showing " << n.shown << "\n" << r.out;
      const size_t at = row->find(n.shown);
      size_t next = at + n.shown.size();
      EXPECT_TRUE(next == row->size() || (*row)[next] == ' ') << where << ": " << n.shown << "\n"
                                                              << r.out;
      while (next < row->size() && (*row)[next] == ' ') ++next;
      EXPECT_EQ(CellsBefore(*row, at), nameColumn) << where << "\n" << r.out;
      EXPECT_EQ(CellsBefore(*row, next), nextColumn) << where << ": " << n.shown << "\n" << r.out;
    }
  }
}

// A name longer than the 30-byte cut: cut to 27 bytes and "..." unless
// `--no-trunc` is given, in the table and in the compact layout.
TEST_F(ListTables, NoTruncLiftsTheCutOfNames) {
  const std::string name = "a-display-name-longer-than-thirty";
  CreateAll(name, 1);
  const std::string cut = name.substr(0, 27) + "...";
  for (const char* family : {"embedder", "reranker", "llm", "space"}) {
    for (const char* format : {"table", "compact"}) {
      const std::string where = std::string(family) + " list --format " + format;
      // The compact LLM layout shows names whole either way.
      const bool cuts = where != "llm list --format compact";
      auto plain = run.Run({family, "list", "--format", format});
      ASSERT_EQ(plain.status, 0) << where << "\n" << plain.err;
      EXPECT_EQ(plain.out.find(cut) != std::string::npos, cuts) << where << "\n" << plain.out;
      auto whole = run.Run({family, "list", "--format", format, "--no-trunc"});
      ASSERT_EQ(whole.status, 0) << where << "\n" << whole.err;
      EXPECT_NE(whole.out.find(name), std::string::npos) << where << "\n" << whole.out;
      EXPECT_EQ(whole.out.find(cut), std::string::npos) << where << "\n" << whole.out;
    }
  }
}

// A server's text holding a tab, a C1 control (CSI, which a terminal takes
// for the start of a command) and a right-to-left override.
const std::string kHostile = "tab\there\xc2\x9b\xe2\x80\xae";
// As the table and compact layouts show it: the tab, the C1 control and the
// override escaped.
const std::string kHostileShown = "tab\\there\\u009b\\u202e";
// A key or credential prefix, which its narrow column takes whole.
const std::string kHostilePrefix = "pre\tfix";
const std::string kHostilePrefixShown = "pre\\tfix";
// The record identifier of every canned record, as proto JSON bytes.
constexpr const char* kID64 = "P2weUo1LS36aIVwNjn9qEw==";

// A stand-in scenario that answers each method of methods ("Service/Method")
// with its reply.
std::string RepliesScenario(const nlohmann::json& methods) {
  nlohmann::json scenario = {{"methods", nlohmann::json::object()}};
  for (const auto& [method, reply] : methods.items()) {
    scenario["methods"]["velmora.v1." + method] = {{"reply", reply}};
  }
  return scenario.dump();
}

// A stand-in whose list and get replies carry kHostile in the server texts
// each family shows.
std::string HostileScenario() {
  const nlohmann::json id = kID64;
  const nlohmann::json name = kHostile;
  const nlohmann::json methods = {
      {"EmbedderService/ListEmbedders",
       {{"embedders", {{{"embedder_id", id}, {"display_name", name}}}}}},
      {"RerankerService/ListRerankers",
       {{"rerankers", {{{"reranker_id", id}, {"display_name", name}}}}}},
      {"LLMService/ListLLMs",
       {{"llms", {{{"llm_id", id}, {"display_name", name}, {"model_identifier", name}}}}}},
      {"SpaceService/ListSpaces", {{"spaces", {{{"space_id", id}, {"name", name}}}}}},
      {"ExtensionService/ListExtensions",
       {{"extensions", {{{"extension_id", id}, {"display_name", name}, {"status", name}}}}}},
      {"ExtensionService/GetExtension",
       {{"extension_id", id}, {"display_name", name}, {"filename", "x.jar"}}},
      {"UserService/ListUsers",
       {{"users",
         {{{"user_id", id}, {"email", name}, {"username", name}, {"display_name", name}}}}}},
      {"UserService/GetUser",
       {{"user_id", id}, {"email", name}, {"username", name}, {"display_name", name}}},
      {"UserService/ListUserEnrollments",
       {{"enrollments",
         {{{"enrollment_id", id}, {"user_id", id}, {"credential_prefix", kHostilePrefix}}}}}},
      {"ServiceIdentityService/ListServiceIdentities",
       {{"service_identities", {{{"service_identity_id", id}, {"display_name", name}}}}}},
      {"ServiceIdentityService/GetServiceIdentity",
       {{"service_identity_id", id}, {"display_name", name}}},
      {"DecisionModelService/ListDecisionModels",
       {{"decision_models",
         {{{"decision_model_id", id}, {"display_name", name}, {"model_identifier", name}}}}}},
      {"AdminService/ListRetrieveMemoryLogPolicies",
       {{"policies", {{{"policy_id", id}, {"display_name", name}}}}}},
      {"AdminService/GetRetrieveMemoryLogPolicy",
       {{"policy", {{"policy_id", id}, {"display_name", name}}}}},
      {"MemoryService/ListMemories", {{"memories", {{{"memory_id", id}, {"content_type", name}}}}}},
      {"ApiKeyService/ListApiKeys",
       {{"keys",
         {{{"api_key_id", id}, {"key_prefix", kHostilePrefix}, {"labels", {{"k", name}}}}}}}},
  };
  return RepliesScenario(methods);
}

// Whether a string of doc, at any depth, is value.
bool HoldsString(const nlohmann::json& doc, const std::string& value) {
  if (doc.is_string()) return doc.get<std::string>() == value;
  for (const auto& item : doc) {
    if (HoldsString(item, value)) return true;
  }
  return false;
}

size_t Tabs(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\t'));
}

TEST(ServerTextInOutput, TabsAndTerminalControlsNeverReachTheLine) {
  standin::StandIn server({.scenario = HostileScenario()});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  const std::string id = kEmbedderID;

  // Compact lines: every line keeps its fields, each hostile text one field.
  struct Compact {
    std::vector<std::string> args;
    size_t fields;
    std::string shown = kHostileShown;
  };
  const Compact compacts[] = {
      {{"embedder", "list", "--format", "compact"}, 4},
      {{"reranker", "list", "--format", "compact"}, 4},
      {{"llm", "list", "--format", "compact"}, 4},
      {{"space", "list", "--format", "compact"}, 3},
      {{"extension", "list", "--format", "compact"}, 4},
      {{"user", "list", "--format", "compact"}, 4},
      {{"user", "get", id, "--format", "compact"}, 4},
      {{"service-identity", "list", "--format", "compact"}, 4},
      {{"service-identity", "get", id, "--format", "compact"}, 4},
      {{"decision-model", "list", "--format", "compact"}, 4},
      {{"system", "retrieve-log-policy", "list", "--output", "compact"}, 3},
      {{"system", "retrieve-log-policy", "get", id, "--output", "compact"}, 3},
      // A content type holds at most 20 cells there: the escapes are cut.
      {{"memory", "list", "--space-id", id, "--format", "compact"}, 7, "tab\\there\\u009b..."},
  };
  for (const auto& c : compacts) {
    const std::string where = base::Join(c.args, " ");
    auto r = run.Run(c.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    const std::vector<std::string> lines = base::Split(r.out, "\n");
    if (lines.size() != 2) {  // one record, then the line end
      ADD_FAILURE() << where << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(base::Split(lines[0], "\t").size(), c.fields) << where << "\n" << r.out;
    EXPECT_NE(lines[0].find(c.shown), std::string::npos) << where << "\n" << r.out;
  }

  // Tables: the row keeps the header's cells, and where the columns are
  // padded the column after the text starts under its header.
  struct Table {
    std::vector<std::string> args;
    std::string nextHeader;  // the column after the text; "" where not left-aligned
    std::string shown = kHostileShown;
  };
  const Table tables[] = {
      {{"embedder", "list"}, "PROVIDER"},
      {{"reranker", "list"}, "PROVIDER"},
      {{"llm", "list"}, "PROVIDER"},
      {{"space", "list"}, "CREATED"},
      {{"extension", "list"}, "STATUS"},
      {{"user", "list"}, "USERNAME"},
      {{"user", "enrollment", "list", id}, "STATUS", kHostilePrefixShown},
      {{"service-identity", "list"}, "OWNER PRINCIPAL ID"},
      {{"decision-model", "list"}, "PROVIDER"},
      {{"system", "retrieve-log-policy", "list"}, ""},
      {{"memory", "list", "--space-id", id}, ""},  // sizes are right-aligned
      {{"apikey", "list", "--subject", id}, "AUTHORITY", kHostilePrefixShown},
  };
  for (const auto& t : tables) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    const std::vector<std::string> lines = base::Split(r.out, "\n");
    const std::string& header = lines[0];
    const std::string* row = nullptr;
    for (const auto& l : lines) {
      if (l.find(t.shown.substr(0, 3)) != std::string::npos && &l != &header) row = &l;
    }
    if (row == nullptr) {
      ADD_FAILURE() << where << ": no row\n" << r.out;
      continue;
    }
    EXPECT_EQ(Tabs(*row), Tabs(header)) << where << "\n" << r.out;
    const size_t at = row->find(t.shown);
    if (at == std::string::npos) {
      ADD_FAILURE() << where << ": not shown as " << t.shown << "\n" << r.out;
      continue;
    }
    if (t.nextHeader.empty()) continue;
    size_t next = at + t.shown.size();
    while (next < row->size() && (*row)[next] == ' ') ++next;
    EXPECT_EQ(CellsBefore(*row, next), CellsBefore(header, header.find(t.nextHeader)))
        << where << "\n"
        << r.out;
  }

  // JSON: the same value, written so that a terminal acts on none of it.
  const std::vector<std::string> jsons[] = {
      {"extension", "get", id},
      {"user", "get", id},
      {"service-identity", "get", id},
      {"embedder", "list", "--format", "json"},
      {"space", "list", "--format", "json"},
      {"memory", "list", "--space-id", id, "--format", "json"},
      {"system", "retrieve-log-policy", "get", id, "--output", "json"},
  };
  for (const auto& args : jsons) {
    const std::string where = base::Join(args, " ");
    auto r = run.Run(args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    EXPECT_NE(r.out.find("\"tab\\there\\u009b\\u202e\""), std::string::npos) << where << "\n"
                                                                             << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << where << "\n" << r.out;
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << where << "\n" << r.out;
    EXPECT_TRUE(HoldsString(nlohmann::json::parse(r.out, nullptr, false), kHostile))
        << where << "\n"
        << r.out;
  }
}

// How a compact layout shows a name: cut as the table cuts it, whole, or not
// at all.
enum class CompactName { kCut, kWhole, kNone };

// The eight list tables of names: the column of the names, the one after it,
// and how the compact layout shows them.
struct NamedList {
  std::vector<std::string> args;
  std::string nameHeader;
  std::string nextHeader;
  CompactName compact;
};
const NamedList kNamedLists[] = {
    {{"embedder", "list"}, "DISPLAY NAME", "PROVIDER", CompactName::kCut},
    {{"reranker", "list"}, "DISPLAY NAME", "PROVIDER", CompactName::kCut},
    {{"llm", "list"}, "NAME", "PROVIDER", CompactName::kWhole},
    {{"space", "list"}, "NAME", "CREATED", CompactName::kCut},
    {{"extension", "list"}, "DISPLAY NAME", "STATUS", CompactName::kCut},
    {{"user", "list"}, "DISPLAY NAME", "STATE", CompactName::kNone},
    {{"service-identity", "list"}, "DISPLAY NAME", "OWNER PRINCIPAL ID", CompactName::kWhole},
    {{"decision-model", "list"}, "DISPLAY NAME", "PROVIDER", CompactName::kWhole},
};

// A stand-in whose list replies hold one record a name in each family of
// kNamedLists (users with the name as their username too where
// namedUsernames), and one enrollment a credential prefix.
std::string NamesScenario(const std::vector<std::string>& names,
                          const std::vector<std::string>& prefixes = {},
                          bool namedUsernames = false) {
  const nlohmann::json id = kID64;
  auto records = [&](const char* idField, const char* nameField) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : names) list.push_back({{idField, id}, {nameField, n}});
    return list;
  };
  nlohmann::json users = nlohmann::json::array();
  for (const auto& n : names) {
    users.push_back({{"user_id", id},
                     {"email", "u@x.test"},
                     {"username", namedUsernames ? n : "u"},
                     {"display_name", n}});
  }
  nlohmann::json llms = records("llm_id", "display_name");
  for (auto& l : llms) l["model_identifier"] = "m";
  nlohmann::json models = records("decision_model_id", "display_name");
  for (auto& m : models) m["model_identifier"] = "m";
  nlohmann::json extensions = records("extension_id", "display_name");
  for (auto& e : extensions) e["status"] = "ACTIVE";
  nlohmann::json enrollments = nlohmann::json::array();
  for (const auto& p : prefixes) {
    enrollments.push_back({{"enrollment_id", id}, {"user_id", id}, {"credential_prefix", p}});
  }
  const nlohmann::json methods = {
      {"EmbedderService/ListEmbedders", {{"embedders", records("embedder_id", "display_name")}}},
      {"RerankerService/ListRerankers", {{"rerankers", records("reranker_id", "display_name")}}},
      {"LLMService/ListLLMs", {{"llms", llms}}},
      {"SpaceService/ListSpaces", {{"spaces", records("space_id", "name")}}},
      {"ExtensionService/ListExtensions", {{"extensions", extensions}}},
      {"UserService/ListUsers", {{"users", users}}},
      {"UserService/ListUserEnrollments", {{"enrollments", enrollments}}},
      {"ServiceIdentityService/ListServiceIdentities",
       {{"service_identities", records("service_identity_id", "display_name")}}},
      {"DecisionModelService/ListDecisionModels", {{"decision_models", models}}},
  };
  return RepliesScenario(methods);
}

// The row of out's table that shows shown: it stands in the column of
// nameHeader, and the cell after it in the column of nextHeader.
void ExpectInColumn(const std::string& out, const std::string& where, const std::string& nameHeader,
                    const std::string& nextHeader, const std::string& shown) {
  const std::vector<std::string> lines = base::Split(out, "\n");
  ASSERT_FALSE(lines.empty()) << where;
  const std::string& header = lines[0];
  ASSERT_NE(header.find(nextHeader), std::string::npos) << where << "\n" << out;
  const std::string* row = nullptr;
  for (size_t i = 1; i < lines.size() && row == nullptr; ++i) {
    if (lines[i].find(shown) != std::string::npos) row = &lines[i];
  }
  ASSERT_NE(row, nullptr) << where << ": no row showing " << base::Quote(shown) << "\n" << out;
  const size_t at = row->find(shown);
  size_t next = at + shown.size();
  EXPECT_TRUE(next < row->size() && (*row)[next] == ' ')
      << where << ": " << base::Quote(shown) << "\n"
      << out;
  while (next < row->size() && (*row)[next] == ' ') ++next;
  EXPECT_EQ(CellsBefore(*row, at), CellsBefore(header, header.find(nameHeader))) << where << "\n"
                                                                                 << out;
  EXPECT_EQ(CellsBefore(*row, next), CellsBefore(header, header.find(nextHeader)))
      << where << ": " << base::Quote(shown) << "\n"
      << out;
}

// Names whose 27-byte cut falls inside a grapheme: an accent, the second half
// of a conjunct, a Hebrew point, a skin tone, a flag's second half, the emoji
// after a joiner. Each table and each compact layout that cuts names keeps
// the graphemes before it whole and drops that one whole.
TEST(NamedListTables, CutsEndAtWholeGraphemes) {
  struct Name {
    std::string lead, grapheme;
  };
  const std::vector<Name> names = {
      {"accents-----------------", "e\u0301\u0301"},
      {"conjunct-------------", "\u0915\u094D\u0937"},
      {"hebrew-----------------", "\u05E9\u05B8\u05C1"},
      {"skin-tone--------------", "\U0001F44D\U0001F3FD"},
      {"flag-------------------", "\U0001F1E9\U0001F1EA"},
      {"zwj-----------------", "\U0001F469\u200D\U0001F4BB"},
  };
  std::vector<std::string> full;
  for (const auto& n : names) full.push_back(n.lead + n.grapheme + " tail");
  standin::StandIn server({.scenario = NamesScenario(full)});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  for (const auto& t : kNamedLists) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    for (const auto& n : names)
      ExpectInColumn(r.out, where, t.nameHeader, t.nextHeader, n.lead + "...");
    if (t.compact == CompactName::kNone) continue;
    std::vector<std::string> args = t.args;
    args.insert(args.end(), {"--format", "compact"});
    auto c = run.Run(args);
    EXPECT_EQ(c.status, 0) << where << " --format compact\n" << c.err;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string want = t.compact == CompactName::kCut ? names[i].lead + "..." : full[i];
      EXPECT_NE(c.out.find("\t" + want + "\t"), std::string::npos)
          << where << " --format compact: " << want << "\n"
          << c.out;
    }
  }
}

// A name of 17 characters, 14 of them bells: 32 cells once escaped.
const std::string kBells = "h" + std::string(14, '\a') + "end";
// kBells as a column of cells shows it: the bells as \a, as many as fit
// before the dots.
std::string BellsShownIn(int cells) {
  std::string s = "h";
  for (int i = 0; i < (cells - 4) / 2; ++i) s += "\\a";
  return s + "...";
}

// A name within its byte limit that escaping makes wider than its column
// (17 characters, 32 cells once its 14 bells are escaped) is cut to the
// column after the escapes, so the row's next column stays in place: in every
// list table with a cut cell, the credential prefixes of enrollments too.
TEST(NamedListTables, EscapesThatWidenACellKeepItsColumn) {
  standin::StandIn server({.scenario = NamesScenario({kBells}, {kBells}, true)});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  for (const auto& t : kNamedLists) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << where;
    ExpectInColumn(r.out, where, t.nameHeader, t.nextHeader, BellsShownIn(30));
  }
  auto users = run.Run({"user", "list"});
  ExpectInColumn(users.out, "user list", "USERNAME", "DISPLAY NAME", BellsShownIn(24));
  const std::vector<std::string> enrollments = {"user", "enrollment", "list", kEmbedderID};
  auto r = run.Run(enrollments);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInColumn(r.out, "user enrollment list", "PREFIX", "STATUS", BellsShownIn(12));
}

// A stand-in whose lists hold value in the narrow columns of server text that
// have no byte limit of their own: an API key's and an enrollment's prefix,
// an extension's status.
std::string NarrowColumnsScenario(const std::string& value) {
  const nlohmann::json id = kID64;
  const nlohmann::json methods = {
      {"ApiKeyService/ListApiKeys", {{"keys", {{{"api_key_id", id}, {"key_prefix", value}}}}}},
      {"UserService/ListUserEnrollments",
       {{"enrollments", {{{"enrollment_id", id}, {"user_id", id}, {"credential_prefix", value}}}}}},
      {"ExtensionService/ListExtensions",
       {{"extensions", {{{"extension_id", id}, {"display_name", "x"}, {"status", value}}}}}},
  };
  return RepliesScenario(methods);
}

// A narrow column holds a long value cut to its width, and one that escaping
// widens cut again after the escapes: the row's next column stays in place.
TEST(NamedListTables, NarrowColumnsKeepTheNextColumnInPlace) {
  struct Column {
    std::vector<std::string> args;
    std::string header, nextHeader;
    int width;
  };
  const Column columns[] = {
      {{"apikey", "list", "--subject", kEmbedderID}, "PREFIX", "AUTHORITY", 10},
      {{"user", "enrollment", "list", kEmbedderID}, "PREFIX", "STATUS", 12},
      {{"extension", "list"}, "STATUS", "CREATED", 10},
  };
  const std::string longValue = "a-value-that-runs-far-past-its-column";
  for (const std::string& value : {kBells, longValue}) {
    standin::StandIn server({.scenario = NarrowColumnsScenario(value)});
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    for (const auto& c : columns) {
      const std::string shown = value == kBells
                                    ? BellsShownIn(c.width)
                                    : value.substr(0, static_cast<size_t>(c.width - 3)) + "...";
      const std::string where = base::Join(c.args, " ") + " " + base::Quote(value);
      auto r = run.Run(c.args);
      EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
      EXPECT_EQ(r.out.find('\a'), std::string::npos) << where << "\n" << r.out;
      ExpectInColumn(r.out, where, c.header, c.nextHeader, shown);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
