// Replies of a hostile server against the real binary: text that a terminal
// acts on or that changes how a line reads (ESC and OSC sequences, a C1
// control, a right-to-left override and other invisible format characters, a
// tab) is shown escaped in every text, table, compact and error line; the
// token line above a next-page hint stays one field; and status polls
// answered with empty replies end a batch upload's follow.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kRecordID = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";
// kRecordID as proto JSON bytes.
constexpr const char* kRecordID64 = "P2weUo1LS36aIVwNjn9qEw==";

// Colour and title sequences, a C1 CSI, a right-to-left override, a
// zero-width space, a byte order mark and a tab.
const std::string kHostileReplyText =
    "n\x1b[31m\x1b]0;t\x07\xc2\x9b\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf\tx";
// As text and error lines show it: the tab kept, the rest escaped.
const std::string kHostileShownInText = "n\\x1b[31m\\x1b]0;t\\a\\u009b\\u202e\\u200b\\ufeff\tx";
// As table cells and compact fields show it: the tab escaped too.
const std::string kHostileShownInCell = "n\\x1b[31m\\x1b]0;t\\a\\u009b\\u202e\\u200b\\ufeff\\tx";
// As a name column of 30 cells shows it: the escapes cut to the column.
const std::string kHostileCutInCell = "n\\x1b[31m\\x1b]0;t\\a\\u009b...";

// The first byte sequence of s that a terminal would act on or not show.
std::string RawTerminalBytes(std::string_view s) {
  for (std::string_view raw :
       {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\x8b", "\xef\xbb\xbf"}) {
    if (s.find(raw) != std::string_view::npos) return base::Quote(raw);
  }
  return "";
}

std::string CannedScenario(const nlohmann::json& methods) {
  nlohmann::json scenario = {{"methods", nlohmann::json::object()}};
  for (const auto& [method, how] : methods.items())
    scenario["methods"]["velmora.v1." + method] = how;
  return scenario.dump();
}

TEST(HostileText, EscapedInTextTableCompactAndErrorLines) {
  const nlohmann::json id = kRecordID64, h = kHostileReplyText;
  standin::StandIn replies(
      {.scenario = CannedScenario({
           {"SpaceService/CreateSpace",
            {{"reply", {{"space_id", id}, {"name", h}, {"labels", {{"k", h}}}}}}},
           {"EmbedderService/CreateEmbedder",
            {{"reply", {{"embedder_id", id}, {"display_name", h}}}}},
           {"SpaceService/ListSpaces",
            {{"reply", {{"spaces", {{{"space_id", id}, {"name", h}}}}}}}},
           {"UserService/ListUsers",
            {{"reply",
              {{"users",
                {{{"user_id", id},
                  {"email", "e@x.test"},
                  {"username", "u"},
                  {"display_name", h}}}}}}}},
           {"UserService/GetUser", {{"reply", {{"user_id", id}, {"email", h}, {"username", "u"}}}}},
       })});
  ASSERT_TRUE(replies.ok()) << replies.error();
  const nlohmann::json failure = {{"code", 13}, {"message", kHostileReplyText}};
  standin::StandIn errors({.scenario = CannedScenario({{"SpaceService/GetSpace", failure},
                                                       {"UserService/GetUser", failure},
                                                       {"EmbedderService/GetEmbedder", failure},
                                                       {"MemoryService/ListMemories", failure}})});
  ASSERT_TRUE(errors.ok()) << errors.error();

  enum Stream { kOut, kErr };
  const struct {
    std::vector<std::string> args;
    const standin::StandIn* server;
    Stream stream;
    const std::string* shown;
  } cases[] = {
      {{"space", "create", "--name", "s", "--embedder-id", kRecordID},
       &replies,
       kOut,
       &kHostileShownInText},
      {{"embedder", "create", "--display-name", "d", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--dimensionality", "8"},
       &replies,
       kOut,
       &kHostileShownInText},
      {{"space", "list"}, &replies, kOut, &kHostileCutInCell},
      {{"space", "list", "--format", "compact"}, &replies, kOut, &kHostileCutInCell},
      {{"user", "list"}, &replies, kOut, &kHostileCutInCell},
      {{"user", "get", kRecordID, "--format", "compact"}, &replies, kOut, &kHostileShownInCell},
      {{"space", "get", kRecordID}, &errors, kErr, &kHostileShownInText},
      {{"user", "get", kRecordID}, &errors, kErr, &kHostileShownInText},
      {{"embedder", "get", kRecordID}, &errors, kErr, &kHostileShownInText},
      {{"memory", "list", "--space-id", kRecordID}, &errors, kErr, &kHostileShownInText},
  };
  for (const auto& c : cases) {
    const std::string where = base::Join(c.args, " ");
    ModelRun run;
    run.server = c.server->url("http");
    auto r = run.Run(c.args, "", {{"VELMORA_CRED_API_KEY", "k"}});
    EXPECT_EQ(r.status, c.stream == kOut ? 0 : 1) << where << "\n" << r.out << r.err;
    const std::string& text = c.stream == kOut ? r.out : r.err;
    EXPECT_NE(text.find(*c.shown), std::string::npos) << where << "\n" << text;
    EXPECT_EQ(RawTerminalBytes(r.out + r.err), "") << where << "\n" << r.out << r.err;
  }
}

// A raw tab in the server's next token would add a field to the line that
// shows it; the command to paste keeps its shell quoting.
TEST(HostileText, NextPageTokenLineKeepsOneField) {
  const std::string token = "p\tq\x1b[2J\xe2\x80\xae";
  standin::StandIn server(
      {.scenario = CannedScenario({
           {"MemoryService/ListMemories",
            {{"reply", {{"memories", {nlohmann::json::object()}}, {"next_token", token}}}}},
           {"SpaceService/ListSpaces", {{"reply", {{"next_token", token}}}}},
           {"ApiKeyService/ListApiKeys", {{"reply", {{"next_token", token}}}}},
       })});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string space = kSpace;
  const std::vector<std::string> lists[] = {
      {"memory", "list", "--space-id", space},
      {"memory", "list", "--space-id", space, "--format", "compact"},
      {"space", "list"},
      {"space", "list", "--format", "compact"},
      {"apikey", "list", "--subject", kRecordID},
  };
  for (const auto& args : lists) {
    const std::string where = base::Join(args, " ");
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run(args);
    ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
    EXPECT_NE(r.out.find("\nNext page token: p\\tq\\x1b[2J\\u202e\n"), std::string::npos)
        << where << "\n"
        << r.out;
    EXPECT_NE(r.out.find("--next-token $'p\\tq\\033[2J\\342\\200\\256'"), std::string::npos)
        << where << "\n"
        << r.out;
    EXPECT_EQ(RawTerminalBytes(r.out + r.err), "") << where << "\n" << r.out;
  }
}

// A server that answers every status poll with an empty reply: the follow
// ends after ten such cycles with an error, instead of polling for ever.
TEST(HostileText, EmptyStatusRepliesEndTheFollow) {
  standin::StandIn server({.scenario = CannedScenario({{"MemoryService/BatchGetMemory",
                                                        {{"reply", nlohmann::json::object()}}}})});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files, home;
  for (const char* name : {"a.txt", "b.txt"})
    WriteFile(files / name, std::string("text of ") + name);
  // A bound on the whole run: a follow that never ends is killed.
  auto r = RunProcess({"/usr/bin/timeout", "-s", "KILL", "60", BuiltProgram("velmora"), "memory",
                       "create-batch", "--space-id", kSpace, "--dir", files.path()},
                      {.env = {{"VELMORA_HOME_DIR", home.path()},
                               {"VELMORA_SERVER_URL", server.url("http")},
                               {"VELMORA_API_KEY", "test-key"},
                               {"VELMORA_PROFILE", std::nullopt},
                               {"VELMORA_BATCH_POLL_INTERVAL_MS", "20"}}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(
      r.err.find("failed to get memory status 10 times in a row: no status returned by server"),
      std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(CallsOf(server, "BatchGetMemory").size(), 10u);
}

}  // namespace
}  // namespace velmora::testing
